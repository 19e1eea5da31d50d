// Finding the daemon, starting it when nothing listens, and the small probes that the
// ping and daemon commands use. Every command that needs a daemon calls ensure_daemon.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "client/connection.h"

namespace parley {

// PARLEY_HOME when set and not empty, else $HOME/.parley (".parley" without HOME).
// Read afresh on every call.
std::string client_state_dir();

// The daemon's socket and log in the state directory.
std::string client_socket_path();
std::string client_log_path();

// How long the start-up and stop waits last; tests shorten them.
struct DaemonWaits {
  std::chrono::milliseconds start_limit{15'000};
  std::chrono::milliseconds start_poll{20};
  std::chrono::milliseconds stop_limit{90'000};
  std::chrono::milliseconds stop_poll{25};
};

// Connects to the running daemon, or finds, starts and waits for one first.
ClientResult<std::shared_ptr<Connection>> ensure_daemon(const DaemonWaits& waits = {});

// The daemon program to start: PARLEY_DAEMON alone when set; else "parleyd" beside this
// client, on PATH, or in the build output this client was built in. The error is the
// not-installed text.
std::expected<std::string, std::string> find_daemon_program();

// Connects a socket to `socket_path` and closes it at once.
std::expected<void, std::string> probe_connect(const std::string& socket_path);

// Whether something accepts connections on the daemon's socket.
bool daemon_listening();

// Waits until nothing listens any more; false when something still listens at the limit.
bool wait_stopped(const DaemonWaits& waits = {});

// Asks the daemon who it is (120 s).
ClientResult<DaemonInfo> ping_daemon(Connection& connection);

}  // namespace parley
