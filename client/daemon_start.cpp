#include "client/daemon_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/sys.h"
#include "core/shared/wire_keys.h"

extern char** environ;

namespace parley {
namespace {

// The daemon's files in the state directory that the client uses: the socket it listens on and
// the log that its standard streams go to (the daemon names the same files).
constexpr std::string_view kSocketFile = "parleyd.sock";
constexpr std::string_view kLogFile = "parleyd.log";

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// The directory part of `path` ("" when it has none, "/" for a file in the root).
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

ClientError io_error(std::string message) {
  return ClientError::make(ClientError::Kind::Io, std::move(message));
}

// Creates the state directory with its missing parents, sets it to 0700 and, when it is
// new, makes its entry durable in its parent. The error is the OS error text.
std::expected<void, std::string> prepare_state_dir(const std::string& dir) {
  struct stat info;
  bool existed = ::stat(dir.c_str(), &info) == 0;
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(errno_text(errno));
    }
    if (slash == std::string::npos) break;
  }
  if (::stat(dir.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  int changed;
  do changed = ::chmod(dir.c_str(), 0700);
  while (changed != 0 && errno == EINTR);
  if (changed != 0) return std::unexpected(errno_text(errno));
  std::string parent = parent_of(dir);
  if (existed || parent.empty()) return {};
  OwnedFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return std::unexpected(errno_text(errno));
  int synced;
  do synced = ::fsync(parent_fd.get());
  while (synced != 0 && errno == EINTR);
  if (synced != 0) return std::unexpected(errno_text(errno));
  return {};
}

// The daemon's environment: the client's own, with PARLEY_HOME and PARLEY_STDIO_LOGGED set.
std::vector<std::string> daemon_environment(const std::string& home) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("PARLEY_HOME=") || text.starts_with("PARLEY_STDIO_LOGGED=")) continue;
    entries.emplace_back(text);
  }
  entries.push_back("PARLEY_HOME=" + home);
  entries.push_back("PARLEY_STDIO_LOGGED=1");
  return entries;
}

// Starts `program` in a session of its own, stdin from /dev/null, stdout and stderr to the
// two log descriptors. Gives the child's process id or the OS error text.
std::expected<pid_t, std::string> spawn_daemon(const std::string& program, const std::string& home,
                                               int log_out, int log_err) {
  std::vector<std::string> environment = daemon_environment(home);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_out, 1);
  posix_spawn_file_actions_adddup2(&actions, log_err, 2);
  // A daemon of its own: no controlling terminal, so the user's Ctrl-C never reaches it,
  // and none of the client's signal settings.
  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return std::unexpected(errno_text(failed));
  return pid;
}

