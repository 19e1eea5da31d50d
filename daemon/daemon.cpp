#include "daemon/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/providers/login.h"
#include "core/shared/fd.h"
#include "core/shared/file_io.h"
#include "core/shared/os_error.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"
#include "core/shared/timestamp.h"
#include "daemon/connection.h"
#include "daemon/idle_reaper.h"
#include "daemon/live_sessions.h"
#include "daemon/log.h"
#include "daemon/warm_up.h"

namespace parley {
namespace {

// SIGTERM and SIGINT delivered to one waiting thread, and a way to end its wait from another.
class SignalWatch {
 public:
  static std::expected<SignalWatch, std::string> start() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before any thread starts, so every later thread inherits the mask and the
    // signals only ever reach the watcher. Children get a clean mask from the spawn layer.
    if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
      return std::unexpected(os_error_text(err));
    }
    SignalWatch watch;
    watch.signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!watch.signals_) return std::unexpected(last_os_error());
    watch.wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!watch.wake_) return std::unexpected(last_os_error());
    return watch;
  }

  // Waits for the next signal: false once the watch was closed.
  bool wait() const {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(signals_.get(), &info, sizeof info) == sizeof info) return true;
      }
    }
  }

  void close() const {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  UniqueFd signals_;
  UniqueFd wake_;
};

// Each signal: begin the shutdown, drain the requests, set closing, wake the accept loop.
void watch_signals(std::shared_ptr<SignalWatch> watch, std::weak_ptr<Registry> weak_registry,
                   std::shared_ptr<RequestLimiter> limiter) {
  try {
    while (watch->wait()) {
      auto registry = weak_registry.lock();
      if (!registry) return;
      begin_shutdown(*registry);
      drain_requests(*limiter);
      registry->closing = true;
      wake_accept_loop();
    }
  } catch (...) {
  }
}

std::expected<UniqueFd, std::string> take_lock(const std::string& lock_path) {
  // Opened without truncation: a daemon that is refused must not disturb the running one's pid.
  auto opened = open_regular_file(lock_path, O_RDWR | O_CREAT, 0600);
  if (!opened) {
    return std::unexpected(
        fmt::format("cannot open daemon lock {}: {}", lock_path, opened.error()));
  }
  UniqueFd lock = std::move(*opened);
  if (auto secured = set_file_mode(lock.get(), 0600); !secured) {
    return std::unexpected(
        fmt::format("cannot secure daemon lock {}: {}", lock_path, secured.error()));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(fmt::format("another parleyd already owns {}", lock_path));
  }
  int truncated;
  do {
    truncated = ::ftruncate(lock.get(), 0);
  } while (truncated != 0 && errno == EINTR);
  std::expected<void, std::string> written;
  if (truncated != 0) {
    written = std::unexpected(last_os_error());
  } else {
    written = write_all(lock.get(), std::to_string(::getpid()));
  }
  if (!written) {
    return std::unexpected(
        fmt::format("cannot write daemon lock {}: {}", lock_path, written.error()));
  }
  return lock;
}

// The listening socket, and which file it made: at its end the daemon removes that file only
// while it is still the same one, since a newer daemon may listen at the path by then.
struct Listening {
  UniqueFd fd;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  void remove_file() const {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
      ::unlink(path.c_str());
    }
  }
};

std::expected<Listening, std::string> listen_at(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (someone_listens(path)) {
      return std::unexpected(fmt::format("another parleyd is already listening on {}", path));
    }
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected("cannot clear a stale socket: " + last_os_error());
    }
  }
  auto fail = [&](std::string error) {
    return std::unexpected(fmt::format("cannot listen on {}: {}", path, error));
  };
  auto address = unix_address(path);
  if (!address) return fail(address.error());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(last_os_error());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), INT_MAX) != 0) {
    return fail(last_os_error());
  }
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(last_os_error());
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(
        fmt::format("cannot secure daemon socket {}: {}", path, last_os_error()));
  }
  struct stat made;
  if (::lstat(path.c_str(), &made) != 0) return fail(last_os_error());
  return Listening{std::move(listener), path, made.st_dev, made.st_ino};
}

