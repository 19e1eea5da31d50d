// What the daemon adds to a Claude Code turn, measured in one run: the same turn of the real
// `claude` (as scripts/setup installs it) against the tests' fake Messages API, once on a warm
// claude driven directly over its standard streams, once through the built parleyd from
// `send` to the turn's "end" frame, the two taking turns. Reports both medians, their ratio
// (goal <= 1.10) and the milliseconds the daemon adds, also counted in full syncs of the same
// disk. Runs itself inside a loopback-only network namespace (unshare -n) with a fresh HOME:
// nothing reaches an outside service. Usage: claude_bench [turns] [model-ms] [dir]
// (model-ms: how long the fake model takes to answer, as a real one would, default 0; dir:
// where the state directory and the HOME go, default /tmp: its disk prices the syncs).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/shared/uuid.h"

namespace parley {
namespace {

using namespace bench;

constexpr const char* kModel = "claude-fake-1";

// What the tests give claude to run as root (tests/agents/claude-as-root.env): NAME=VALUE
// lines, without the comments.
std::vector<std::string> as_root_env() {
  std::vector<std::string> env;
  std::ifstream in(PARLEY_SOURCE_DIR "/tests/agents/claude-as-root.env");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() != '#' && line.find('=') != std::string::npos) {
      env.push_back(line);
    }
  }
  if (env.empty()) fail("no environment for claude as root in tests/agents/claude-as-root.env");
  return env;
}

