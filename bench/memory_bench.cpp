// Resident memory of the built parleyd across a busy stretch and the idle reaper: at start
// (idle, warmed up), at its peak while S sessions each take T turns on a test provider, and
// after the reaper has let every session go. The bar: after the reaper, at most twice the
// start plus 16 MiB. Threads and descriptors are shown next to it.
//
// Runs the parleyd beside this program (or the one PARLEYD names) on a fresh state directory
// under /tmp with PARLEY_IDLE_SECS=1; the reaper wakes every 30 s, so a run ends about half a
// minute after its last turn. Usage: memory_bench [sessions=200] [turns=50] [clients=20]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/shared/fd.h"
#include "core/shared/json.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"

extern char** environ;

namespace parley {
namespace {

using namespace std::chrono_literals;
using bench::proc_status;

long open_descriptors(pid_t pid) {
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

struct Sample {
  long rss_kib;
  long threads;
  long descriptors;
};

Sample sample(pid_t pid) {
  return {proc_status(pid, "VmRSS"), proc_status(pid, "Threads"), open_descriptors(pid)};
}

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "memory_bench: %s\n", why.c_str());
  std::exit(1);
}

// A blocking JSON-lines connection to the daemon.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fd_.reset();
    }
  }
  bool connected() const { return fd_.valid(); }

  // Sends the request with the next id and gives its reply; frames read meanwhile go to
  // `on_frame`.
  template <class OnFrame>
  Json request(Json request, OnFrame&& on_frame) {
    int64_t id = next_id_++;
    request["id"] = id;
    if (!write_all(fd_.get(), dump_json(request) + "\n")) give_up("the daemon hung up");
    for (;;) {
      Json line = read_line();
      if (line.contains("stream")) {
        on_frame(line);
      } else if (line.value("id", int64_t{-1}) == id) {
        return line;
      }
    }
  }
  Json request(Json request) {
    return this->request(std::move(request), [](const Json&) {});
  }

  Json read_line() {
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        auto parsed = parse_json(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!parsed) give_up("the daemon sent a line that is not JSON");
        return std::move(*parsed);
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) give_up("the daemon hung up");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  std::string buffer_;
  int64_t next_id_ = 1;
};

bool ok(const Json& reply) {
  return reply.value("ok", false);
}

// Opens each of the client's sessions on its own test provider (which answers the session it
// started last) and sends it `turns` messages, one turn at a time; the sessions stay attached
// until the connection closes.
void drive_sessions(Connection& connection, const std::string& provider,
                    const std::vector<std::string>& sessions, int turns) {
  for (const std::string& session : sessions) {
    Json opened = connection.request(
        {{"op", "open"}, {"session", session}, {"providers", {provider}}, {"cwd", "/"}});
    if (!ok(opened)) give_up("open failed: " + dump_json(opened));
    for (int turn = 0; turn < turns; ++turn) {
      std::string text = fmt::format("message {} of {}: {:x<160}", turn, session, "");
      bool ended = false;
      auto see = [&](const Json& frame) {
        ended = ended || (frame.value("session", "") == session && frame.contains("event") &&
                          frame["event"].value("type", "") == "end");
      };
      Json sent = connection.request({{"op", "send"}, {"session", session}, {"text", text}}, see);
      if (!ok(sent)) give_up("send failed: " + dump_json(sent));
      while (!ended) {
        Json line = connection.read_line();
        if (line.contains("stream")) see(line);
      }
    }
  }
}

pid_t start_daemon(const std::string& program, const std::string& home) {
  ::setenv("PARLEY_HOME", home.c_str(), 1);
  ::setenv("PARLEY_IDLE_SECS", "1", 1);
  ::setenv("SHELL", "/bin/sh", 1);  // a login environment captured in milliseconds
  ::unsetenv("PARLEY_STDIO_LOGGED");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) give_up("cannot start " + program);
  return pid;
}

