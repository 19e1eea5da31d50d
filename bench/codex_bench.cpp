// What the daemon adds to a Codex turn: the same turn against the same fake model API, in one
// run, once through the built parleyd (a "send" until the turn's "end" frame) and once as
// JSON-RPC written straight to a `codex app-server` of our own. Prints the median of each,
// their ratio (the bar is 1.10) and the milliseconds added.
//
// Needs the real codex (scripts/setup installs it) and runs it only inside a network namespace
// of its own with loopback alone, against tests/fake_responses.py on 127.0.0.1: the program
// starts itself again under `unshare` and there mounts a tmpfs for its files and an overlay
// with a system-wide codex config.toml that names the fake. Usage: codex_bench [turns]
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/providers/codex_app_server/appserver.h"
#include "core/shared/channel.h"
#include "core/shared/fd.h"
#include "core/shared/platform.h"
#include "core/shared/process.h"
#include "core/shared/state_dir.h"

namespace parley {
namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr const char* kInside = "PARLEY_CODEX_BENCH_INSIDE";
constexpr const char* kModel = "gpt-test";

void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// A child whose output lines arrive on a channel.
struct Streamed {
  std::shared_ptr<ProcessHandle> handle;
  Receiver<std::string> lines;
};

Streamed stream(SpawnSpec spec) {
  const std::string spec_name = spec.argv.empty() ? "" : spec.argv[0];
  auto [sender, receiver] = make_channel<std::string>();
  spec.on_stdout = [sender](std::string_view line) { sender.send(std::string(line)); };
  auto child = spawn_streaming(std::move(spec));
  if (!child) fail("cannot start " + spec_name + ": " + child.error());
  return {*child, std::move(receiver)};
}

std::string next_line(Streamed& s, std::chrono::seconds limit = 60s) {
  auto line = s.lines.recv_until(Clock::now() + limit);
  if (!line) fail("no answer in time");
  return *line;
}

void until(Streamed& s, std::string_view needle) {
  while (next_line(s).find(needle) == std::string::npos) {
  }
}

// One line-at-a-time connection to the daemon's socket.
class DaemonLink {
 public:
  explicit DaemonLink(const std::string& path) : fd_(connect_to(path)) {}

  void send(const std::string& line) {
    if (!write_all(fd_.get(), line + "\n")) fail("the daemon hung up");
  }

