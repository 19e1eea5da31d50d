// Runs a short-lived program to its end under one deadline and gives its exit code and
// trimmed output. Used for the login-shell capture and the agents' one-shot commands
// (status checks, usage queries). Nothing of the program's process group survives a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/shared/spawn.h"

namespace parley {

struct RunOutput {
  int32_t code = 0;  // the exit status, or -1 when a signal ended the program
  std::string text;  // trimmed standard output, or trimmed standard error when that is blank
};

// Runs `command` with standard input from the null device and both outputs collected. Fails,
// saying why, when it cannot be started ("cannot start {program}: {error}"), cannot be waited
// for ("{program} was reaped elsewhere; its status is lost" when something else reaped it),
// outlives `timeout` (its own run and the collection of its output together: "{program} did
// not finish within {time}") or keeps its output open past it ("{program} did not close its
// output within {time}"); the program's group is killed then. The exit code is the caller's
// to judge. Once the daemon's shutdown notice is given the run gives up at once, its group
// killed, or starts nothing ("{program} was given up: the parley daemon is shutting down").
// Blocks the calling thread; uses two reader threads of its own.
std::expected<RunOutput, std::string> run_with_timeout(Command command,
                                                       std::chrono::milliseconds timeout);

}  // namespace parley
