#include "core/shared/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>

#include "core/shared/deadline.h"
#include "core/shared/login_env.h"
#include "core/shared/spawn.h"
#include "core/shared/text.h"

namespace parley {
namespace {

using namespace std::chrono_literals;

constexpr size_t kReadBuffer = 8192;
// How often the exit watcher looks for the child's end, and a stop whether the readers are
// done.
constexpr auto kExitPoll = 10ms;
// How often a write blocked on a full pipe looks whether it should give up.
constexpr auto kWritePoll = 50ms;
// How long the readers of a child that has ended may go on reading, so that what it wrote last
// is still delivered; a descendant that holds a pipe open (and perhaps writes on) costs no
// more than that: the reader then stops and closes its end.
constexpr auto kOutputDrainLimit = 500ms;
// How often a reader of a running child looks whether the child has ended, and how often a
// reader held back by its consumer looks whether it may read again.
constexpr auto kReaderExitPoll = 100ms;
constexpr auto kReaderHoldPoll = 1ms;

// Lets callbacks run only while the handle accepts them, and lets a stop wait until none
// is running. Its mutex is never held while a callback runs.
class CallbackGate {
 public:
  // Runs `call` when the gate is open; the leave is tied to the scope, so it also happens
  // when `call` throws. False when the gate refused.
  template <class F>
  bool run(F&& call) {
    {
      std::lock_guard lock(mutex_);
      if (!accepting_) return false;
      ++active_;
    }
    struct Leave {
      CallbackGate* gate;
      ~Leave() { gate->leave(); }
    } leave{this};
    try {
      call();
    } catch (...) {
      // A callback's failure is its own; the stream goes on.
    }
    return true;
  }

  void shut() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }

  bool accepting() {
    std::lock_guard lock(mutex_);
    return accepting_;
  }

  void shut_and_drain() {
    std::unique_lock lock(mutex_);
    accepting_ = false;
    idle_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (--active_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  size_t active_ = 0;
  bool accepting_ = true;
};

// Marks a thread as finished when its body returns, however it returns.
struct MarkDone {
  std::shared_ptr<std::atomic<bool>> done;
  ~MarkDone() { done->store(true); }
};

}  // namespace

struct ProcessHandle::Shared {
  std::atomic<bool> running{true};  // written only by the exit watcher, under `reap_lock`
  // Held across the exit watcher's reap and across every signal to the group: no signal goes
  // to a group whose leader has been reaped, whose id may then be another's.
  std::mutex reap_lock;
  std::condition_variable reaped;  // with `reap_lock`: `running` has gone false
  CallbackGate gate;
};

namespace {

using LineCallback = std::function<void(std::string_view)>;

// Cuts a stream into lines for `callback`. A line that is not valid UTF-8 is skipped: one
// garbled line from an agent must not strand the rest of its turn. Once the gate refuses
// nothing more is delivered, but the pipe is still drained: a child must never be killed by a
// broken pipe because of what it printed. While `hold` answers true (the consumer is full)
// nothing more is read. Once the child has ended, the reader stops at the first moment the
// pipe has nothing to give, or after kOutputDrainLimit of reading, and closes its end, even
// when a descendant of the child still holds the other one.
void read_lines(std::shared_ptr<ProcessHandle::Shared> shared, UniqueFd fd, LineCallback callback,
                std::function<bool()> hold, std::shared_ptr<std::atomic<bool>> done) {
  using Clock = std::chrono::steady_clock;
  MarkDone mark{std::move(done)};
  std::string pending;
  size_t scanned = 0;  // bytes of `pending` known to hold no '\n'
  bool delivering = true;
  auto stop_delivering = [&] {
    delivering = false;
    callback = nullptr;  // lets go of what the callbacks hold, at once
    hold = nullptr;
  };
  auto deliver = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() || !is_valid_utf8(line)) return;
    if (!shared->gate.run([&] { callback(line); })) stop_delivering();
  };
  // Reading time left once the child has ended; counts down only while reading.
  auto drain_left = std::chrono::duration_cast<Clock::duration>(kOutputDrainLimit);
  char buf[kReadBuffer];
  for (;;) {
    while (delivering && hold && hold()) {
      if (!shared->gate.accepting()) {
        stop_delivering();
        break;
      }
      std::this_thread::sleep_for(kReaderHoldPoll);
    }
    bool ended = !shared->running.load();
    auto wait = ended ? std::chrono::ceil<std::chrono::milliseconds>(drain_left) : kReaderExitPoll;
    auto polled_at = Clock::now();
    struct pollfd p = {fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (ended) drain_left -= Clock::now() - polled_at;
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // Nothing to read: a child that has ended has given all it wrote.
      if (ended) break;
      continue;
    }
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (delivering) {
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; delivering && (nl = pending.find('\n', scanned)) != std::string::npos;) {
        deliver(std::string_view(pending).substr(start, nl - start));
        start = scanned = nl + 1;
      }
      if (!delivering) {
        pending.clear();
        pending.shrink_to_fit();
      } else {
        pending.erase(0, start);
      }
      scanned = pending.size();
    }
    if (ended && drain_left <= Clock::duration::zero()) break;
  }
  if (delivering && !pending.empty()) deliver(pending);
}

