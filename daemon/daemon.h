// parleyd's process entry and life: start-up (state directory, lock file, socket, signals,
// background threads), the accept loop that hands every connection to its own thread, and
// the orderly shutdown on SIGTERM, SIGINT or the `shutdown` operation.
//
// The daemon owns three files in the state directory: parleyd.sock (removed at the end),
// parleyd.pid (its process id; the file stays, only its lock is released) and parleyd.log.
#pragma once

#include <expected>
#include <string>

namespace parley {

// The process entry: "--version" anywhere prints the version; otherwise runs the daemon.
// The exit status: 0 after a clean shutdown, 1 (with "parleyd: {message}" on standard
// error) when start-up failed.
int daemon_main(int argc, char** argv);

// Starts the daemon, serves until it is told to stop, and shuts it down.
std::expected<void, std::string> run_daemon();

}  // namespace parley
