// Drives an agent's interactive login in two requests: `start_login` runs the login
// command until it prints a URL and answers that URL, leaving the command waiting;
// `finish_login` later writes the code the user pasted and lets the command finish.
// Between the two the command waits in the process-wide login registry under its
// provider's id; a sweeper stops abandoned ones and the daemon's shutdown stops the rest.
//
// The registry lock is never held while a command is stopped: stopping waits for the
// command's callbacks, and its exit callback takes the same lock. Nothing here logs: a
// login's output and the pasted code are the user's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/process.h"

namespace parley {

// One running login command, shared by the registry and the `start_login` that made it.
struct LoginAttempt {
  std::shared_ptr<ProcessHandle> child;
  uint64_t id = 0;  // tells a later attempt of the same provider from an earlier one
  std::chrono::steady_clock::time_point deadline;  // not kept beyond it
};

// How long a login command may wait for its code.
inline constexpr std::chrono::seconds kLoginLifetime{600};
// The grace of every stop of a login command.
inline constexpr std::chrono::seconds kLoginStopGrace{3};

// Starts `argv` (program first) for `provider` and waits up to `wait` for a URL in its
// output. Answers the URL, or a message for the user; never fails otherwise. Once the
// daemon's shutdown notice is given the wait ends and the command is stopped at once.
std::string start_login(const std::string& provider, std::vector<std::string> argv,
                        std::chrono::milliseconds wait);

// Writes the trimmed `code` to the provider's waiting command (nothing when blank), gives
// it up to `wait` to finish (no longer than until the daemon's shutdown notice), and stops
// it. Does nothing when no login is running.
void finish_login(const std::string& provider, std::string_view code,
                  std::chrono::milliseconds wait);

// Stops every running login, and every one that registers from now on. Called once by
// the daemon's shutdown.
void stop_all_logins();

// Removes and returns the provider's attempt; with `id`, only when it is that attempt.
std::shared_ptr<LoginAttempt> take_login(const std::string& provider, std::optional<uint64_t> id);

// The URL a line of login output shows: from the first "http://" (else "https://") to the
// first white space or one of " ' < > ( ) ], kept when longer than 8 bytes.
std::optional<std::string> find_login_url(std::string_view line);

// One pass of the sweeper: stops every attempt whose deadline is not later than `now` or
// whose command has ended.
void sweep_logins(std::chrono::steady_clock::time_point now);

// The sweeper thread's body: a sweep every second, for the rest of the process.
[[noreturn]] void login_sweeper();

}  // namespace parley
