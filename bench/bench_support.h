// What the benchmarks that race the daemon against an agent driven directly share: timing and
// medians, where scripts/setup installed the real agents, running again in a loopback-only
// network namespace, starting a program with pipes, reading its lines until one of note,
// connecting to the daemon's socket, and the price of one full sync on the disk at hand.
// Benchmark code only; a failure ends the program with a message.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/shared/fd.h"
#include "core/shared/platform.h"

extern char** environ;

namespace parley::bench {

using Clock = std::chrono::steady_clock;

// The name failures are reported under; set by main.
inline const char* program_name = "bench";

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_name, what.c_str());
  std::exit(1);
}

inline double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The directory of the agents' programs that scripts/setup installs: PARLEY_AGENTS_DIR's bin,
// else the one in the user's cache.
inline std::string agents_bin() {
  if (const char* dir = std::getenv("PARLEY_AGENTS_DIR"); dir && *dir) {
    return std::string(dir) + "/bin";
  }
  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    cache = xdg;
  } else {
    cache = std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache";
  }
  return cache + "/basalt-parley/agents/bin";
}

// Runs this program again under `unshare` in a new network namespace whose only interface is
// loopback, with the namespaces `more` asks for besides (such as a private mount namespace);
// `marker` set in the environment tells the program run again that it is there, and then this
// returns at once.
inline void enter_loopback_namespace(char** argv, const char* marker,
                                     std::vector<std::string> more = {}) {
  if (const char* inside = std::getenv(marker); inside && *inside == '1') return;
  auto self = executable_path();
  if (!self) fail("cannot find this program: " + self.error());
  std::vector<std::string> words = {"unshare", "--net"};
  words.insert(words.end(), more.begin(), more.end());
  if (::geteuid() != 0) words.push_back("--map-root-user");
  words.insert(words.end(), {"--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", *self});
  for (char** arg = argv + 1; *arg; ++arg) words.emplace_back(*arg);
  std::vector<char*> raw;
  for (std::string& word : words) raw.push_back(word.data());
  raw.push_back(nullptr);
  ::setenv(marker, "1", 1);
  ::execvp("unshare", raw.data());
  fail("cannot run unshare (scripts/setup installs it)");
}

// Reads lines of a descriptor (taken over) until one that holds `needle`.
class Lines {
 public:
  explicit Lines(UniqueFd fd) : file_(::fdopen(fd.release(), "r")) {
    if (!file_) fail("cannot read a stream");
  }
  ~Lines() {
    std::fclose(file_);
    std::free(line_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  void until(std::string_view needle) {
    while (::getline(&line_, &room_, file_) >= 0) {
      if (std::string_view(line_).find(needle) != std::string_view::npos) return;
    }
    fail("the other side hung up");
  }

 private:
  std::FILE* file_;
  char* line_ = nullptr;
  size_t room_ = 0;
};

// Starts `argv` with `env` added to this process's environment (a NAME= entry replaces the
// inherited one), in `cwd` when given; its stdin and stdout piped when `in` and `out` are
// given.
inline pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   UniqueFd* in = nullptr, UniqueFd* out = nullptr, const char* cwd = nullptr) {
  int to_child[2], from_child[2];
  if (!pipe_cloexec(to_child) || !pipe_cloexec(from_child)) fail("no pipes");
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) {
    std::string_view var(*e);
    auto named = [&](const std::string& set) {
      return var.substr(0, var.find('=') + 1) == set.substr(0, set.find('=') + 1);
    };
    if (std::none_of(env.begin(), env.end(), named)) vars.emplace_back(var);
  }
  pid_t pid = ::fork();
  if (pid < 0) fail("cannot fork");
  if (pid == 0) {
    if (in) ::dup2(to_child[0], 0);
    if (out) ::dup2(from_child[1], 1);
    if (cwd && ::chdir(cwd) != 0) std::_Exit(126);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    std::_Exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (in) {
    *in = UniqueFd(to_child[1]);
  } else {
    ::close(to_child[1]);
  }
  if (out) {
    *out = UniqueFd(from_child[0]);
  } else {
    ::close(from_child[0]);
  }
  return pid;
}

// A connection to the daemon's socket, waiting up to 15 s for it to listen.
inline UniqueFd connect_to(const std::string& path) {
  for (int attempt = 0; attempt < 750; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fail("parleyd did not listen on " + path);
}

// One value of /proc/<pid>/status ("VmRSS", "VmHWM", "Threads"), as a number (kB for the
// sizes); -1 when missing.
inline long proc_status(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// One small append and a full sync in `dir`, as the daemon makes for every event it logs:
// the unit of what durability costs on this disk.
inline double sync_ms(const std::string& dir) {
  UniqueFd fd(open_cloexec((dir + "/sync-probe").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  std::vector<double> samples;
  for (int i = 0; i < 50; ++i) {
    auto began = Clock::now();
    if (!write_all(fd.get(), std::string(300, 'x') + "\n") || !full_sync(fd.get())) {
      fail("cannot sync in " + dir);
    }
    samples.push_back(millis(Clock::now() - began));
  }
  return median(samples);
}

// Prints the two medians of a turn (`what` names it), their ratio against the goal, and the
// milliseconds the daemon adds, also counted in full syncs of `sync` milliseconds.
inline void report_turns(const std::string& what, const std::vector<double>& direct,
                         const std::vector<double>& daemon, double sync) {
  double direct_ms = median(direct);
  double daemon_ms = median(daemon);
  std::printf("%s: direct median %.1f ms, through the daemon %.1f ms\n", what.c_str(), direct_ms,
              daemon_ms);
  std::printf(
      "  ratio %.3f (goal <= 1.10), the daemon adds %.1f ms per turn (%.1f full syncs "
      "of this disk at %.2f ms)\n",
      daemon_ms / direct_ms, daemon_ms - direct_ms, (daemon_ms - direct_ms) / sync, sync);
}

}  // namespace parley::bench