int run(int session_count, int turns, int clients) {
  std::string program;
  if (const char* set = std::getenv("PARLEYD")) {
    program = set;
  } else if (auto self = executable_path()) {
    program = join_path(parent_path(*self), "parleyd");
  } else {
    give_up("cannot find parleyd: set PARLEYD");
  }
  char pattern[] = "/tmp/pmbenchXXXXXX";
  std::string home = ::mkdtemp(pattern);
  std::signal(SIGPIPE, SIG_IGN);
  pid_t daemon = start_daemon(program, home);
  std::string socket = join_path(home, "parleyd.sock");

  auto connect = [&] {
    for (int tries = 0; tries < 1500; ++tries) {
      auto connection = std::make_unique<Connection>(socket);
      if (connection->connected()) return connection;
      std::this_thread::sleep_for(10ms);
    }
    give_up("parleyd did not listen on " + socket);
  };
  auto control = connect();
  if (!ok(control->request({{"op", "ping"}}))) give_up("ping failed");
  std::this_thread::sleep_for(2s);  // the warm-up: login environment and provider probe
  Sample start = sample(daemon);
  Json providers = Json::array();
  for (int c = 0; c < clients; ++c) providers.push_back(fmt::format("bench{}", c));
  if (!ok(control->request({{"op", "test"}, {"providers", providers}}))) give_up("test failed");

  std::atomic<bool> busy{true};
  std::atomic<long> peak{start.rss_kib};
  std::thread watcher([&] {
    while (busy) {
      long now = proc_status(daemon, "VmRSS");
      for (long seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::thread> drivers;
  for (int c = 0; c < clients; ++c) {
    std::vector<std::string> mine;
    for (int s = c; s < session_count; s += clients) mine.push_back(fmt::format("m{}", s));
    connections.push_back(connect());
    drivers.emplace_back(drive_sessions, std::ref(*connections.back()),
                         providers[c].get<std::string>(), mine, turns);
  }
  for (auto& driver : drivers) driver.join();
  double busy_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  Sample loaded = sample(daemon);
  busy = false;
  watcher.join();

  connections.clear();  // every listener leaves: the sessions go cold
  auto let_go = std::chrono::steady_clock::now();
  for (;;) {
    Json listed = control->request({{"op", "sessions"}});
    if (listed["result"]["sessions"].empty()) break;
    if (std::chrono::steady_clock::now() - let_go > 120s) give_up("the reaper let nothing go");
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1s);
  Sample after = sample(daemon);

  long bar = 2 * start.rss_kib + 16 * 1024;
  std::printf("%d sessions x %d turns over %d connections in %.1f s\n", session_count, turns,
              clients, busy_seconds);
  std::printf("resident memory: %ld KiB at start, %ld KiB at peak, %ld KiB after the reaper\n",
              start.rss_kib, peak.load(), after.rss_kib);
  std::printf("  bar after the reaper: %ld KiB (2 x start + 16 MiB): %s\n", bar,
              after.rss_kib <= bar ? "met" : "MISSED");
  std::printf("threads: %ld at start, %ld loaded, %ld after; descriptors: %ld, %ld, %ld\n",
              start.threads, loaded.threads, after.threads, start.descriptors, loaded.descriptors,
              after.descriptors);
  std::fflush(stdout);

  control->request({{"op", "shutdown"}});
  int status;
  ::waitpid(daemon, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return after.rss_kib <= bar ? 0 : 1;
}

}  // namespace
}  // namespace parley

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
  int turns = argc > 2 ? std::atoi(argv[2]) : 50;
  int clients = argc > 3 ? std::atoi(argv[3]) : 20;
  if (sessions < 1 || turns < 0 || clients < 1) {
    std::fprintf(stderr, "usage: memory_bench [sessions=200] [turns=50] [clients=20]\n");
    return 2;
  }
  return parley::run(sessions, turns, std::min(clients, sessions));
}
