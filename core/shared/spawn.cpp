#include "core/shared/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/shared/os_error.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"

namespace parley {
namespace {

// Makes the spawns of the daemon one at a time from the creation of their pipes through the
// fork: where a pipe gets its close-on-exec marks after its creation, no other spawn forks in
// between, so no program that another spawn starts can inherit a death-pipe end. Guards no
// data. The wait for the child to reach its program comes after, outside it: a child slow to
// get there holds up no other spawn. No lock of the login environment is held while it is
// taken: a capture runs its shells outside them.
std::mutex SPAWN_LOCK;

// The watchdog closes every descriptor below this bound that it inherited.
int descriptor_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  return rl.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(rl.rlim_cur);
}

// Moves a descriptor above the standard streams, so that connecting 0, 1 and 2 in the child
// can never overwrite one of the descriptors it still needs. Keeps close-on-exec.
bool lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

// A close-on-exec pipe with both ends above the standard streams.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (!pipe_cloexec(fds)) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return lift_above_stdio(read_end) && lift_above_stdio(write_end);
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Everything the child needs between fork and exec, built beforehand: after the fork only
// async-signal-safe calls are allowed, so nothing may be allocated there.
struct ExecPlan {
  std::vector<std::string> env_entries;  // "name=value"
  std::vector<std::string> candidates;   // the paths to try, in order
  std::vector<char*> argv;               // null-terminated
  std::vector<char*> envp;               // null-terminated
  std::vector<char*> shell_argv;         // "/bin/sh", <candidate>, args..., null
  std::vector<const char*> candidate_ptrs;
  const char* working_dir = nullptr;
};

// The directories a bare program name is searched in: the PATH that the child will have,
// not the daemon's own.
std::vector<std::string> exec_candidates(const Command& command) {
  if (command.program.empty() || command.program.find('/') != std::string::npos) {
    return {command.program};
  }
  auto path = command.env.find("PATH");
  std::string_view dirs = path != command.env.end() ? std::string_view(path->second)
                                                    : std::string_view("/bin:/usr/bin");
  std::vector<std::string> out;
  for (std::string_view dir : path_entries(dirs)) out.push_back(join_path(dir, command.program));
  return out;
}

std::expected<ExecPlan, std::string> make_plan(Command& command) {
  auto nul = std::unexpected(std::string("nul byte found in provided data"));
  if (has_nul(command.program)) return nul;
  for (const auto& a : command.args) {
    if (has_nul(a)) return nul;
  }
  for (const auto& [name, value] : command.env) {
    if (has_nul(name) || has_nul(value)) return nul;
  }
  if (command.working_dir && has_nul(*command.working_dir)) return nul;

  ExecPlan plan;
  plan.candidates = exec_candidates(command);
  for (auto& c : plan.candidates) plan.candidate_ptrs.push_back(c.c_str());
  plan.argv.push_back(command.program.data());
  for (auto& a : command.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  plan.env_entries.reserve(command.env.size());
  for (const auto& [name, value] : command.env) plan.env_entries.push_back(name + "=" + value);
  for (auto& e : plan.env_entries) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  // A file without a #! line is run by the shell, as execvp does.
  static char shell[] = "/bin/sh";
  plan.shell_argv.push_back(shell);
  plan.shell_argv.push_back(nullptr);  // the candidate, filled in by the child
  for (auto& a : command.args) plan.shell_argv.push_back(a.data());
  plan.shell_argv.push_back(nullptr);
  if (command.working_dir) plan.working_dir = command.working_dir->c_str();
  return plan;
}

// ---- between fork and exec: async-signal-safe calls only ------------------------------

// The watchdog's fork happens in the forked child, where only async-signal-safe calls are
// allowed: glibc's _Fork is, because it runs no fork handlers.
pid_t fork_in_child() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::_Fork();
#else
  return ::fork();
#endif
}

[[noreturn]] void report_and_exit(int report_fd, int err) {
  const char* p = reinterpret_cast<const char*>(&err);
  size_t left = sizeof err;
  while (left > 0) {
    ssize_t n = ::write(report_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(127);
}

// Ends the group: SIGTERM, then SIGKILL once the grace has passed with anything of it left.
// The grace lets a program stop what it started outside its group (an agent runs each tool
// command in a session of its own, which the group's SIGKILL would never reach).
[[noreturn]] void end_group(pid_t pgid) {
  ::kill(-pgid, SIGTERM);
  constexpr int kPollMs = 20;
  for (int waited = 0; waited < kGroupTermGraceMs; waited += kPollMs) {
    if (::kill(-pgid, 0) != 0) ::_exit(0);
    struct timespec pause = {0, kPollMs * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(-pgid, SIGKILL);
  ::_exit(0);
}

// The grandchild: ends the group once every write end of the death pipe has closed, and
// leaves by itself once the group is empty. Holds no other descriptor.
[[noreturn]] void group_watchdog(int read_end, pid_t pgid, int limit) {
  if (::setsid() < 0) {
    ::kill(-pgid, SIGKILL);
    ::_exit(126);
  }
  if (read_end != 3 && ::dup2(read_end, 3) < 0) {
    ::kill(-pgid, SIGKILL);
    ::_exit(126);
  }
  ::close(0);
  ::close(1);
  ::close(2);
  if (limit >= 5) close_descriptors(4, limit);
  for (;;) {
    struct pollfd p = {3, POLLIN | POLLHUP, 0};
    if (::poll(&p, 1, 250) > 0) {
      char byte;
      (void)!::read(3, &byte, 1);
      end_group(pgid);
    }
    if (::kill(-pgid, 0) != 0) ::_exit(0);
  }
}

// Puts the child in a session and group of its own and forks its watchdog. Returns 0, or
// the errno of the step that failed.
int group_pre_exec(int read_end, int write_end, int limit) {
  if (::setsid() < 0) return errno;
  pid_t pgid = ::getpid();
  ::close(write_end);  // the program must never hold its own death pipe open
  pid_t watchdog = fork_in_child();
  if (watchdog < 0) {
    int err = errno;
    ::close(read_end);
    return err;
  }
  if (watchdog == 0) group_watchdog(read_end, pgid, limit);
  ::close(read_end);
  return 0;
}

struct ChildFds {
  int stdio[3];  // source for descriptors 0, 1, 2, or -1 to inherit
  int death_read;
  int death_write;
  int report;
  int limit;
  rlim_t files_limit;  // the soft limit of open files to give the program back, or 0
};

[[noreturn]] void run_child(ExecPlan& plan, const ChildFds& fds) {
  for (int target = 0; target < 3; ++target) {
    if (fds.stdio[target] >= 0 && ::dup2(fds.stdio[target], target) < 0) {
      report_and_exit(fds.report, errno);
    }
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
    report_and_exit(fds.report, errno);
  }
  // Default dispositions and an empty mask: the daemon ignores SIGPIPE and blocks the
  // signals its watcher waits for, and a program must inherit neither.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (int err = group_pre_exec(fds.death_read, fds.death_write, fds.limit); err != 0) {
    report_and_exit(fds.report, err);
  }
  // Only 0, 1 and 2 may reach the program, even if some library left a descriptor open
  // without close-on-exec.
  cloexec_descriptors(3, fds.limit);
  if (fds.files_limit != 0) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      rl.rlim_cur = fds.files_limit;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }

  int err = ENOENT;
  bool denied = false;
  for (const char* path : plan.candidate_ptrs) {
    ::execve(path, plan.argv.data(), plan.envp.data());
    err = errno;
    if (err == ENOEXEC) {
      plan.shell_argv[1] = const_cast<char*>(path);
      ::execve(plan.shell_argv[0], plan.shell_argv.data(), plan.envp.data());
      err = errno;
      break;
    }
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      break;
    }
  }
  report_and_exit(fds.report, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// ---- in the daemon ------------------------------------------------------------------------

std::unexpected<std::string> os_failure(int err) {
  return std::unexpected(os_error_text(err));
}

// Waits until the child has executed its program (its end of the report pipe closes with the
// exec) or reported the errno of the step that failed: 0, or that errno (EIO for a report cut
// short).
int await_exec(int report_read) {
  int child_err = 0;
  size_t got = 0;
  while (got < sizeof child_err) {
    ssize_t n =
        ::read(report_read, reinterpret_cast<char*>(&child_err) + got, sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return 0;
  return got == sizeof child_err && child_err != 0 ? child_err : EIO;
}

void wait_for(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::string_view> path_entries(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    size_t colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    if (!entry.empty()) out.push_back(entry);
    if (colon == std::string_view::npos) return out;
    list.remove_prefix(colon + 1);
  }
}

int exit_code_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return -1;
  return WEXITSTATUS(wait_status);
}

std::expected<GuardedChild, std::string> spawn_guarded(Command command) {
  auto plan = make_plan(command);
  if (!plan) return std::unexpected(plan.error());

  std::unique_lock lock(SPAWN_LOCK);
  UniqueFd death_read, death_write;
  if (!make_pipe(death_read, death_write)) return os_failure(errno);
  int limit = descriptor_limit();

  // The child's ends of its standard streams, and the daemon's ends of the piped ones.
  UniqueFd child_end[3], own_end[3], null_dev;
  Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::piped) {
      bool ok = i == 0 ? make_pipe(child_end[i], own_end[i]) : make_pipe(own_end[i], child_end[i]);
      if (!ok) return os_failure(errno);
    } else if (modes[i] == Stdio::null && !null_dev) {
      null_dev.reset(open_cloexec("/dev/null", O_RDWR));
      if (!null_dev || !lift_above_stdio(null_dev)) return os_failure(errno);
    }
  }
  // The child writes its errno here when a step before exec fails; a successful exec
  // closes it (close-on-exec), so end of file means the program runs.
  UniqueFd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return os_failure(errno);

  ChildFds fds;
  for (int i = 0; i < 3; ++i) {
    fds.stdio[i] = modes[i] == Stdio::piped  ? child_end[i].get()
                   : modes[i] == Stdio::null ? null_dev.get()
                                             : -1;
  }
  fds.death_read = death_read.get();
  fds.death_write = death_write.get();
  fds.report = report_write.get();
  fds.limit = limit;
  // The daemon raised its own limit of open files; the program gets the one it would have had.
  fds.files_limit = inherited_open_file_limit().value_or(0);

  // Blocked around the fork so that no handler of the daemon ever runs in the child
  // before it has restored the default dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) run_child(*plan, fds);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return os_failure(fork_err);

  death_read.reset();
  report_write.reset();
  for (auto& end : child_end) end.reset();
  null_dev.reset();
  lock.unlock();

  if (int child_err = await_exec(report_read.get()); child_err != 0) {
    wait_for(pid);
    return os_failure(child_err);
  }

  GuardedChild out;
  out.child.pid = pid;
  out.child.stdin_fd = std::move(own_end[0]);
  out.child.stdout_fd = std::move(own_end[1]);
  out.child.stderr_fd = std::move(own_end[2]);
  out.guard = std::move(death_write);
  return out;
}

ExitWait::ExitWait(pid_t pid, std::chrono::milliseconds period)
    : watch_(open_exit_watch(pid)), period_(period) {}

void ExitWait::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!watch_) {
    std::this_thread::sleep_for(limit ? std::min(*limit, period_) : period_);
    return;
  }
  int timeout = -1;
  if (limit) timeout = static_cast<int>(std::clamp<int64_t>(limit->count(), 0, INT_MAX));
  struct pollfd p = {watch_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, timeout);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return;
  watch_.reset();  // ended, or the descriptor failed: the caller's next look tells
}

void kill_and_reap(Child& child, pid_t pgid) {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
  if (!child.status && child.pid > 0) ::kill(child.pid, SIGKILL);
  child.stdin_fd.reset();
  if (child.status || child.pid <= 0) return;
  int status;
  for (;;) {
    if (::waitpid(child.pid, &status, 0) == child.pid) {
      child.status = status;
      return;
    }
    if (errno != EINTR) return;
  }
}

}  // namespace parley
