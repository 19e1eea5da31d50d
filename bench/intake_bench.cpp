// What a flooding agent does to the built parleyd, measured in one run. A fake `claude` (the
// tests' fakes/flood) answers one message with N small text lines as fast as its output takes
// them, through a session with two listeners attached: events per second from the message to
// the last event logged and delivered to both, the daemon's peak resident memory while it
// floods against its idle size, and the same events written by a plain loop of one write and
// one full sync per event on the same disk (the rate of logging them one at a time, from a
// sample of them). Then an agent that floods without end: how long a `stop` of its session
// takes to be answered and the agent to be gone; and the same for an agent that, once its input
// closes, writes its last words and leaves, with every sync of the log made 20 ms slower (the
// tests' preloaded fakes/libslow_sync.so), as on a laptop's disk, so that the intake is full
// when the stop comes. Nothing reaches an outside service.
// Usage: intake_bench [events=200000] [dir=/tmp]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
using namespace std::chrono_literals;

constexpr auto kOpen =
    R"({{"id":{},"op":"open","session":"flood","providers":["claude-code-cli"],"cwd":"/",)"
    R"("value":[{{"what":"model","value":{{"how":"model","provider":"claude-code-cli",)"
    R"("model":"m"}}}}]}})";

// A daemon on its own state directory whose login shell finds the flooding fake as claude.
struct FloodDaemon {
  pid_t pid = -1;
  std::string home;
  std::string agent_pid_file;
};

// An endless flood's agent that leaves with these words, each sync this much slower.
constexpr const char* kLastWords = "my last words";
constexpr int kSlowSyncMs = 20;

FloodDaemon start_daemon(const std::string& build, const std::string& dir, long events,
                         bool last_words = false) {
  FloodDaemon d;
  d.home = dir + "/h";
  d.agent_pid_file = dir + "/agent.pid";
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_symlink(build + "/fakes/flood", dir + "/bin/claude");
  std::string shell = dir + "/login-shell";
  {
    std::ofstream out(shell);
    out << "#!/bin/sh\nPATH=" << dir << "/bin:$PATH; export PATH\n"
        << "FAKE_FLOOD_EVENTS=" << events << "; export FAKE_FLOOD_EVENTS\n"
        << "FAKE_FLOOD_PID=" << d.agent_pid_file << "; export FAKE_FLOOD_PID\n";
    if (last_words)
      out << "FAKE_FLOOD_LAST_WORDS='" << kLastWords << "'; export FAKE_FLOOD_LAST_WORDS\n";
    out << "while [ $# -gt 0 ]; do case \"$1\" in -l|-i) shift;; *) break;; esac; "
           "done\nexec /bin/sh \"$@\"\n";
  }
  ::chmod(shell.c_str(), 0755);
  std::vector<std::string> env = {"PARLEY_HOME=" + d.home, "SHELL=" + shell, "PATH=/usr/bin:/bin",
                                  "PARLEY_REGISTRY=http://127.0.0.1:9/", "PARLEY_STDIO_LOGGED=1"};
  if (last_words) {
    std::string control = dir + "/sync";
    std::ofstream(control) << kSlowSyncMs;
    env.push_back("LD_PRELOAD=" + build + "/fakes/libslow_sync.so");
    env.push_back("PARLEY_SLOW_SYNC=" + control);
  }
  d.pid = start({build + "/parleyd"}, env);
  return d;
}

void send_line(int fd, const std::string& line) {
  if (!write_all(fd, line + "\n")) fail("the daemon hung up");
}

// Reads a connection's bytes as they come, counting the text frames, until the turn's "end"
// frame; the moment it saw it.
struct Listener {
  UniqueFd conn;
  std::atomic<long> texts{0};
  Clock::time_point ended{};
  std::thread reader;

  void start() {
    reader = std::thread([this] {
      std::string carry;
      char buf[1 << 16];
      for (;;) {
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) fail("a listener lost its connection");
        carry.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view line(carry.data() + start, nl - start);
          if (line.find(R"("stream":"event")") == std::string_view::npos) continue;
          if (line.find(R"("type":"text")") != std::string_view::npos) ++texts;
          if (line.find(R"("type":"end")") != std::string_view::npos) {
            ended = Clock::now();
            return;
          }
        }
        carry.erase(0, start);
      }
    });
  }
};

// Waits for the reply to request `id` on a connection nobody else reads.
void await_reply(int fd, int id) {
  Lines lines(UniqueFd(::dup(fd)));
  lines.until(fmt::format(R"("id":{},)", id));
}

