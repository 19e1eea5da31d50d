// The idle reaper: a thread that wakes every kReaperTick until the daemon closes, lets go
// the live sessions that have stopped or that nobody has watched for longer than the idle
// limit (PARLEY_IDLE_SECS, default 900 s), stops the agent processes shared between sessions
// that no session uses any more, and keeps the login environment and the provider probe fresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/live_sessions.h"

namespace parley {

inline constexpr std::chrono::seconds kReaperTick{30};
inline constexpr uint64_t kDefaultIdleSeconds = 900;
// The login environment and the probe are redone when the oldest cached login answer is
// older than this.
inline constexpr double kRefreshAgeSeconds = 300;

// The idle limit from the variable's text: an optional "+" and decimal digits, within 64
// bits; anything else (or none) gives kDefaultIdleSeconds.
uint64_t parse_idle_limit(std::optional<std::string_view> text);

// One pass: lets go what is stopped or cold and gives the number let go.
size_t reap_sessions(Registry& registry, uint64_t idle_limit);

// The thread body; returns once the daemon is closing.
void idle_reaper(std::shared_ptr<Registry> registry);

}  // namespace parley
