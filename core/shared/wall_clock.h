// Seconds since the Unix epoch from the real-time clock, as the caches that judge freshness
// by wall-clock age read them (the choice cache, the authentication-status cache). A cache
// takes the clock as a function so that its tests can move time without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace parley {

using WallClock = std::function<double()>;

// Now, in seconds since 1970-01-01T00:00:00Z, with the clock's fraction of the second.
inline double wall_clock_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

}  // namespace parley