void watch_exit(std::shared_ptr<ProcessHandle::Shared> shared, pid_t pid,
                std::function<void(int32_t)> on_exit, std::shared_ptr<std::atomic<bool>> done) {
  MarkDone mark{std::move(done)};
  int32_t code = -1;
  for (bool exited = false; !exited;) {
    {
      std::lock_guard lock(shared->reap_lock);
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) code = exit_code_of(status);
      // No such child: something else reaped it (SIGCHLD ignored by whoever started us). It
      // is gone all the same, and its status is lost.
      exited = got == pid || (got < 0 && errno == ECHILD);
      if (exited) shared->running.store(false);
    }
    if (exited) {
      shared->reaped.notify_all();
    } else {
      // Polled rather than waited for on a process descriptor (ExitWait): a driver whose write
      // failed asks whether the child still runs to tell a deaf agent from a dead one, and an
      // agent that leaves the moment the failed write closes its input would often be seen
      // gone first.
      std::this_thread::sleep_for(kExitPoll);
    }
  }
  if (on_exit) shared->gate.run([&] { on_exit(code); });
}

}  // namespace

ProcessHandle::ProcessHandle(std::shared_ptr<Shared> shared, UniqueFd stdin_fd, UniqueFd guard,
                             pid_t pgid, std::shared_ptr<const std::atomic<bool>> abandon_writes)
    : shared_(std::move(shared)),
      stdin_(std::move(stdin_fd)),
      abandon_writes_(std::move(abandon_writes)),
      guard_(std::move(guard)),
      pgid_(pgid) {}

std::expected<std::shared_ptr<ProcessHandle>, std::string> spawn_streaming(SpawnSpec spec) {
  if (spec.argv.empty()) return std::unexpected(std::string("nothing to run"));
  Command command = program_command(spec.argv[0]);
  for (size_t i = 1; i < spec.argv.size(); ++i) command.arg(std::move(spec.argv[i]));
  // A stream nobody reads goes to the null device: a child that warns on a closed pipe, or
  // dies of a broken one, must not fail because we do not care what it says there.
  command.stdin_mode = Stdio::piped;
  command.stdout_mode = spec.on_stdout ? Stdio::piped : Stdio::null;
  command.stderr_mode = spec.on_stderr ? Stdio::piped : Stdio::null;
  for (auto& [name, value] : spec.env) command.set_env(std::move(name), std::move(value));
  for (const auto& name : spec.env_remove) command.remove_env(name);
  command.working_dir = std::move(spec.working_dir);

  auto spawned = spawn_guarded(std::move(command));
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = spawned->child;
  // Writes must be able to give up on a child that stops reading; the child's end of the
  // pipe is a separate open file and stays blocking.
  int flags = ::fcntl(child.stdin_fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(child.stdin_fd.get(), F_SETFL, flags | O_NONBLOCK);

  auto shared = std::make_shared<ProcessHandle::Shared>();
  pid_t pid = child.pid;
  std::shared_ptr<ProcessHandle> handle(new ProcessHandle(shared, std::move(child.stdin_fd),
                                                          std::move(spawned->guard), pid,
                                                          std::move(spec.abandon_writes)));
  auto start = [&](auto body, auto&&... args) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread(body, shared, std::forward<decltype(args)>(args)..., done);
    std::lock_guard lock(handle->threads_lock_);
    handle->threads_.push_back({std::move(thread), std::move(done)});
  };
  try {
    if (spec.on_stdout) {
      start(read_lines, std::move(child.stdout_fd), std::move(spec.on_stdout), spec.hold_output);
    }
    if (spec.on_stderr) {
      start(read_lines, std::move(child.stderr_fd), std::move(spec.on_stderr), spec.hold_output);
    }
    start(watch_exit, pid, std::move(spec.on_exit));  // the last thing that may throw
  } catch (const std::exception& e) {
    // No watcher means nobody would reap the child: stop it here and give up on the handle,
    // whose release kills what is left and lets the started readers go.
    shared->gate.shut();
    kill_and_reap(child, pid);
    shared->running.store(false);
    return std::unexpected(std::string("cannot start a thread for the child: ") + e.what());
  }
  return handle;
}

