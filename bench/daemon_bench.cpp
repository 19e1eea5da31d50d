// Speed and size of the daemon service, measured in one run against a temporary state
// directory (PARLEY_HOME, or a fresh directory under /tmp):
//   - one message through the daemon to its provider's "end" frame (median and p99 over the
//     turns), next to the floor of the full syncs a turn must make, and next to the same
//     writes priced as made (a metadata replacement measured as one replacement);
//   - the ping round trip over one connection, next to a bare Unix-socket echo round trip;
//   - resident memory with no session and with many open idle sessions.
// The daemon runs in-process (registry, connections and session threads as in parleyd) on a
// real Unix socket; its provider is an echo runner that answers at once, so the numbers are
// the daemon's own. Usage: daemon_bench [turns] [sessions]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/chat/engine_knobs.h"
#include "core/shared/fd.h"
#include "core/shared/file_io.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"
#include "daemon/connection.h"
#include "daemon/live_sessions.h"

#include <sys/syscall.h>

#include <atomic>

// Every full sync the daemon's code makes goes through fsync on Linux: counted here, so that
// the floor of a turn is what the code really syncs.
static std::atomic<uint64_t> g_syncs{0};
extern "C" int fsync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
// Every durable file replacement renames its new file into place: counted the same way.
static std::atomic<uint64_t> g_renames{0};
extern "C" int rename(const char* from, const char* to) noexcept {
  g_renames.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

namespace parley {
namespace {

using Clock = std::chrono::steady_clock;

// Answers every message at once with "thinking", the echoed text and "end".
class EchoRunner final : public ProviderRunner {
 public:
  explicit EchoRunner(EventSink sink) : sink_(std::move(sink)) {}
  std::string name() const override { return "bench"; }
  std::string native_id() const override { return "bench-native"; }
  std::expected<void, std::string> open(const std::string&, std::vector<Event>) override {
    up_ = true;
    return {};
  }
  bool native_launch() const override { return true; }
  std::expected<SendOutcome, std::string> send(const std::string& text) override {
    sink_(new_event(kEventThinking));
    Event reply = new_event(kEventText);
    reply.text = "echo: " + text;
    sink_(std::move(reply));
    sink_(set_extra_text(new_event(kEventEnd), "stop", "complete"));
    return SendOutcome::SameTurn;
  }
  bool retune(const std::string&, const std::string&) override { return true; }
  bool inject(std::vector<Event>) override { return true; }
  void interrupt() override {}
  void close() override { up_ = false; }
  bool up() const override { return up_; }
  bool still_up() const override { return up_; }

 private:
  EventSink sink_;
  bool up_ = false;
};

UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
    std::exit(1);
  }
  return fd;
}

UniqueFd listen_on(const std::string& path) {
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    std::fprintf(stderr, "cannot listen on %s\n", path.c_str());
    std::exit(1);
  }
  return fd;
}

// Line-at-a-time client over one socket.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  void send(const std::string& line) { (void)write_all(fd_, line + "\n"); }
  std::string next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "the daemon hung up\n");
        std::exit(1);
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads until a line containing `needle`.
  void until(std::string_view needle) {
    while (next().find(needle) == std::string::npos) {
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

struct Stats {
  double median_us;
  double p99_us;
};

Stats stats_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99)};
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One write of a small record and a full sync, as an event-log append makes.
double sync_cost_us(const std::string& dir, int rounds) {
  std::string path = join_path(dir, "sync-probe");
  UniqueFd fd(open_cloexec(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  std::vector<double> samples;
  std::string record(200, 'x');
  record.push_back('\n');
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    (void)write_all(fd.get(), record);
    (void)full_sync(fd.get());
    samples.push_back(micros(Clock::now() - start));
  }
  ::unlink(path.c_str());
  return stats_of(samples).median_us;
}

// One durable replacement of a small file, as a metadata write makes: a new file written and
// synced, renamed over the old one, the directory synced.
double replace_cost_us(const std::string& dir, int rounds) {
  std::string path = join_path(dir, "replace-probe");
  std::string temp = join_path(dir, ".replace-probe.tmp");
  std::string record(600, 'x');
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    (void)replace_file_durably(dir, temp, path, record);
    samples.push_back(micros(Clock::now() - start));
  }
  ::unlink(path.c_str());
  return stats_of(samples).median_us;
}

std::string open_line(int id, const std::string& session) {
  return fmt::format(
      R"({{"id":{},"op":"open","session":"{}","providers":["bench"],"from":-1,)"
      R"("value":[{{"what":"model","value":{{"how":"model","provider":"bench","model":"m"}}}}]}})",
      id, session);
}

