/*
 * Carries out the client side of the daemon connection. connect opens the socket, gives a
 * duplicate of it to the reader thread, and checks the daemon with a ping. request registers a
 * waiter under a fresh id, writes its line through write_request_line, and blocks on its mailbox
 * until a reply, an error or the deadline. A failed write calls mark_dead, which empties the
 * waiter, listener and open-session tables, fails every waiter with Gone and shuts the socket
 * down; the destructor also shuts the socket down and then closes it.
 */
#include "client/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "client/socket_reader.h"
#include "client/sys.h"
#include "core/shared/wire_keys.h"

namespace parley {

// Only TimedOut, Gone and AlreadyOpen build their text from fields. Every other kind shows its
// message unchanged, so a Daemon error shows the daemon's own text.
std::string error_text(const ClientError& error) {
  switch (error.kind) {
    case ClientError::Kind::TimedOut:
      return fmt::format("{} got no answer in {}s", error.op, error.seconds);
    case ClientError::Kind::Gone:
      return "the parley daemon went away";
    case ClientError::Kind::AlreadyOpen:
      return fmt::format("session {} is already open on this client", error.session);
    default:
      return error.message;
  }
}

// Takes over the descriptor; the destructor later shuts it down and closes it.
Connection::Connection(int socket_fd) : writer(socket_fd) {}

// close alone would not end the reader's read, because the duplicate keeps the socket open; the
// shutdown is what ends it.
Connection::~Connection() {
  alive.store(false);
  if (writer >= 0) {
    // Ends the reader thread's read: it shares this socket through its duplicate.
    ::shutdown(writer, SHUT_RDWR);
    ::close(writer);
  }
}

void mark_dead(Connection& connection) {
  // exchange tests and clears the flag in one step, so when two threads fail at once only one of
  // them empties the tables.
  if (connection.alive.exchange(false) == false) return;
  std::map<std::uint64_t, MailSender<ReplyItem>> waiters;
  {
    std::lock_guard lock(connection.pending_lock);
    // Each table is swapped out under its own lock and handled after that lock is released.
    // Waiters are therefore sent to with no lock held, and no two locks overlap.
    waiters.swap(connection.pending);
  }
  for (auto& [id, waiter] : waiters) waiter.send(std::unexpected(ClientError::gone()));
  waiters.clear();
  std::map<std::string, std::map<std::uint64_t, MailSender<Frame>>> listeners;
  {
    std::lock_guard lock(connection.listeners_lock);
    listeners.swap(connection.listeners);
  }
  listeners.clear();  // dropping the senders closes every frame channel
  {
    std::lock_guard lock(connection.open_sessions_lock);
    connection.open_sessions.clear();
  }
  // The socket is shut down but not closed, because closing stays with the destructor.
  std::lock_guard lock(connection.writer_lock);
  ::shutdown(connection.writer, SHUT_RDWR);
}

ClientResult<void> write_request_line(Connection& connection, const Request& request) {
  if (!connection.alive.load()) return std::unexpected(ClientError::gone());
  auto line = encode_request(request);
  if (!line) return std::unexpected(ClientError::make(ClientError::Kind::Encode, line.error()));
  *line += '\n';
  int failure = 0;
  {
    // The whole line is written under writer_lock so that lines from two threads never interleave.
    // A partial send resumes at offset written.
    std::lock_guard lock(connection.writer_lock);
    size_t written = 0;
    while (written < line->size()) {
      // MSG_NOSIGNAL: a daemon that went away is an error here, never a SIGPIPE.
      ssize_t n =
          ::send(connection.writer, line->data() + written, line->size() - written, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errno;
        break;
      }
      // A send that writes nothing counts as failure -1, which is reported as "failed to write
      // whole buffer".
      if (n == 0) {
        failure = -1;
        break;
      }
      written += static_cast<size_t>(n);
    }
  }
  if (failure == 0) return {};
  // A partly sent line cannot be finished, so the whole connection is declared lost. An example of
  // the resulting text is "could not send status: Broken pipe (os error 32)".
  mark_dead(connection);
  std::string why = failure < 0 ? "failed to write whole buffer" : errno_text(failure);
  return std::unexpected(ClientError::make(ClientError::Kind::Io,
                                           fmt::format("could not send {}: {}", request.op, why)));
}

ClientResult<Json> request(Connection& connection, Request request, std::uint64_t seconds) {
  // Ids start at 1, so the ping sent by connect takes 1 and the first command request takes 2.
  std::uint64_t id = connection.next_request_id.fetch_add(1);
  request.id = static_cast<std::int64_t>(id);
  // op is kept for the error texts built after the wait.
  std::string op = request.op;
  auto [sender, receiver] = make_mailbox<ReplyItem>();
  {
    // Registered before the write: the reply can never arrive ahead of its waiter.
    std::lock_guard lock(connection.pending_lock);
    connection.pending.emplace(id, std::move(sender));
  }
  // Removes the waiter once no reply will be taken for this id, so a reply arriving later finds no
  // waiter.
  auto forget = [&] {
    std::lock_guard lock(connection.pending_lock);
    connection.pending.erase(id);
  };
  if (auto written = write_request_line(connection, request); !written) {
    forget();
    return std::unexpected(written.error());
  }

  // A time-out too large for the clock (beyond about 30 years) means no deadline at all.
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (seconds <= 1'000'000'000)
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MailStatus status;
  auto item = receiver.receive_until(deadline, status);
  if (status == MailStatus::timed_out) {
    forget();
    return std::unexpected(ClientError::timed_out(op, seconds));
  }
  // No item means the channel closed without one. An item that holds an error is passed on as it
  // is, such as the Gone that mark_dead sends.
  if (!item) return std::unexpected(ClientError::gone());
  if (!item->has_value()) return std::unexpected(item->error());
  Reply& reply = **item;
  // When ok is false and the reply has no error text, the message falls back to "<op> failed", for
  // example "stop failed".
  if (!reply.ok) {
    return std::unexpected(
        ClientError::make(ClientError::Kind::Daemon, reply.error ? *reply.error : op + " failed"));
  }
  return std::move(reply.result);
}

ClientResult<std::shared_ptr<Connection>> connect(const std::string& socket_path) {
  auto connected = connect_unix_socket(socket_path);
  if (!connected) {
    return std::unexpected(ClientError::make(
        ClientError::Kind::Io,
        fmt::format("cannot connect to {}: {}", socket_path, errno_text(connected.error()))));
  }
  OwnedFd socket_fd = std::move(*connected);

  // The reader gets its own descriptor for the same socket, numbered 3 or higher and closed on
  // exec.
  OwnedFd reader_fd(::fcntl(socket_fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader_fd.valid()) {
    return std::unexpected(ClientError::make(
        ClientError::Kind::Io, fmt::format("cannot clone daemon socket: {}", errno_text(errno))));
  }
  // From here on, a failure return drops the only strong reference, so the destructor shuts down
  // and closes the socket.
  auto connection = std::make_shared<Connection>(socket_fd.release());
  if (auto started = start_socket_reader(connection, std::move(reader_fd)); !started) {
    return std::unexpected(ClientError::make(
        ClientError::Kind::Io, fmt::format("cannot start socket reader: {}", started.error())));
  }

  Request ping;
  ping.op = wire_keys::kOpPing;
  auto result = request(*connection, std::move(ping), kConnectPingSeconds);
  if (!result) return std::unexpected(result.error());
  auto info = daemon_info_from_value(*result);
  if (!info) return std::unexpected(ClientError::make(ClientError::Kind::Protocol, info.error()));
  // Any other protocol number, such as 2 against this client's 1, is refused before the connection
  // is handed out.
  if (info->protocol != wire_keys::kProtocolVersion) {
    return std::unexpected(ClientError::make(
        ClientError::Kind::Protocol,
        fmt::format("parley protocol mismatch: this client speaks {}, but the running daemon "
                    "speaks {}; stop the old daemon and retry",
                    wire_keys::kProtocolVersion, info->protocol)));
  }
  return connection;
}

}  // namespace parley