// A thread that is never waited for; false when the system refused it.
template <class F, class... Args>
bool start_detached(F&& body, Args&&... args) {
  try {
    std::thread(std::forward<F>(body), std::forward<Args>(args)...).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Accept failures come in storms: with the descriptor table full every accept, or the setup of
// an accepted connection, fails until some connection ends. After one the loop pauses, and one
// line per interval says what went wrong and how often.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptReportEvery = std::chrono::seconds(10);

// The failed accepts not yet reported. Owned by the accept loop.
class AcceptFailures {
 public:
  using Clock = std::chrono::steady_clock;

  void note(int error, Clock::time_point now) {
    last_error_ = error;
    ++unreported_;
    if (!reported_ || now - *reported_ >= kAcceptReportEvery) report(now);
  }

  // When the failures not yet reported are due to be logged; none while there are none.
  std::optional<Clock::time_point> due() const {
    if (unreported_ == 0 || !reported_) return std::nullopt;
    return *reported_ + kAcceptReportEvery;
  }

  void report(Clock::time_point now) {
    if (unreported_ == 0) return;
    std::string line = "a connection went wrong: " + os_error_text(last_error_);
    if (unreported_ > 1) line += fmt::format(" ({} times since the last report)", unreported_);
    log_line(line);
    unreported_ = 0;
    reported_ = now;
  }

 private:
  int last_error_ = 0;
  uint64_t unreported_ = 0;
  std::optional<Clock::time_point> reported_;
};

// Milliseconds from now until `until` for poll, never negative; -1 (no limit) for none.
int poll_timeout(std::optional<AcceptFailures::Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - AcceptFailures::Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

// Waits for a connection or the wake-up (or until `until`): whether the listener has one.
bool wait_for_connection(int listener, int wake,
                         std::optional<AcceptFailures::Clock::time_point> until) {
  pollfd fds[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
  int ready = ::poll(fds, 2, poll_timeout(until));
  if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(kAcceptPause);  // no memory
  return ready > 0 && fds[0].revents == 0 && fds[1].revents != 0;
}

// Sets up an accepted connection and starts its thread: 0, or the errno of what failed. A
// connection that cannot be set up is closed unserved, and the client sees its end; its
// descriptors are free again at once, so the next one would fail alike without a pause.
int start_connection(UniqueFd accepted, uint64_t id, const std::shared_ptr<Registry>& registry,
                     const std::shared_ptr<RequestLimiter>& limiter) {
  auto socket = connection_socket(std::move(accepted));
  if (!socket) return socket.error();
  return start_detached(serve_connection, registry, limiter, id, std::move(*socket)) ? 0 : EAGAIN;
}

// Serves until the closing flag is set. The listener does not block: a connection that
// polled ready and went away meanwhile leaves nothing to wait for.
void accept_loop(int listener, int wake, const std::shared_ptr<Registry>& registry,
                 const std::shared_ptr<RequestLimiter>& limiter) {
  uint64_t next_id = 1;
  AcceptFailures failures;
  for (;;) {
    bool ready = wait_for_connection(listener, wake, failures.due());
    if (registry->closing) return;
    auto now = AcceptFailures::Clock::now();
    if (auto due = failures.due(); due && now >= *due) failures.report(now);
    if (!ready) continue;
    int fd;
    do {
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    int accept_error = fd < 0 ? errno : 0;
    UniqueFd accepted(fd);
    if (registry->closing) return;
    if (!accepted && (accept_error == EAGAIN || accept_error == EWOULDBLOCK)) continue;
    int failed = accepted ? start_connection(std::move(accepted), next_id++, registry, limiter)
                          : accept_error;
    if (failed == 0) continue;
    failures.note(failed, now);
    // Only the wake-up ends the pause early.
    pollfd woken = {wake, POLLIN, 0};
    (void)::poll(&woken, 1, static_cast<int>(kAcceptPause.count()));
  }
}

// Whoever started the daemon may have left signals ignored or blocked (a shell's
// `trap '' CHLD`, a background job's ignored SIGINT): the daemon reaps its own children and
// waits for SIGTERM and SIGINT, so those go back to their defaults and the mask is cleared,
// before any thread starts. A write to a client or child that went away fails instead of
// ending the daemon: SIGPIPE is ignored.
void reset_signals() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (int sig : {SIGCHLD, SIGTERM, SIGINT}) ::sigaction(sig, &action, nullptr);
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

std::expected<void, std::string> run_daemon() {
  std::string home = state_dir();
  std::string sock = socket_path();
  if (auto made = create_dir_durable(home); !made) {
    return std::unexpected(fmt::format("cannot use {}: {}", home, made.error()));
  }
  auto lock = take_lock(join_path(home, "parleyd.pid"));
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto listener = listen_at(sock);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto wake = open_accept_wake();
  if (!wake) {
    listener->remove_file();
    return std::unexpected("cannot make the accept loop's wake-up: " + wake.error());
  }

  auto registry = std::make_shared<Registry>(now_timestamp());
  auto limiter = std::make_shared<RequestLimiter>();

  auto started_watch = SignalWatch::start();
  if (!started_watch) {
    listener->remove_file();
    return std::unexpected("cannot watch signals: " + started_watch.error());
  }
  auto watch = std::make_shared<SignalWatch>(std::move(*started_watch));
  std::thread watcher;
  try {
    watcher = std::thread(watch_signals, watch, std::weak_ptr<Registry>(registry), limiter);
  } catch (const std::system_error& e) {
    listener->remove_file();
    return std::unexpected("cannot watch signals: " + os_error_text(e.code().value()));
  }

  log_line("listening on " + sock);
  start_detached(warm_up);
  start_detached(idle_reaper, registry);
  accept_loop(listener->fd.get(), wake->get(), registry, limiter);

  watch->close();
  watcher.join();
  drain_requests(*limiter);
  registry->closing = true;
  log_line("shutting down");
  shutdown_registry(*registry);
  stop_all_logins();
  listener->remove_file();
  return {};
}

int daemon_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("parleyd %s\n", PARLEY_VERSION);
      std::fflush(stdout);
      return 0;
    }
  }
  reset_signals();
  // A failure leaves the limit the daemon was given, which serves as well as it can.
  (void)raise_open_file_limit();
  auto ran = run_daemon();
  if (!ran) {
    std::fprintf(stderr, "parleyd: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace parley