// The variables claude needs against the fake, and its switches for everything it would
// otherwise send elsewhere. This is the benchmark's own environment for claude, as a test's
// is, with what the tests give a claude run as root.
std::vector<std::string> claude_env(const std::string& home, const std::string& api,
                                    const std::string& bin) {
  std::vector<std::string> env = {"HOME=" + home,
                                  "PATH=" + bin + ":/usr/bin:/bin",
                                  "ANTHROPIC_BASE_URL=" + api,
                                  "ANTHROPIC_API_KEY=sk-ant-bench-dummy",
                                  "DISABLE_AUTOUPDATER=1",
                                  "DISABLE_TELEMETRY=1",
                                  "DISABLE_ERROR_REPORTING=1",
                                  "DISABLE_NON_ESSENTIAL_MODEL_CALLS=1",
                                  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
  if (::geteuid() == 0) {
    for (std::string& var : as_root_env()) env.push_back(std::move(var));
  }
  return env;
}

std::string user_line(int turn) {
  return fmt::format(
      R"({{"message":{{"content":[{{"text":"message {}","type":"text"}}],"role":"user"}},)"
      R"("type":"user"}})"
      "\n",
      turn);
}

struct Direct {
  pid_t pid = -1;
  UniqueFd in;
  std::unique_ptr<Lines> out;
};

Direct start_direct(const std::string& claude, const std::vector<std::string>& env,
                    const std::string& work) {
  Direct d;
  UniqueFd out;
  std::vector<std::string> flags = env;
  for (const char* flag : {"CLAUDE_CODE_DISABLE_AUTO_MEMORY=1", "CLAUDE_CODE_DISABLE_CLAUDE_MDS=1",
                           "CLAUDE_CODE_DISABLE_ORG_MEMORY=1"}) {
    flags.emplace_back(flag);
  }
  d.pid = start({claude, "-p", "--output-format", "stream-json", "--input-format", "stream-json",
                 "--verbose", "--replay-user-messages", "--dangerously-skip-permissions",
                 "--disable-slash-commands", "--session-id", random_uuid(), "--model", kModel},
                flags, &d.in, &out, work.c_str());
  d.out = std::make_unique<Lines>(std::move(out));
  return d;
}

double direct_turn(Direct& d, int turn) {
  auto began = Clock::now();
  if (!write_all(d.in.get(), user_line(turn))) fail("claude would not read");
  d.out->until(R"("type":"result")");
  return millis(Clock::now() - began);
}

struct Daemon {
  pid_t pid = -1;
  UniqueFd conn;
  std::unique_ptr<Lines> lines;
  void request(const std::string& line) {
    if (!write_all(conn.get(), line + "\n")) fail("the daemon hung up");
  }
};

Daemon start_daemon(const std::string& build, const std::string& dir,
                    const std::vector<std::string>& env, const std::string& work) {
  std::string home = dir + "/s";
  // The daemon gives claude the environment of the user's login shell, which reads the
  // profile in HOME.
  {
    std::ofstream profile(dir + "/home/.profile");
    for (const std::string& var : env) {
      size_t eq = var.find('=');
      profile << var.substr(0, eq) << "='" << var.substr(eq + 1) << "'; export "
              << var.substr(0, eq) << "\n";
    }
  }
  Daemon d;
  d.pid =
      start({build + "/parleyd"},
            {"PARLEY_HOME=" + home, "HOME=" + dir + "/home", "SHELL=/bin/sh", "PATH=/usr/bin:/bin",
             "PARLEY_REGISTRY=http://127.0.0.1:9/", "PARLEY_STDIO_LOGGED=1"});
  d.conn = connect_to(home + "/parleyd.sock");
  d.lines = std::make_unique<Lines>(UniqueFd(::dup(d.conn.get())));
  d.request(fmt::format(
      R"({{"id":1,"op":"open","session":"bench","providers":["claude-code-cli"],"cwd":"{}",)"
      R"("from":-1,"value":[{{"what":"model","value":{{"how":"model",)"
      R"("provider":"claude-code-cli","model":"{}"}}}}]}})",
      work, kModel));
  d.lines->until(R"("id":1,)");
  return d;
}

double daemon_turn(Daemon& d, int turn) {
  auto began = Clock::now();
  d.request(fmt::format(R"({{"id":{},"op":"send","session":"bench","text":"message {}"}})",
                        turn + 2, turn));
  d.lines->until(R"("type":"end")");
  return millis(Clock::now() - began);
}

// Drops what this process was given that would point claude, or the daemon, elsewhere: both
// get only the variables the benchmark sets.
void clear_inherited_settings() {
  std::vector<std::string> root_names;
  for (const std::string& var : as_root_env()) root_names.push_back(var.substr(0, var.find('=')));
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string_view var(*e);
    std::string name(var.substr(0, var.find('=')));
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE_") ||
        (name.starts_with("PARLEY_") && name != "PARLEY_AGENTS_DIR") ||
        std::ranges::find(root_names, name) != root_names.end()) {
      names.push_back(name);
    }
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

int run(int turns, int model_ms, const std::string& parent, char** argv) {
  enter_loopback_namespace(argv, "PARLEY_BENCH_NAMESPACE");
  clear_inherited_settings();
  ::signal(SIGPIPE, SIG_IGN);
  auto self = executable_path();
  if (!self) fail("cannot find myself: " + self.error());
  std::string build = std::filesystem::path(*self).parent_path();
  std::string bin = agents_bin();
  std::string claude = bin + "/claude";
  if (::access(claude.c_str(), X_OK) != 0) fail(claude + " is not installed: run scripts/setup");

  std::string pattern = parent + "/clbXXXXXX";
  if (!::mkdtemp(pattern.data())) fail("cannot make a directory in " + parent);
  std::string dir = pattern;
  std::string work = dir + "/work";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(dir + "/home");

  UniqueFd api_out;
  pid_t api = start({"/usr/bin/env", "python3", PARLEY_SOURCE_DIR "/tests/fake_messages_api.py",
                     "--delay-ms", std::to_string(model_ms)},
                    {}, nullptr, &api_out);
  std::string port;
  {
    char c;
    while (::read(api_out.get(), &c, 1) == 1 && c != '\n') port += c;
  }
  if (port.empty()) fail("the fake Messages API did not start");
  auto env = claude_env(dir + "/home", "http://127.0.0.1:" + port, bin);

  Direct direct = start_direct(claude, env, work);
  Daemon daemon = start_daemon(build, dir, env, work);
  std::vector<double> direct_ms, daemon_ms;
  // The first turn of each starts claude and warms up; then they take turns.
  for (int i = 0; i <= turns; ++i) {
    double a = direct_turn(direct, i);
    double b = daemon_turn(daemon, i);
    if (i == 0) continue;
    direct_ms.push_back(a);
    daemon_ms.push_back(b);
  }
  daemon.request(R"({"id":999999,"op":"shutdown"})");
  ::waitpid(daemon.pid, nullptr, 0);
  direct.in.reset();
  ::waitpid(direct.pid, nullptr, 0);
  ::kill(api, SIGTERM);
  ::waitpid(api, nullptr, 0);
  double sync = sync_ms(dir);
  std::filesystem::remove_all(dir);

  report_turns(fmt::format("claude turn ({} turns, model answers in {} ms)", turns, model_ms),
               direct_ms, daemon_ms, sync);
  return 0;
}

}  // namespace
}  // namespace parley

int main(int argc, char** argv) {
  parley::bench::program_name = "claude_bench";
  int turns = argc > 1 ? std::atoi(argv[1]) : 30;
  int model_ms = argc > 2 ? std::atoi(argv[2]) : 0;
  std::string dir = argc > 3 ? argv[3] : "/tmp";
  if (turns < 1 || model_ms < 0) {
    std::fprintf(stderr, "usage: claude_bench [turns] [model-ms] [dir]\n");
    return 2;
  }
  return parley::run(turns, model_ms, dir, argv);
}
