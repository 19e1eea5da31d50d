// Helpers for the tests that run real processes and files: a scoped environment variable,
// a private temporary directory, small scripts, and looks at /proc for what is still alive.
// Test code only; nothing in the library includes it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/shared/spawn.h"

namespace parley::testing {

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory of its own under /tmp (short, so socket paths fit), removed afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/parley-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes an executable /bin/sh script with `body` after its #! line.
inline std::string write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// `/bin/sh -c script` with a small fixed environment.
inline Command shell(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.env = {{"PATH", "/usr/bin:/bin"}};
  return c;
}

// Polls `done` every 10 ms until it holds or `limit` has passed; answers its last value. The
// default is for what should happen at once, given room for a machine whose cores are busy.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A process as /proc describes it.
struct ProcInfo {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

inline std::optional<ProcInfo> proc_info(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  std::istringstream rest(stat.substr(paren + 2));
  rest >> info.state >> info.ppid >> info.pgrp >> info.session;
  return info;
}

inline std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (auto info = proc_info(static_cast<pid_t>(pid))) out.push_back(*info);
  }
  ::closedir(dir);
  return out;
}

// Gone, or a zombie that only waits for its parent: either way it runs no more.
inline bool process_gone(pid_t pid) {
  auto info = proc_info(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

// No live process is left in the process group.
inline bool group_gone(pid_t pgid) {
  for (const auto& p : all_processes()) {
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') return false;
  }
  return true;
}

inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& p : all_processes()) {
    if (p.ppid == pid) out.push_back(p.pid);
  }
  return out;
}

// The daemon ignores SIGPIPE; tests that write to children do the same.
inline void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace parley::testing
