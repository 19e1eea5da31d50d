// One socket connection to the daemon: requests with per-operation time-outs, replies
// matched by id, and frames routed to the listeners of open sessions. The command's own
// thread sends; a detached reader thread (socket_reader.h) receives. Every command of the
// front end works through this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "client/mailbox.h"
#include "client/wire.h"

namespace parley {

// The error of every client operation. `error_text` gives the text the user sees.
struct ClientError {
  enum class Kind { Io, Encode, Daemon, NoDial, TimedOut, Gone, AlreadyOpen, Start, Protocol };
  Kind kind = Kind::Io;
  std::string message;        // Io, Encode, Daemon, NoDial, Start, Protocol
  std::string op;             // TimedOut
  std::uint64_t seconds = 0;  // TimedOut
  std::string session;        // AlreadyOpen

  static ClientError make(Kind kind, std::string message) { return {kind, std::move(message)}; }
  static ClientError timed_out(std::string op, std::uint64_t seconds) {
    return {Kind::TimedOut, "", std::move(op), seconds};
  }
  static ClientError gone() { return {Kind::Gone}; }
  static ClientError already_open(std::string session) {
    return {Kind::AlreadyOpen, "", "", 0, std::move(session)};
  }
};

std::string error_text(const ClientError& error);

template <class T>
using ClientResult = std::expected<T, ClientError>;

// How long the client waits for a reply, by operation.
inline constexpr std::uint64_t kConnectPingSeconds = 5;
inline constexpr std::uint64_t kRequestSeconds = 120;
inline constexpr std::uint64_t kAccountSlowSeconds = 180;    // limits, start_auth
inline constexpr std::uint64_t kAccountFinishSeconds = 600;  // finish_auth

// A reply channel carries exactly one item: the reply, or the error that ended the wait.
using ReplyItem = std::expected<Reply, ClientError>;

// Shared by reference count: the command and every open live session hold it; the reader
// thread only holds a weak reference. Teardown happens when the last strong one goes.
//
// Thread rules: `request` and the live-session calls run on the command's thread; the
// reader thread delivers into `pending` and `listeners` and may call `mark_dead`.
// Each of the four locks below guards one table; no two are ever held together.
class Connection {
 public:
  Connection(int socket_fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Request id -> its waiter. Guarded by pending_lock.
  std::mutex pending_lock;
  std::map<std::uint64_t, MailSender<ReplyItem>> pending;

  // Session -> listener id -> that listener's frame channel. Guarded by listeners_lock.
  std::mutex listeners_lock;
  std::map<std::string, std::map<std::uint64_t, MailSender<Frame>>> listeners;

  // Sessions open through this connection. Guarded by open_sessions_lock.
  std::mutex open_sessions_lock;
  std::set<std::string> open_sessions;

  // The connected socket, written only under writer_lock.
  std::mutex writer_lock;
  int writer = -1;

  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<std::uint64_t> next_listener_id{1};
  std::atomic<bool> alive{true};
};

// Connects to the daemon's socket, starts the reader thread and checks the daemon's
// protocol with a ping (5 s). Refuses a daemon that does not speak protocol 1.
ClientResult<std::shared_ptr<Connection>> connect(const std::string& socket_path);

// Sends the request and waits up to `seconds` for its reply; gives its result (null when
// it has none). A reply with ok false is a Daemon error with its text.
ClientResult<Json> request(Connection& connection, Request request, std::uint64_t seconds);

// Writes one request line without waiting for anything. The request's id must be set.
ClientResult<void> write_request_line(Connection& connection, const Request& request);

// The connection is lost: every waiter gets Gone, every frame channel closes, the socket
// is shut down. Only the first call does anything; any thread may call it.
void mark_dead(Connection& connection);

}  // namespace parley
