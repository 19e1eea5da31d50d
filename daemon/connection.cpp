#include "daemon/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/session/session_paths.h"
#include "core/shared/os_error.h"
#include "core/shared/platform.h"
#include "core/shared/shutdown_notice.h"
#include "core/shared/text.h"
#include "core/shared/wire_keys.h"
#include "daemon/client_link.h"
#include "daemon/dispatch.h"
#include "daemon/wire.h"

namespace parley {
namespace {

// The write end of the accept loop's wake-up pipe, or -1: set once before any thread starts,
// open for the rest of the process.
std::atomic<int> accept_wake{-1};

// A slot of the limiter, given back when the holder ends.
class Slot {
 public:
  explicit Slot(std::shared_ptr<RequestLimiter> limiter) : limiter_(std::move(limiter)) {}
  Slot(Slot&&) = default;
  ~Slot() {
    if (limiter_) limiter_->give_back();
  }

 private:
  std::shared_ptr<RequestLimiter> limiter_;
};

struct WorkerJob {
  wire::Request request;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ClientLink> link;
  std::shared_ptr<Lane> lane;  // null for a request without a lane
  uint64_t ticket = 0;
  Slot slot;
};

void wait_for_turn(const WorkerJob& job) {
  if (!job.lane) return;
  std::unique_lock lock(job.lane->mutex);
  job.lane->turn.wait(lock, [&] { return job.lane->serving == job.ticket; });
}

void advance_lane(const WorkerJob& job) {
  if (!job.lane) return;
  {
    std::lock_guard lock(job.lane->mutex);
    ++job.lane->serving;
  }
  job.lane->turn.notify_all();
}

// Every reply written once the shutdown notice is given is flushed by this one deadline, for
// the whole drain: a client that reads nothing holds the stop up once, not once per request
// it has queued.
std::chrono::steady_clock::time_point drain_flush_deadline() {
  return shutdown_noticed_at().value_or(std::chrono::steady_clock::now()) + kFinishWait;
}

// The worker: its lane turn, the dispatch and the reply, the lane advanced, the slot given
// back (by the job's end, after the lane).
void request_worker(std::shared_ptr<WorkerJob> job) {
  try {
    wait_for_turn(*job);
    if (job->link->open() && shutdown_noticed()) {
      // Not begun before the shutdown began: running it now would only hold up the drain,
      // which waits for it. The client is told at once instead.
      write_reply(*job->link, wire::failure_reply(job->request.id, std::string(kShuttingDown)));
    } else if (job->link->open()) {
      auto result = dispatch_request(*job->registry, job->request, job->link);
      write_reply(*job->link,
                  result ? wire::success_reply(job->request.id, std::move(*result))
                         : wire::failure_reply(job->request.id, std::move(result.error())));
    }
    // The process may end as soon as the drain is over: a reply written during the shutdown
    // is flushed before the slot is given back, unless the drain's deadline passes first.
    if (shutdown_noticed()) finish_connection(*job->link, drain_flush_deadline());
  } catch (...) {
    // The reply is lost; the lane and the slot must still move on.
  }
  advance_lane(*job);
}

// Reads lines of one connection: an 8 KiB read buffer and one line buffer, kept between
// lines.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}

  enum class Got { line, over_limit, read_error, end };

  // The next line, "\n" included (a last line at the end of the stream may lack it).
  Got next(std::string& line, std::string& error) {
    line.clear();
    for (;;) {
      if (pos_ == filled_) {
        ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (n < 0) {
          error = last_os_error();
          return Got::read_error;
        }
        if (n == 0) return line.empty() ? Got::end : Got::line;
        pos_ = 0;
        filled_ = static_cast<size_t>(n);
      }
      size_t room = kMaxRequestBytes + 1 - line.size();
      size_t available = std::min(filled_ - pos_, room);
      const char* start = buffer_ + pos_;
      const void* nl = std::memchr(start, '\n', available);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : available;
      if (line.capacity() < line.size() + take) {
        line.reserve(
            std::min(std::max(line.capacity() * 2, line.size() + take), kMaxRequestBytes + 1));
      }
      line.append(start, take);
      pos_ += take;
      if (nl) return Got::line;
      if (line.size() > kMaxRequestBytes) return Got::over_limit;
    }
  }

 private:
  int fd_;
  char buffer_[kReadBufferBytes];
  size_t pos_ = 0;
  size_t filled_ = 0;
};

// The reader's state for one connection.
class Connection {
 public:
  Connection(std::shared_ptr<Registry> registry, std::shared_ptr<RequestLimiter> limiter,
             std::shared_ptr<ClientLink> link, int reader_fd)
      : registry_(std::move(registry)),
        limiter_(std::move(limiter)),
        link_(std::move(link)),
        source_(reader_fd) {}

  void serve() {
    std::string line;
    std::string error;
    for (;;) {
      switch (source_.next(line, error)) {
        case LineSource::Got::end:
          return;
        case LineSource::Got::over_limit:
          return final_reply(0, fmt::format("request exceeds the {}-byte limit", kMaxRequestBytes));
        case LineSource::Got::read_error:
          return final_reply(0, "cannot read request: " + error);
        case LineSource::Got::line:
          break;
      }
      if (auto bad = utf8_error(line)) return final_reply(0, "request is not UTF-8: " + *bad);
      if (is_blank(line)) continue;
      auto request = wire::read_request(line);
      if (!request) {
        write_reply(*link_, wire::failure_reply(0, "that was not a request: " + request.error()));
        continue;
      }
      if (request->op == wire_keys::kOpShutdown) {
        if (shut_down(std::move(*request))) return;
        continue;
      }
      if (!start_request(std::move(*request))) return;
    }
  }

