// Serves one client connection from the accepted socket until it ends: the reader thread
// reads newline-delimited requests (at most kMaxRequestBytes each, UTF-8), answers the lines
// that are not requests, keeps the requests that name the same session, test provider or
// account in their order of arrival (lanes), bounds the requests running at once across the
// daemon (RequestLimiter), and runs each on a worker thread of its own. `shutdown` runs on
// the reader itself. The end of a connection detaches it from every live session.
// Nothing here writes to the daemon's log; read and write failures are reported to nobody.
#pragma once

#include <sys/un.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared/fd.h"
#include "daemon/live_sessions.h"
#include "daemon/wire.h"

namespace parley {

// The longest request line, without its "\n".
inline constexpr size_t kMaxRequestBytes = 16 * 1024 * 1024;
// Requests in flight at once across the daemon.
inline constexpr size_t kMaxRequestsInFlight = 128;
// One receive call reads at most this much.
inline constexpr size_t kReadBufferBytes = 8192;

// The daemon-wide bound on requests in flight. Open until drain_requests closes it, for good.
class RequestLimiter {
 public:
  explicit RequestLimiter(size_t limit = kMaxRequestsInFlight) : limit_(limit) {}
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // Waits for a free slot: false (and no slot) once the limiter is closed.
  bool take_slot();
  void give_back();

  // Closes the limiter, then waits until no request is in flight.
  friend void drain_requests(RequestLimiter& limiter);

 private:
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t in_flight_ = 0;
  bool open_ = true;
};

void drain_requests(RequestLimiter& limiter);

// The start of every shutdown, before the requests in flight are drained: the process-wide
// shutdown notice is given and every live session is halted, so that nothing a request in
// flight waits for (an agent, an account check, a probe, a login) holds the drain up.
void begin_shutdown(Registry& registry);

// The ordering of one lane of one connection: workers wait until `serving` is their ticket.
struct Lane {
  std::mutex mutex;
  std::condition_variable turn;
  uint64_t serving = 0;
};

// The lane key of a request, or "" for a request that has none.
std::string lane_key(const wire::Request& request);

// The descriptors a connection is served on: the accepted socket, which its writer owns, and
// a duplicate for its reader.
struct ConnectionSocket {
  UniqueFd accepted;
  UniqueFd reader;
};

// Takes the reader's duplicate of `accepted` before the connection's thread starts, so that a
// full descriptor table shows where connections are accepted; fails with the errno.
std::expected<ConnectionSocket, int> connection_socket(UniqueFd accepted);

// Serves the connection until it has ended. Runs on the connection's own thread.
void serve_connection(std::shared_ptr<Registry> registry, std::shared_ptr<RequestLimiter> limiter,
                      uint64_t id, ConnectionSocket socket);

// The address of a Unix socket at `path`; fails when the path does not fit.
std::expected<sockaddr_un, std::string> unix_address(const std::string& path);

// Connects to the socket at `path` and hangs up at once: whether something accepted.
bool someone_listens(const std::string& path);

// The accept loop's wake-up: a pipe the daemon owns, made once before any thread starts.
// Never the socket path, whose file may be gone or be a newer daemon's. Gives the read end,
// which is readable from the first wake on.
std::expected<UniqueFd, std::string> open_accept_wake();

// Wakes the accept loop, which then reads the closing flag. From any thread; does nothing
// before open_accept_wake.
void wake_accept_loop();

}  // namespace parley
