#include "core/shared/login_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/shared/run.h"
#include "core/shared/state_dir.h"
#include "core/shared/text.h"

extern char** environ;

namespace parley {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kBeginMarker = "-----parley-env-begin-----";
constexpr std::string_view kEndMarker = "-----parley-env-end-----";
// Everything on one line: start-up files that print text around it cannot split a marker.
constexpr std::string_view kCaptureScript =
    "printf '%s' '-----parley-env-begin-----'; env -0; printf '%s' '-----parley-env-end-----'";
constexpr auto kFreshFor = std::chrono::seconds(60);
constexpr auto kShellTimeout = std::chrono::seconds(10);

// The captured copy. Readers take the shared lock briefly; only a capture's final store
// takes it exclusively, so a capture in progress never blocks the readers.
struct LoginEnv {
  std::shared_mutex lock;
  EnvMap vars;
  std::optional<steady_clock::time_point> captured_at;
};

LoginEnv& login_env() {
  static LoginEnv env;
  return env;
}

// The capture in flight: captures run strictly one at a time, and whoever asks while one runs
// waits for its result instead of running the shell again. The mutex guards only these two
// fields and is never held while a shell runs. Not re-entrant: nothing a capture runs may
// start another capture (it would wait for itself).
struct CaptureTurn {
  std::mutex lock;
  std::condition_variable done;
  bool running = false;
  uint64_t finished = 0;  // captures completed so far
};

CaptureTurn& capture_turn() {
  static CaptureTurn turn;
  return turn;
}

// Set once, by the capture in flight, the first time the one-step capture fails.
std::atomic<bool> one_step_failed{false};

bool is_regular_file(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::string own_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr && is_valid_utf8(path) ? path : "";
}

std::string merge_paths(const EnvMap& captured) {
  std::string own = own_path();
  auto login_path = captured.find("PATH");
  if (login_path == captured.end()) return own;
  std::vector<std::string_view> seen;
  std::string out;
  auto take = [&](std::string_view entry) {
    for (auto s : seen) {
      if (s == entry) return;
    }
    seen.push_back(entry);
    if (!out.empty()) out += ':';
    out += entry;
  };
  for (auto entry : path_entries(login_path->second)) take(entry);
  for (auto entry : path_entries(own)) take(entry);
  return out;
}

bool skipped_name(std::string_view name) {
  return name.empty() || name == "_" || name == "PWD" || name == "OLDPWD" || name == "SHLVL" ||
         name.starts_with("PARLEY_");
}

// The variables between the markers of a capture script's output.
std::optional<EnvMap> parse_capture(std::string_view text) {
  size_t begin = text.find(kBeginMarker);
  size_t end = text.rfind(kEndMarker);
  if (begin == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  begin += kBeginMarker.size();
  if (end < begin) return std::nullopt;
  std::string_view body = text.substr(begin, end - begin);
  EnvMap vars;
  while (!body.empty()) {
    size_t nul = body.find('\0');
    std::string_view piece = body.substr(0, nul);
    body.remove_prefix(nul == std::string_view::npos ? body.size() : nul + 1);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = piece.substr(0, eq);
    if (skipped_name(name)) continue;
    vars.insert_or_assign(std::string(name), std::string(piece.substr(eq + 1)));
  }
  if (vars.empty()) return std::nullopt;
  return vars;
}

std::optional<std::string> resolve(std::string_view name, bool may_capture) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_regular_file(path.c_str())) return path;
    return std::nullopt;
  }
  if (auto found = search_path(name, merged_path())) return found;
  if (!may_capture || env_is_fresh()) return std::nullopt;
  capture_login_env();
  return search_path(name, merged_path());
}

// `program_command`, and inside a capture the same without the capture that a missing
// program would start (which would wait for the capture in flight: its own).
Command compose_command(std::string_view name, bool may_capture) {
  Command command;
  if (name.find('/') != std::string_view::npos) {
    command.program = std::string(name);
  } else {
    command.program = resolve(name, may_capture).value_or(std::string(name));
  }
  // The daemon's own variables are copied as the bytes they are, valid UTF-8 or not: the
  // child should see exactly what the daemon was given.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view e(*entry);
    size_t eq = e.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    command.env.emplace(std::string(e.substr(0, eq)), std::string(e.substr(eq + 1)));
  }
  EnvMap captured = captured_env();
  for (const auto& [var, value] : captured) {
    if (var != "PATH") command.env.emplace(var, value);
  }
  command.env.insert_or_assign("PATH", merge_paths(captured));
  return command;
}

// The user's entry in the password database: its home and shell, each empty when it gives
// none; none when there is no entry.
struct AccountEntry {
  std::string home;
  std::string shell;
};