bool ProcessHandle::write_all(std::string_view bytes, std::chrono::milliseconds stall_limit) {
  auto last_progress = std::chrono::steady_clock::now();
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The pipe is full. Give up when the input is being closed, when nobody will read
      // it any more, when the owner asked writes to give up, or when the child has not read
      // for too long.
      if (stdin_closing_.load() || !shared_->running.load() ||
          (abandon_writes_ && abandon_writes_->load()) ||
          std::chrono::steady_clock::now() - last_progress >= stall_limit) {
        return false;
      }
      struct pollfd p = {stdin_.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(kWritePoll.count()));
      continue;
    }
    if (n < 0 && errno == EPIPE) input_gone_.store(true);
    return false;
  }
  return true;
}

bool ProcessHandle::write_line(std::string_view text, std::chrono::milliseconds stall_limit,
                               const std::function<void()>& before_close) {
  std::lock_guard lock(stdin_lock_);
  if (!stdin_) return false;
  if (write_all(text, stall_limit) && write_all("\n", stall_limit)) return true;
  if (before_close) before_close();
  stdin_.reset();
  return false;
}

void ProcessHandle::close_stdin() {
  stdin_closing_.store(true);  // a writer blocked on a full pipe sees this and lets go
  std::lock_guard lock(stdin_lock_);
  stdin_.reset();
}

bool ProcessHandle::is_running() const {
  return shared_->running.load();
}

bool ProcessHandle::input_open() {
  std::unique_lock lock(stdin_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return true;  // a writer holds it, and finds out for itself
  if (!stdin_) return false;
  // A pipe whose reading end is closed everywhere polls as an error on its writing end.
  struct pollfd p = {stdin_.get(), POLLOUT, 0};
  return !(::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0);
}

bool ProcessHandle::wait_for_exit(std::chrono::milliseconds grace) const {
  std::unique_lock lock(shared_->reap_lock);
  return shared_->reaped.wait_until(lock, deadline_after(grace),
                                    [&] { return !shared_->running.load(); });
}

void ProcessHandle::signal_group(int signal) const {
  std::lock_guard lock(shared_->reap_lock);
  if (shared_->running.load()) ::kill(-pgid_, signal);
}

void ProcessHandle::wait_for_threads(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<std::atomic<bool>>> done;
  {
    std::lock_guard lock(threads_lock_);
    for (const auto& t : threads_) done.push_back(t.done);
  }
  auto deadline = deadline_after(limit);
  auto all_done = [&] {
    return std::all_of(done.begin(), done.end(), [](const auto& d) { return d->load(); });
  };
  while (!all_done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kExitPoll);
  }
}

void ProcessHandle::close_guard() {
  std::lock_guard lock(guard_lock_);
  guard_.reset();
}

void ProcessHandle::terminate_process(std::chrono::milliseconds grace) {
  close_stdin();
  if (!wait_for_exit(grace)) {
    signal_group(SIGTERM);
    if (!wait_for_exit(grace)) {
      signal_group(SIGKILL);
      wait_for_exit(grace);
    }
  }
  if (!is_running()) wait_for_threads(kOutputDrainLimit);
  close_guard();
  shared_->gate.shut_and_drain();
  std::vector<Thread> threads;
  {
    std::lock_guard lock(threads_lock_);
    threads.swap(threads_);
  }
  // A reader may go on draining a pipe that some escaped descendant holds open: it is let
  // go, not waited for.
  for (auto& t : threads) {
    if (t.done->load()) {
      t.thread.join();
    } else {
      t.thread.detach();
    }
  }
}

void ProcessHandle::release_process() {
  shared_->gate.shut();
  close_stdin();
  // The watchdog sees its pipe close at once and ends the group: SIGTERM first, so that an
  // agent can stop the commands it started in sessions of their own, then SIGKILL.
  close_guard();
  std::lock_guard lock(threads_lock_);
  for (auto& t : threads_) t.thread.detach();
  threads_.clear();
}

void json_line_writer(Receiver<Json> values, std::shared_ptr<ProcessHandle> handle) {
  while (auto value = values.recv()) {
    if (!handle->write_line(dump_json(*value))) return;
  }
}

}  // namespace parley