// Waits for the started daemon on a detached thread so that it never lingers as a zombie
// while this client runs. A thread that cannot start leaves the child unreaped.
void start_reaper(pid_t pid) {
  try {
    std::thread([pid] {
      name_this_thread("basalt-parley:daemon-reaper");
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace

std::string client_state_dir() {
  const char* home = std::getenv("PARLEY_HOME");
  if (home != nullptr && *home != '\0') return home;
  const char* user_home = std::getenv("HOME");
  return join(user_home ? user_home : "", ".parley");
}

std::string client_socket_path() {
  return join(client_state_dir(), kSocketFile);
}

std::string client_log_path() {
  return join(client_state_dir(), kLogFile);
}

std::expected<std::string, std::string> find_daemon_program() {
  const std::string not_installed =
      "the parley daemon (parleyd) is not installed: install the basalt-parley package, build it "
      "from its source tree, or set PARLEY_DAEMON to the parleyd program";
  if (const char* chosen = std::getenv("PARLEY_DAEMON")) {
    if (is_regular_file(chosen)) return std::string(chosen);
    return std::unexpected(not_installed);
  }
  std::string self = client_executable_path();
  if (self.find('/') != std::string::npos) {
    std::string beside = join(parent_of(self), "parleyd");
    if (is_regular_file(beside)) return beside;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view entries(path);
    while (true) {
      size_t colon = entries.find(':');
      // An empty entry stands for the current directory.
      std::string candidate = join(entries.substr(0, colon), "parleyd");
      if (is_regular_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      entries.remove_prefix(colon + 1);
    }
  }
#ifdef PARLEY_BUILD_DAEMON_DIR
  // Exactly the directory this client was built in, never a walk up from it: a writable
  // directory above the build must not be able to plant a daemon.
  if (std::string built = join(PARLEY_BUILD_DAEMON_DIR, "parleyd"); is_regular_file(built))
    return built;
#endif
  return std::unexpected(not_installed);
}

std::expected<void, std::string> probe_connect(const std::string& socket_path) {
  if (auto connected = connect_unix_socket(socket_path); !connected) {
    return std::unexpected(errno_text(connected.error()));
  }
  return {};
}

bool daemon_listening() {
  return probe_connect(client_socket_path()).has_value();
}

bool wait_stopped(const DaemonWaits& waits) {
  auto deadline = std::chrono::steady_clock::now() + waits.stop_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!daemon_listening()) return true;
    std::this_thread::sleep_for(waits.stop_poll);
  }
  return !daemon_listening();
}

ClientResult<DaemonInfo> ping_daemon(Connection& connection) {
  Request ping;
  ping.op = wire_keys::kOpPing;
  auto result = request(connection, std::move(ping), kRequestSeconds);
  if (!result) return std::unexpected(result.error());
  auto info = daemon_info_from_value(*result);
  if (!info) return std::unexpected(ClientError::make(ClientError::Kind::Protocol, info.error()));
  return *info;
}

ClientResult<std::shared_ptr<Connection>> ensure_daemon(const DaemonWaits& waits) {
  std::string home = client_state_dir();
  std::string socket = join(home, kSocketFile);
  if (probe_connect(socket)) return connect(socket);

  auto program = find_daemon_program();
  if (!program)
    return std::unexpected(ClientError::make(ClientError::Kind::Start, program.error()));
  if (auto prepared = prepare_state_dir(home); !prepared) {
    return std::unexpected(
        io_error(fmt::format("cannot create parley home {}: {}", home, prepared.error())));
  }
  std::string log = join(home, kLogFile);
  // Never through a link planted at the log's path: the daemon would append to its target.
  OwnedFd log_out(
      ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  struct stat log_info;
  if (!log_out.valid() || ::fstat(log_out.get(), &log_info) != 0) {
    int err = errno;
    bool link = ::lstat(log.c_str(), &log_info) == 0 && S_ISLNK(log_info.st_mode);
    return std::unexpected(io_error(fmt::format(
        "cannot open {}: {}", log,
        link ? "it is a symbolic link, which parley does not follow" : errno_text(err))));
  }
  if (!S_ISREG(log_info.st_mode)) {
    return std::unexpected(io_error(fmt::format("cannot open {}: not a regular file", log)));
  }
  int secured;
  do secured = ::fchmod(log_out.get(), 0600);
  while (secured != 0 && errno == EINTR);
  if (secured != 0) {
    return std::unexpected(io_error(fmt::format("cannot secure {}: {}", log, errno_text(errno))));
  }
  // Both copies numbered 3 or higher, so that placing them on 1 and 2 in the child is
  // always a real duplication that clears close-on-exec.
  OwnedFd log_err(::fcntl(log_out.get(), F_DUPFD_CLOEXEC, 3));
  if (!log_err.valid()) {
    return std::unexpected(io_error(fmt::format("cannot clone {}: {}", log, errno_text(errno))));
  }
  if (log_out.get() < 3) log_out.reset(::fcntl(log_err.get(), F_DUPFD_CLOEXEC, 3));
  if (!log_out.valid()) {
    return std::unexpected(io_error(fmt::format("cannot clone {}: {}", log, errno_text(errno))));
  }
  auto pid = spawn_daemon(*program, home, log_out.get(), log_err.get());
  log_out.reset();
  log_err.reset();
  if (!pid) {
    return std::unexpected(io_error(fmt::format("cannot start {}: {}", *program, pid.error())));
  }
  start_reaper(*pid);

  auto deadline = std::chrono::steady_clock::now() + waits.start_limit;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waits.start_limit).count();
      return std::unexpected(
          ClientError::make(ClientError::Kind::Start,
                            fmt::format("started {} but nothing listened on {} after {}s; see {}",
                                        *program, socket, seconds, log)));
    }
    if (probe_connect(socket)) break;
    std::this_thread::sleep_for(waits.start_poll);
  }
  return connect(socket);
}

}  // namespace parley