int run(int turns, int sessions) {
  std::string home;
  bool made_home = false;
  if (const char* set = std::getenv("PARLEY_HOME"); set && *set) {
    home = set;
  } else {
    char pattern[] = "/tmp/pdbenchXXXXXX";
    home = ::mkdtemp(pattern);
    ::setenv("PARLEY_HOME", home.c_str(), 1);
    made_home = true;
  }
  (void)create_dir_durable(home);
  std::signal(SIGPIPE, SIG_IGN);

  EngineKnobs knobs;
  knobs.extra_runners = [](const std::string&, const std::string& name, const RunnerOptions&,
                           EventSink sink) -> std::unique_ptr<ProviderRunner> {
    if (name != "bench") return nullptr;
    return std::make_unique<EchoRunner>(std::move(sink));
  };
  auto registry = std::make_shared<Registry>("bench", std::move(knobs));
  auto limiter = std::make_shared<RequestLimiter>();
  std::string sock = socket_path();
  UniqueFd listener = listen_on(sock);
  std::thread([&registry, &limiter, fd = listener.get()] {
    for (uint64_t id = 1;; ++id) {
      int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) return;
      auto socket = connection_socket(UniqueFd(accepted));
      if (socket) std::thread(serve_connection, registry, limiter, id, std::move(*socket)).detach();
    }
  }).detach();

  long rss_start = resident_kib();

  // The turn round trip.
  UniqueFd conn = connect_to(sock);
  Lines client(conn.get());
  client.send(open_line(1, "turns"));
  client.until(R"("id":1,)");
  std::vector<double> turn_us;
  uint64_t syncs_before = g_syncs.load();
  uint64_t renames_before = g_renames.load();
  for (int i = 0; i < turns; ++i) {
    auto start = Clock::now();
    client.send(fmt::format(R"({{"id":{},"op":"send","session":"turns","text":"m{}"}})", i + 2, i));
    client.until(R"("type":"end")");
    turn_us.push_back(micros(Clock::now() - start));
  }
  Stats turn = stats_of(turn_us);
  double syncs = static_cast<double>(g_syncs.load() - syncs_before) / turns;
  double sync_us = sync_cost_us(join_path(home, "sessions"), 200);
  double floor_us = syncs * sync_us;
  // The same writes priced as they are made: each replacement's two syncs as one measured
  // replacement, the other syncs as appends.
  double replaces = static_cast<double>(g_renames.load() - renames_before) / turns;
  double replace_us = replace_cost_us(join_path(home, "sessions"), 200);
  double write_floor_us = (syncs - 2 * replaces) * sync_us + replaces * replace_us;

  // Ping, and a bare echo over the same kind of socket.
  std::vector<double> ping_us;
  for (int i = 0; i < 2000; ++i) {
    auto start = Clock::now();
    client.send(fmt::format(R"({{"id":{},"op":"ping"}})", 100000 + i));
    client.next();
    ping_us.push_back(micros(Clock::now() - start));
  }
  std::string echo_path = join_path(home, "echo.sock");
  UniqueFd echo_listener = listen_on(echo_path);
  std::thread echo([fd = echo_listener.get()] {
    UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
      if (n <= 0 || !write_all(peer.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
        return;
      }
    }
  });
  UniqueFd echo_conn = connect_to(echo_path);
  Lines echo_client(echo_conn.get());
  std::vector<double> echo_us;
  for (int i = 0; i < 2000; ++i) {
    auto start = Clock::now();
    echo_client.send(R"({"id":1,"op":"ping"})");
    echo_client.next();
    echo_us.push_back(micros(Clock::now() - start));
  }
  echo_conn.reset();
  echo.join();

  // Memory: many sessions opened on one connection, then detached: idle and open.
  long rss_before = resident_kib();
  for (int i = 0; i < sessions; ++i) {
    client.send(open_line(200000 + i, fmt::format("idle{}", i)));
    client.until(fmt::format(R"("id":{},)", 200000 + i));
    client.send(fmt::format(R"({{"id":{},"op":"detach","session":"idle{}"}})", 300000 + i, i));
    client.until(fmt::format(R"("id":{},)", 300000 + i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss_after = resident_kib();

  Stats ping = stats_of(ping_us);
  Stats bare = stats_of(echo_us);
  double per_session = static_cast<double>(rss_after - rss_before) / sessions;
  std::printf("turn round trip (%d turns): median %.0f us, p99 %.0f us\n", turns, turn.median_us,
              turn.p99_us);
  std::printf(
      "  sync floor: %.1f full syncs x %.0f us = %.0f us; median/floor = %.2f (goal <= 1.5)\n",
      syncs, sync_us, floor_us, turn.median_us / floor_us);
  std::printf(
      "  write floor: %.1f of those syncs in %.1f file replacements x %.0f us, the rest as "
      "appends = %.0f us; median/write floor = %.2f\n",
      2 * replaces, replaces, replace_us, write_floor_us, turn.median_us / write_floor_us);
  std::printf("ping round trip: median %.1f us, p99 %.1f us\n", ping.median_us, ping.p99_us);
  std::printf("  bare echo: median %.1f us; ping/echo = %.2f (goal <= 5)\n", bare.median_us,
              ping.median_us / bare.median_us);
  std::printf(
      "resident memory: %ld KiB at start, %ld KiB idle, %ld KiB with %d open idle "
      "sessions: %.1f KiB per session (goal < 64)\n",
      rss_start, rss_before, rss_after, sessions, per_session);
  std::fflush(stdout);
  shutdown_registry(*registry);
  std::error_code ignored;
  if (made_home) std::filesystem::remove_all(home, ignored);
  std::_Exit(0);
}

}  // namespace
}  // namespace parley

int main(int argc, char** argv) {
  int turns = argc > 1 ? std::atoi(argv[1]) : 1000;
  int sessions = argc > 2 ? std::atoi(argv[2]) : 1000;
  return parley::run(turns, sessions);
}
