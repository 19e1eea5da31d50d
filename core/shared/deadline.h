// Deadlines on the monotonic clock, as every wait with a time-out in the daemon sets them.
// The addition saturates, so that a huge time-out means "never" instead of overflowing.
#pragma once

#include <chrono>

namespace parley {

inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds wait) {
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  if (wait.count() < 0) return now;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= wait) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + wait;
}

}  // namespace parley
