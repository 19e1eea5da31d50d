// The daemon's shutdown as the layers below the daemon see it: one process-wide notice, given
// when a shutdown begins (the `shutdown` request or a signal) and never taken back by the
// daemon. The waits on outside programs that serve no session (a run to completion, a login's
// wait for its URL or its end, the usage probe, an account question to a Codex app-server)
// watch it and give up at once, ending what they started, so that the daemon's drain of the
// requests in flight waits for no account check, probe or login. A session's own waits watch
// its halt flag instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared/channel.h"

namespace parley {

// How often a wait that the notice may cut short looks at it.
inline constexpr std::chrono::milliseconds kShutdownNoticePoll{20};

// Gives the notice: from any thread, any number of times.
void give_shutdown_notice();

// Whether the notice has been given.
bool shutdown_noticed();

// When the notice was first given; none before it was. What the shutdown still does for a
// client (flushing the replies written since) is bounded from then on, once for all of them.
std::optional<std::chrono::steady_clock::time_point> shutdown_noticed_at();

// The notice as the flag that the waits taking a halt flag read.
const std::atomic<bool>& shutdown_notice();

// For tests that run a daemon's shutdown inside the test process: the daemon itself never
// takes its notice back.
void withdraw_shutdown_notice();

// What a caller is told of work that the shutdown refused or cut short: a request refused,
// a wait given up ("{what} was given up: the parley daemon is shutting down"), a login
// stopped.
inline constexpr std::string_view kShuttingDown = "the parley daemon is shutting down";
std::string given_up_for_shutdown(std::string_view what);
inline constexpr std::string_view kLoginStoppedForShutdown =
    "parley stopped this login during shutdown";

// Receives as recv_until does, but gives up (nothing received, `status` a time-out) as soon as
// the notice is given, also when it was given before the call.
template <class T, class Clock, class Duration>
std::optional<T> recv_until_shutdown(Receiver<T>& receiver,
                                     std::chrono::time_point<Clock, Duration> deadline,
                                     RecvStatus* status = nullptr) {
  RecvStatus got = RecvStatus::timeout;
  std::optional<T> value;
  while (!shutdown_noticed()) {
    auto now = Clock::now();
    auto step = now + std::chrono::duration_cast<Duration>(kShutdownNoticePoll);
    value = receiver.recv_until(std::min(deadline, step), &got);
    if (value || got == RecvStatus::closed || Clock::now() >= deadline) break;
  }
  if (status) *status = got;
  return value;
}

}  // namespace parley
