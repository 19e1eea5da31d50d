// What the daemon adds to an Antigravity turn, measured in one run: the same turn of the fake
// `agy` (built into <build>/fakes, thinking a fixed time per turn as a model would), once
// driven directly over its standard streams, once through the built parleyd from `send` to
// the turn's "end" frame. Reports both medians, their ratio (goal <= 1.10) and the
// milliseconds the daemon adds, also counted in full syncs of the same disk (the daemon makes
// the message and the turn's events durable on the way). The daemon runs on a temporary state
// directory with a login shell that finds only the fake; nothing reaches an outside service. Usage:
// agy_bench [turns] [think-ms]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/shared/fd.h"
#include "core/shared/platform.h"

namespace parley {
namespace {

using namespace bench;

std::string user_line(int turn) {
  return fmt::format(R"({{"event":"user","message":{{"content":"message {}","role":"user"}}}})"
                     "\n",
                     turn);
}

std::vector<double> direct_turns(const std::string& agy, const std::string& think, int turns) {
  UniqueFd in, out;
  pid_t pid = start({agy, "--output-format", "stream-json", "--input-format", "stream-json",
                     "--disable-slash-commands", "--print-timeout", "24h",
                     "--dangerously-skip-permissions", "--print", ""},
                    {"FAKE_AGY_SCENARIO=" + think}, &in, &out);
  Lines lines(std::move(out));
  lines.until(R"("event":"init")");
  std::vector<double> samples;
  for (int i = 0; i <= turns; ++i) {
    auto began = Clock::now();
    if (!write_all(in.get(), user_line(i))) fail("agy would not read");
    lines.until(R"("event":"result")");
    if (i > 0) samples.push_back(millis(Clock::now() - began));  // the first one warms up
  }
  in.reset();
  ::waitpid(pid, nullptr, 0);
  return samples;
}

std::vector<double> daemon_turns(const std::string& build, const std::string& dir,
                                 const std::string& think, int turns) {
  std::string home = dir + "/h";
  std::string shell = dir + "/login-shell";
  std::ofstream(shell) << "#!/bin/sh\nPATH=" << dir << "/bin:$PATH; export PATH\n"
                       << "while [ $# -gt 0 ]; do case \"$1\" in -l|-i) shift;; *) break;; esac; "
                          "done\nexec /bin/sh \"$@\"\n";
  ::chmod(shell.c_str(), 0755);
  pid_t daemon =
      start({build + "/parleyd"}, {"PARLEY_HOME=" + home, "SHELL=" + shell, "PATH=/usr/bin:/bin",
                                   "FAKE_AGY_SCENARIO=" + think,
                                   "PARLEY_REGISTRY=http://127.0.0.1:9/", "PARLEY_STDIO_LOGGED=1"});
  UniqueFd conn = connect_to(home + "/parleyd.sock");
  Lines lines(UniqueFd(::dup(conn.get())));
  auto request = [&](const std::string& line) {
    if (!write_all(conn.get(), line + "\n")) fail("the daemon hung up");
  };
  request(R"({"id":1,"op":"open","session":"bench","providers":["antigravity-cli"],"cwd":"/",)"
          R"("from":-1,"value":[{"what":"model","value":{"how":"model",)"
          R"("provider":"antigravity-cli","model":"g3"}}]})");
  lines.until(R"("id":1,)");
  std::vector<double> samples;
  for (int i = 0; i <= turns; ++i) {
    auto began = Clock::now();
    request(
        fmt::format(R"({{"id":{},"op":"send","session":"bench","text":"message {}"}})", i + 2, i));
    lines.until(R"("type":"end")");
    // The first one starts agy and warms up.
    if (i > 0) samples.push_back(millis(Clock::now() - began));
  }
  request(R"({"id":999999,"op":"shutdown"})");
  ::waitpid(daemon, nullptr, 0);
  return samples;
}

int run(int turns, int think_ms) {
  ::signal(SIGPIPE, SIG_IGN);
  auto self = executable_path();
  if (!self) fail("cannot find myself: " + self.error());
  std::string build = std::filesystem::path(*self).parent_path();
  std::string agy = build + "/fakes/agy";
  if (::access(agy.c_str(), X_OK) != 0) fail(agy + " is not built");
  char pattern[] = "/tmp/agbXXXXXX";
  std::string dir = ::mkdtemp(pattern);
  std::filesystem::create_directory(dir + "/bin");
  std::filesystem::create_symlink(agy, dir + "/bin/agy");
  std::string think = fmt::format("think-ms={}", think_ms);

  std::vector<double> direct = direct_turns(agy, think, turns);
  std::vector<double> daemon = daemon_turns(build, dir, think, turns);
  double sync = sync_ms(dir);
  std::filesystem::remove_all(dir);

  report_turns(fmt::format("agy turn ({} turns, {} ms think)", turns, think_ms), direct, daemon,
               sync);
  return 0;
}

}  // namespace
}  // namespace parley

int main(int argc, char** argv) {
  parley::bench::program_name = "agy_bench";
  int turns = argc > 1 ? std::atoi(argv[1]) : 30;
  int think = argc > 2 ? std::atoi(argv[2]) : 100;
  if (turns < 1 || think < 0) {
    std::fprintf(stderr, "usage: agy_bench [turns] [think-ms]\n");
    return 2;
  }
  return parley::run(turns, think);
}