  void until(std::string_view needle) {
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        bool found = std::string_view(buffer_).substr(0, nl).find(needle) != std::string::npos;
        buffer_.erase(0, nl + 1);
        if (found) return;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) fail("the daemon hung up");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  std::string buffer_;
};

int run_inside(int turns) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string codex_dir = agents_bin();  // before HOME changes below
  // Everything lives on a tmpfs of its own, outside the system temporary directory (where
  // codex refuses its helpers) and on a short path (the socket's).
  const std::string root = "/mnt";
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) fail("cannot mount " + root);
  const std::string home = root + "/home";
  const std::string state = root + "/s";
  const std::string work = root + "/work";
  std::filesystem::create_directories(work);
  write_text(home + "/.codex/auth.json", R"({"OPENAI_API_KEY":"sk-parley-bench-dummy"})");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PARLEY_HOME", state.c_str(), 1);
  ::setenv("SHELL", "/bin/false", 1);  // no login shell: the PATH below is the agents'
  std::string path = codex_dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv(kInside);

  SpawnSpec model_api;
  model_api.argv = {"python3", std::string(PARLEY_SOURCE_DIR) + "/tests/fake_responses.py"};
  Streamed fake = stream(std::move(model_api));
  const std::string base_url = next_line(fake, 15s);

  write_text(root + "/etc-upper/codex/config.toml",
             fmt::format("model_provider = \"fake\"\nmodel = \"{}\"\n"
                         "check_for_update_on_startup = false\n\n"
                         "[model_providers.fake]\nname = \"fake\"\nbase_url = \"{}\"\n"
                         "wire_api = \"responses\"\nrequires_openai_auth = true\n"
                         "supports_websockets = false\n\n"
                         "[analytics]\nenabled = false\n\n[feedback]\nenabled = false\n",
                         kModel, base_url));
  std::filesystem::create_directories(root + "/etc-work");
  std::string overlay =
      fmt::format("lowerdir=/etc,upperdir={0}/etc-upper,workdir={0}/etc-work", root);
  if (::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) fail("cannot mount /etc");

  // The daemon, as built beside this program.
  auto self = executable_path();
  SpawnSpec daemon_spec;
  daemon_spec.argv = {std::filesystem::path(*self).parent_path().string() + "/parleyd"};
  daemon_spec.with_env("PARLEY_STDIO_LOGGED", "1");
  auto daemon = spawn_streaming(std::move(daemon_spec));
  if (!daemon) fail("cannot start parleyd: " + daemon.error());
  DaemonLink link(socket_path());
  link.send(fmt::format(
      R"({{"id":1,"op":"open","session":"bench","providers":["codex-app-server"],"cwd":"{}",)"
      R"("from":-1,"value":[{{"what":"model","value":{{"how":"model",)"
      R"("provider":"codex-app-server","model":"{}"}}}}]}})",
      work, kModel));
  link.until(R"("id":1,)");
  uint64_t next_id = 2;
  auto daemon_turn = [&](int i) {
    auto start = Clock::now();
    link.send(fmt::format(R"({{"id":{},"op":"send","session":"bench","text":"bench turn {}"}})",
                          next_id++, i));
    link.until(R"("type":"end")");
    return millis(Clock::now() - start);
  };

  // The same app-server command line and a jail of its own, spoken to directly.
  const std::string jail = root + "/direct-jail";
  std::filesystem::create_directories(jail);
  std::filesystem::create_symlink(home + "/.codex/auth.json", jail + "/auth.json");
  SpawnSpec direct_spec;
  direct_spec.argv = {"codex", "app-server", "--stdio"};
  for (const std::string& arg : app_server_args(false, true)) direct_spec.argv.push_back(arg);
  direct_spec.with_env("CODEX_HOME", jail);
  Streamed direct = stream(std::move(direct_spec));
  auto call = [&](uint64_t id, const std::string& method, const std::string& params) {
    direct.handle->write_line(fmt::format(
        R"({{"id":{},"jsonrpc":"2.0","method":"{}","params":{}}})", id, method, params));
  };
  call(1, "initialize", R"({"capabilities":{},"clientInfo":{"name":"bench","version":"0"}})");
  until(direct, R"("id":1,)");
  call(2, "thread/start",
       fmt::format(R"({{"approvalPolicy":"never","cwd":"{}","sandbox":"danger-full-access"}})",
                   work));
  std::string started;
  while ((started = next_line(direct)).find(R"("id":2,)") == std::string::npos) {
  }
  auto thread_at = started.find(R"("thread":{"id":")");
  if (thread_at == std::string::npos) fail("thread/start answered " + started);
  std::string thread =
      started.substr(thread_at + 16, started.find('"', thread_at + 16) - thread_at - 16);
  uint64_t direct_id = 3;
  auto direct_turn = [&](int i) {
    auto start = Clock::now();
    call(direct_id++, "turn/start",
         fmt::format(R"({{"input":[{{"text":"bench turn {}","type":"text"}}],"summary":"none",)"
                     R"("threadId":"{}"}})",
                     i, thread));
    until(direct, R"("method":"turn/completed")");
    return millis(Clock::now() - start);
  };

  for (int i = 0; i < 3; ++i) {  // warm both up: first turns load what later turns reuse
    daemon_turn(-1);
    direct_turn(-1);
  }
  std::vector<double> through_daemon;
  std::vector<double> straight;
  for (int i = 0; i < turns; ++i) {
    // Alternate which goes first, so neither always follows the other's work.
    if (i % 2 == 0) {
      through_daemon.push_back(daemon_turn(i));
      straight.push_back(direct_turn(i));
    } else {
      straight.push_back(direct_turn(i));
      through_daemon.push_back(daemon_turn(i));
    }
  }
  double daemon_ms = median(through_daemon);
  double direct_ms = median(straight);
  std::printf("codex turn, real codex against the fake model API (%d turns each):\n", turns);
  std::printf("  through the daemon (send to \"end\"): median %.1f ms\n", daemon_ms);
  std::printf("  JSON-RPC straight to an app-server:   median %.1f ms\n", direct_ms);
  std::printf("  ratio of medians %.3f (bar <= 1.10); the daemon adds %.1f ms\n",
              daemon_ms / direct_ms, daemon_ms - direct_ms);
  std::fflush(stdout);

  link.send(fmt::format(R"({{"id":{},"op":"shutdown"}})", next_id++));
  (*daemon)->terminate_process(10s);
  direct.handle->terminate_process(8s);
  fake.handle->terminate_process(2s);
  return 0;
}

}  // namespace
}  // namespace parley

int main(int argc, char** argv) {
  parley::bench::program_name = "codex_bench";
  parley::bench::enter_loopback_namespace(argv, parley::kInside,
                                          {"--mount", "--propagation", "private"});
  int turns = argc > 1 ? std::atoi(argv[1]) : 30;
  return parley::run_inside(std::max(turns, 1));
}