long lines_in(const std::string& path) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Events per second of one write and one full sync each, from `sample` small lines.
double one_sync_per_event_rate(const std::string& dir, int sample) {
  UniqueFd fd(open_cloexec((dir + "/floor.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  std::string line =
      R"({"at":"2026-12-15T22:51:21.000Z","model":"m","provider":"claude-code-cli","seq":123456,)"
      R"("session":"flood","text":"t123456","turn":0,"type":"text","v":1})"
      "\n";
  auto began = Clock::now();
  for (int i = 0; i < sample; ++i) {
    if (!write_all(fd.get(), line) || !full_sync(fd.get())) fail("cannot sync in " + dir);
  }
  return sample / std::chrono::duration<double>(Clock::now() - began).count();
}

void shut_down(FloodDaemon& d, int fd) {
  send_line(fd, R"({"id":999999,"op":"shutdown"})");
  ::waitpid(d.pid, nullptr, 0);
}

void flood_through_the_daemon(const std::string& build, const std::string& dir, long events) {
  FloodDaemon d = start_daemon(build, dir + "/a", events);
  // The listeners open the session; the control connection, which reads nothing, only asks.
  Listener first, second;
  first.conn = connect_to(d.home + "/parleyd.sock");
  second.conn = connect_to(d.home + "/parleyd.sock");
  send_line(first.conn.get(), fmt::format(kOpen, 1));
  await_reply(first.conn.get(), 1);
  send_line(second.conn.get(), R"({"id":1,"op":"open","session":"flood","from":-1})");
  await_reply(second.conn.get(), 1);
  UniqueFd control = connect_to(d.home + "/parleyd.sock");
  std::this_thread::sleep_for(500ms);  // the agent is up and the daemon at rest
  long idle = proc_status(d.pid, "VmRSS");
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), proc_status(d.pid, "VmRSS"));
      std::this_thread::sleep_for(5ms);
    }
  });
  first.start();
  second.start();
  auto began = Clock::now();
  send_line(control.get(), R"({"id":2,"op":"send","session":"flood","text":"go"})");
  first.reader.join();
  second.reader.join();
  sampling = false;
  sampler.join();
  double seconds =
      std::chrono::duration<double>(std::max(first.ended, second.ended) - began).count();
  long logged = lines_in(d.home + "/sessions/flood.jsonl");
  double rate = events / seconds;
  double floor = one_sync_per_event_rate(dir, 2000);
  std::printf("flood of %ld events through the daemon, two listeners: %.2f s, %.0f events/s\n",
              events, seconds, rate);
  std::printf("  delivered %ld and %ld text frames; %ld lines logged\n", first.texts.load(),
              second.texts.load(), logged);
  std::printf(
      "  one write and one sync per event on the same disk: %.0f events/s; ratio %.1f "
      "(goal >= 10, and >= 20000 events/s)\n",
      floor, rate / floor);
  std::printf(
      "  resident memory: idle %.1f MiB, peak while flooding %.1f MiB, %.1f above idle "
      "(goal <= 64)\n",
      idle / 1024.0, peak.load() / 1024.0, (peak.load() - idle) / 1024.0);
  if (first.texts != events || second.texts != events) fail("a listener missed events");
  shut_down(d, control.get());
}

pid_t read_pid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  fail("the agent never started");
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  return !(stat >> pid_text >> name >> state) || state == "Z";
}

void stop_under_flood(const std::string& build, const std::string& dir, bool last_words) {
  FloodDaemon d = start_daemon(build, dir, 0, last_words);
  Listener listener;
  listener.conn = connect_to(d.home + "/parleyd.sock");
  send_line(listener.conn.get(), fmt::format(kOpen, 1));
  await_reply(listener.conn.get(), 1);
  UniqueFd control = connect_to(d.home + "/parleyd.sock");
  send_line(control.get(), R"({"id":2,"op":"send","session":"flood","text":"go"})");
  await_reply(control.get(), 2);
  pid_t agent = read_pid(d.agent_pid_file);
  // Read and drop the flood for two seconds.
  std::thread drain([&] {
    char buf[1 << 16];
    while (::read(listener.conn.get(), buf, sizeof buf) > 0) {
    }
  });
  std::this_thread::sleep_for(2s);
  auto began = Clock::now();
  send_line(control.get(), R"({"id":3,"op":"stop","session":"flood"})");
  await_reply(control.get(), 3);
  double answered = millis(Clock::now() - began);
  while (!gone(agent) && Clock::now() - began < 60s) std::this_thread::sleep_for(1ms);
  double ended = millis(Clock::now() - began);
  if (!last_words) {
    std::printf(
        "stop of a session whose agent floods without end: answered in %.0f ms, the agent "
        "gone in %.0f ms (goal <= 3000)\n",
        answered, ended);
  } else {
    std::ifstream log(d.home + "/sessions/flood.jsonl");
    bool logged = false;
    for (std::string line; std::getline(log, line);) {
      logged = logged || line.find(kLastWords) != std::string::npos;
    }
    std::printf(
        "the same with each sync %d ms slower, the agent leaving with its last words once its "
        "input closes: answered in %.0f ms, the agent gone in %.0f ms (goal <= 3000), its last "
        "words %s\n",
        kSlowSyncMs, answered, ended, logged ? "logged" : "NOT LOGGED");
  }
  shut_down(d, control.get());
  drain.join();  // the daemon's end ends the listener's stream
}

int run(long events, const std::string& where) {
  ::signal(SIGPIPE, SIG_IGN);
  auto self = executable_path();
  if (!self) fail("cannot find myself: " + self.error());
  std::string build = std::filesystem::path(*self).parent_path();
  if (::access((build + "/fakes/flood").c_str(), X_OK) != 0) fail("fakes/flood is not built");
  if (::access((build + "/fakes/libslow_sync.so").c_str(), R_OK) != 0) {
    fail("fakes/libslow_sync.so is not built");
  }
  std::string pattern = where + "/inbXXXXXX";
  std::string dir = ::mkdtemp(pattern.data());
  flood_through_the_daemon(build, dir, events);
  stop_under_flood(build, dir + "/b", false);
  stop_under_flood(build, dir + "/c", true);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace parley

int main(int argc, char** argv) {
  parley::bench::program_name = "intake_bench";
  long events = argc > 1 ? std::atol(argv[1]) : 200000;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  if (events < 1) {
    std::fprintf(stderr, "usage: intake_bench [events] [dir]\n");
    return 2;
  }
  return parley::run(events, dir);
}