  // The end of the connection: shut down, and detached from every live session.
  void end() {
    close_connection(*link_);
    detach_everywhere(*registry_, link_->id());
  }

 private:
  void final_reply(int64_t id, std::string error) {
    write_reply(*link_, wire::failure_reply(id, std::move(error)));
    finish_connection(*link_);
  }

  // False when the connection must end (the daemon is shutting down).
  bool start_request(wire::Request request) {
    std::shared_ptr<Lane> lane;
    uint64_t ticket = 0;
    if (std::string key = lane_key(request); !key.empty()) {
      auto& [entry, next_ticket] = lanes_[key];
      if (!entry) entry = std::make_shared<Lane>();
      lane = entry;
      ticket = next_ticket++;
    }
    if (!limiter_->take_slot()) {
      // The lane's later tickets are never handed out: the connection ends here.
      final_reply(request.id, std::string(kShuttingDown));
      return false;
    }
    auto job = std::make_shared<WorkerJob>(
        WorkerJob{std::move(request), registry_, link_, std::move(lane), ticket, Slot(limiter_)});
    try {
      std::thread(request_worker, job).detach();
    } catch (const std::system_error& e) {
      // No thread: answer the request here, in its lane turn, so that the lane and (when the
      // job is let go) the slot move on.
      wait_for_turn(*job);
      write_reply(*link_, wire::failure_reply(
                              job->request.id,
                              fmt::format("cannot start a worker for {}: {}", job->request.op,
                                          os_error_text(e.code().value()))));
      advance_lane(*job);
    }
    return true;
  }

  // The shutdown request, on the reader thread. False when it was refused (the connection
  // goes on); true when the daemon is closing.
  bool shut_down(wire::Request request) {
    // Refuse a shutdown that names a bad session before closing the request limit: a refused
    // shutdown must not leave the daemon refusing everything while it keeps its socket.
    if (request.session) {
      if (auto refused = validate_session_id(*request.session); !refused) {
        write_reply(*link_, wire::failure_reply(request.id, std::move(refused.error())));
        return false;
      }
    }
    begin_shutdown(*registry_);
    drain_requests(*limiter_);
    auto result = dispatch_request(*registry_, request, link_);
    write_reply(*link_, result ? wire::success_reply(request.id, std::move(*result))
                               : wire::failure_reply(request.id, std::move(result.error())));
    finish_connection(*link_);
    wake_accept_loop();
    return true;
  }

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<RequestLimiter> limiter_;
  std::shared_ptr<ClientLink> link_;
  LineSource source_;
  std::map<std::string, std::pair<std::shared_ptr<Lane>, uint64_t>> lanes_;
};

}  // namespace

bool RequestLimiter::take_slot() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !open_ || in_flight_ < limit_; });
  if (!open_) return false;
  ++in_flight_;
  return true;
}

void RequestLimiter::give_back() {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  changed_.notify_all();
}

void begin_shutdown(Registry& registry) {
  // Given first: an `open` that registers its session after the halt below looked at the live
  // sessions finds the notice under the same lock, and refuses.
  give_shutdown_notice();
  halt_live_sessions(registry);
}

void drain_requests(RequestLimiter& limiter) {
  {
    std::lock_guard lock(limiter.mutex_);
    limiter.open_ = false;
  }
  limiter.changed_.notify_all();
  std::unique_lock lock(limiter.mutex_);
  limiter.changed_.wait(lock, [&] { return limiter.in_flight_ == 0; });
}

std::string lane_key(const wire::Request& request) {
  if (request.session) return "session:" + *request.session;
  if (request.op == wire_keys::kOpTest) {
    return fmt::format("{}:{}", wire_keys::kOpTest, request.provider.value_or("registry"));
  }
  if (request.op == wire_keys::kOpAccount) {
    return fmt::format("{}:{}", wire_keys::kOpAccount, request.provider.value_or(""));
  }
  return "";
}

std::expected<sockaddr_un, std::string> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected(os_error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool someone_listens(const std::string& path) {
  auto address = unix_address(path);
  if (!address) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
}

std::expected<UniqueFd, std::string> open_accept_wake() {
  int fds[2];
  if (!pipe_cloexec(fds)) return std::unexpected(last_os_error());
  UniqueFd read_end(fds[0]);
  // A wake never waits: once one byte is in, the loop is woken.
  int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    std::string error = last_os_error();
    ::close(fds[1]);
    return std::unexpected(error);
  }
  accept_wake.store(fds[1]);
  return read_end;
}

void wake_accept_loop() {
  int fd = accept_wake.load();
  if (fd < 0) return;
  char byte = 1;
  (void)!::write(fd, &byte, 1);
}

std::expected<ConnectionSocket, int> connection_socket(UniqueFd accepted) {
  UniqueFd reader(::fcntl(accepted.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader) return std::unexpected(errno);
  return ConnectionSocket{std::move(accepted), std::move(reader)};
}

void serve_connection(std::shared_ptr<Registry> registry, std::shared_ptr<RequestLimiter> limiter,
                      uint64_t id, ConnectionSocket socket) {
  try {
    UniqueFd reader = std::move(socket.reader);
    auto link = ClientLink::make(std::move(socket.accepted), id);
    if (!link) return;
    auto connection = std::make_unique<Connection>(std::move(registry), std::move(limiter),
                                                   std::move(*link), reader.get());
    try {
      connection->serve();
    } catch (...) {
      // Ends the connection like any other way out.
    }
    connection->end();
  } catch (...) {
    // Nothing a client sends may take the daemon down.
  }
}

}  // namespace parley