std::optional<AccountEntry> account_entry() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buf[16384];
  if (::getpwuid_r(::getuid(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return AccountEntry{found->pw_dir != nullptr ? found->pw_dir : "",
                      found->pw_shell != nullptr ? found->pw_shell : ""};
}

}  // namespace

std::optional<std::string> account_home() {
  auto entry = account_entry();
  if (!entry || entry->home.empty()) return std::nullopt;
  return std::move(entry->home);
}

std::string user_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && shell[0] == '/' && is_regular_file(shell)) return shell;
  if (auto entry = account_entry()) {
    const std::string& account_shell = entry->shell;
    if (!account_shell.empty() && is_valid_utf8(account_shell) &&
        is_regular_file(account_shell.c_str())) {
      return account_shell;
    }
  }
  for (const char* fallback : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (is_regular_file(fallback)) return fallback;
  }
  return "/bin/sh";
}

std::optional<EnvMap> capture_shell_env(const std::string& shell,
                                        const std::vector<std::string>& flags,
                                        const std::optional<EnvMap>& base) {
  Command command = compose_command(shell, /*may_capture=*/false);
  if (base) {
    for (const auto& [name, value] : *base) command.set_env(name, value);
  }
  for (const auto& flag : flags) command.arg(flag);
  command.arg(std::string(kCaptureScript));
  command.set_env("PARLEY_RESOLVING_ENVIRONMENT", "1");
  auto out = run_with_timeout(std::move(command), kShellTimeout);
  if (!out) return std::nullopt;
  return parse_capture(out->text);
}

namespace {

// The shell runs of one capture; the variables to store (empty when every run failed).
EnvMap run_capture() {
  std::string shell = user_shell();
  std::optional<EnvMap> result;
  if (!one_step_failed.load()) {
    result = capture_shell_env(shell, {"-l", "-i", "-c"}, std::nullopt);
    if (!result) one_step_failed.store(true);
  }
  if (!result) {
    // Some shells refuse to be interactive and login at once: ask the login shell, then
    // an interactive shell that starts from what the login shell set.
    auto login = capture_shell_env(shell, {"-l", "-c"}, std::nullopt);
    auto interactive = capture_shell_env(shell, {"-i", "-c"}, login);
    result = interactive ? std::move(interactive) : std::move(login);
  }
  return result ? std::move(*result) : EnvMap{};
}

bool have_captured_vars() {
  LoginEnv& env = login_env();
  std::shared_lock read(env.lock);
  return env.captured_at && !env.vars.empty();
}

}  // namespace

bool capture_login_env() {
  CaptureTurn& turn = capture_turn();
  {
    std::unique_lock lock(turn.lock);
    if (turn.running) {
      // Another thread's capture answers for this one too.
      uint64_t awaited = turn.finished + 1;
      turn.done.wait(lock, [&] { return turn.finished >= awaited; });
      lock.unlock();
      return have_captured_vars();
    }
    if (env_is_fresh()) {
      lock.unlock();
      return have_captured_vars();
    }
    turn.running = true;
  }
  // However the shell runs end, the turn is given back and the waiters are woken.
  struct GiveBack {
    CaptureTurn& turn;
    ~GiveBack() {
      {
        std::lock_guard lock(turn.lock);
        turn.running = false;
        ++turn.finished;
      }
      turn.done.notify_all();
    }
  } give_back{turn};
  EnvMap vars = run_capture();
  // An empty result is stored too: a failed capture is not tried again for a minute.
  {
    LoginEnv& env = login_env();
    std::unique_lock write(env.lock);
    env.vars = std::move(vars);
    env.captured_at = steady_clock::now();
  }
  return have_captured_vars();
}

bool interactive_login_failed() {
  return one_step_failed.load();
}

bool env_is_fresh() {
  LoginEnv& env = login_env();
  std::shared_lock read(env.lock);
  if (!env.captured_at) return false;
  auto age = steady_clock::now() - *env.captured_at;
  return age < kFreshFor;
}

EnvMap captured_env() {
  LoginEnv& env = login_env();
  std::shared_lock read(env.lock);
  return env.vars;
}

std::string merged_path() {
  return merge_paths(captured_env());
}

std::optional<std::string> search_path(std::string_view name, std::string_view dirs) {
  for (auto dir : path_entries(dirs)) {
    std::string candidate = join_path(dir, name);
    if (is_regular_file(candidate.c_str())) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_program(std::string_view name) {
  return resolve(name, /*may_capture=*/true);
}

Command program_command(std::string_view name) {
  return compose_command(name, true);
}

void expire_login_env_for_testing() {
  LoginEnv& env = login_env();
  std::unique_lock write(env.lock);
  if (env.captured_at) env.captured_at = steady_clock::now() - kFreshFor - std::chrono::seconds(1);
}

void reset_login_env_for_testing() {
  CaptureTurn& turn = capture_turn();
  std::unique_lock capture(turn.lock);
  turn.done.wait(capture, [&] { return !turn.running; });
  LoginEnv& env = login_env();
  std::unique_lock write(env.lock);
  env.vars.clear();
  env.captured_at.reset();
  one_step_failed.store(false);
}

}  // namespace parley
