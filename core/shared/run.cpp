#include "core/shared/run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/shared/channel.h"
#include "core/shared/deadline.h"
#include "core/shared/file_io.h"
#include "core/shared/os_error.h"
#include "core/shared/shutdown_notice.h"
#include "core/shared/text.h"

namespace parley {
namespace {

// Reads a pipe to its end and sends what it read as one text; bytes that are not valid
// UTF-8 give the empty text. Nobody waits for this thread: a run that has given up on it
// has dropped the receiver, and the send simply fails.
void read_to_end(UniqueFd fd, Sender<std::string> done) {
  std::string bytes = read_all(fd.get()).value_or(std::string());
  fd.reset();
  if (!is_valid_utf8(bytes)) bytes.clear();
  done.send(std::move(bytes));
}

std::string reaped_elsewhere(const std::string& program) {
  return fmt::format("{} was reaped elsewhere; its status is lost", program);
}

// "10 s" for whole seconds, "1500 ms" otherwise.
std::string time_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
  return fmt::format("{} ms", time.count());
}

// Waits until the program has ended, leaving it unreaped: until it is reaped it stays a
// zombie, which keeps its id (and so its group's) from being given to another process while
// something may still be sent to its group. On any failure, and on the daemon's shutdown
// notice, the program is dealt with here.
std::expected<void, std::string> await_exit(Child& child, const std::string& program,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::chrono::milliseconds timeout) {
  pid_t pid = child.pid;
  ExitWait exit_wait(pid, std::chrono::milliseconds(20));
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) return {};
    if (r < 0 && errno == ECHILD) {
      // Reaped by someone else (SIGCHLD ignored by whoever started us): its status is lost
      // and its group is no longer ours to signal. The guard's watchdog ends what is left.
      return std::unexpected(reaped_elsewhere(program));
    }
    if (r < 0 && errno != EINTR) {
      std::string error = last_os_error();
      kill_and_reap(child, pid);
      return std::unexpected(fmt::format("cannot wait for {}: {}", program, error));
    }
    if (shutdown_noticed()) {
      kill_and_reap(child, pid);
      return std::unexpected(given_up_for_shutdown(program));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_and_reap(child, pid);
      return std::unexpected(
          fmt::format("{} did not finish within {}", program, time_text(timeout)));
    }
    exit_wait.wait(std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                            kShutdownNoticePoll));
  }
}

}  // namespace

std::expected<RunOutput, std::string> run_with_timeout(Command command,
                                                       std::chrono::milliseconds timeout) {
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::piped;
  command.stderr_mode = Stdio::piped;
  const std::string program = command.program;
  // Nothing is started once the daemon is shutting down: it would only be killed again.
  if (shutdown_noticed()) return std::unexpected(given_up_for_shutdown(program));
  auto spawned = spawn_guarded(std::move(command));
  if (!spawned) {
    return std::unexpected(fmt::format("cannot start {}: {}", program, spawned.error()));
  }
  // Leaving this scope in any way closes the guard, and the watchdog kills whatever the
  // program left running in its group.
  Child& child = spawned->child;
  pid_t pid = child.pid;

  auto [out_tx, out_rx] = make_channel<std::string>();
  auto [err_tx, err_rx] = make_channel<std::string>();
  try {
    std::thread(read_to_end, std::move(child.stdout_fd), std::move(out_tx)).detach();
    std::thread(read_to_end, std::move(child.stderr_fd), std::move(err_tx)).detach();
  } catch (const std::system_error& e) {
    // The only failure of starting a thread.
    kill_and_reap(child, pid);
    return std::unexpected(fmt::format("cannot read the output of {}: {}", program, e.what()));
  }

  auto deadline = deadline_after(timeout);
  if (auto ended = await_exit(child, program, deadline, timeout); !ended) {
    return std::unexpected(std::move(ended.error()));
  }
  auto out = recv_until_shutdown(out_rx, deadline);
  auto err = out ? recv_until_shutdown(err_rx, deadline) : std::nullopt;
  if (!out || !err) {
    kill_and_reap(child, pid);
    if (shutdown_noticed()) return std::unexpected(given_up_for_shutdown(program));
    return std::unexpected(
        fmt::format("{} did not close its output within {}", program, time_text(timeout)));
  }
  int status;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != pid) {
    if (errno == ECHILD) return std::unexpected(reaped_elsewhere(program));
    return std::unexpected(fmt::format("cannot wait for {}: {}", program, last_os_error()));
  }
  child.status = status;
  RunOutput result;
  result.code = exit_code_of(status);
  std::string_view text = trim_white_space(*out);
  if (text.empty()) text = trim_white_space(*err);
  result.text = std::string(text);
  return result;
}

}  // namespace parley
