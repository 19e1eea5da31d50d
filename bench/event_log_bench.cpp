// How fast the event log appends and reads back. Appends N events to a session log through
// append_event and, on the same disk with the same line sizes, runs a raw write + full-sync
// loop: one full sync per append is the floor, so the log should reach at least 0.8 of the raw
// rate. Then reads back a log of R events (100,000 by default) with read_event_log.
//
//   event_log_bench [--dir DIR] [--events N] [--read R]
//
// DIR (default: a fresh directory under the current one, so not a RAM disk) is removed after.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/chat/session_store.h"
#include "core/chat/test_session.h"
#include "core/session/event_log.h"
#include "core/session/session_paths.h"
#include "core/shared/fd.h"
#include "core/shared/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Events shaped like a session's: mostly short texts and tool steps, some long answers.
std::vector<parley::Event> sample_events(size_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<size_t> short_text(20, 300);
  std::uniform_int_distribution<size_t> long_text(1000, 6000);
  std::vector<parley::Event> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    int k = kind(rng);
    parley::Event e = parley::new_event(k < 6   ? parley::kEventText
                                        : k < 8 ? parley::kEventToolCall
                                                : parley::kEventToolResult);
    e.provider = "claude-code-cli";
    e.model = "claude-opus";
    e.text.assign(k == 9 ? long_text(rng) : short_text(rng), 'a' + static_cast<char>(i % 26));
    if (k >= 6) {
      e.tool = "Bash";
      e.id = "toolu_" + std::to_string(i);
      e.args = parley::Json{{"command", "ls -la"}, {"timeout", 120}};
    }
    e.native = parley::Json{{"session_id", "3f1c2a9e"}, {"uuid", std::to_string(i)}};
    out.push_back(std::move(e));
  }
  return out;
}

struct Args {
  std::string dir;
  size_t events = 2000;
  size_t read = 100000;
};

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") {
      args.dir = argv[i + 1];
    } else if (flag == "--events") {
      args.events = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--read") {
      args.read = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: event_log_bench [--dir DIR] [--events N] [--read R]\n");
      std::exit(2);
    }
  }
  if (args.dir.empty()) {
    args.dir = (fs::current_path() / ("event-log-bench." + std::to_string(::getpid()))).string();
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse_args(argc, argv);
  fs::create_directories(args.dir);
  ::setenv("PARLEY_HOME", args.dir.c_str(), 1);

  std::vector<parley::Event> events = sample_events(args.events);
  std::vector<std::string> lines;
  for (const auto& e : events) {
    parley::Event logged = e;
    logged.session = "bench";
    logged.seq = static_cast<int64_t>(lines.size());
    lines.push_back(parley::event_log_line(logged) + "\n");
  }

  // Alternate the two loops in blocks, so that both meet the same disk conditions.
  std::string raw_path = (fs::path(args.dir) / "raw.jsonl").string();
  parley::UniqueFd raw(parley::open_cloexec(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  parley::SessionState state = parley::bare_session_state("bench");
  double raw_seconds = 0;
  double log_seconds = 0;
  constexpr size_t kBlock = 100;
  for (size_t start = 0; start < events.size(); start += kBlock) {
    size_t end = std::min(start + kBlock, events.size());
    auto t = Clock::now();
    for (size_t i = start; i < end; ++i) {
      if (!parley::write_all(raw.get(), lines[i]) || !parley::full_sync(raw.get())) {
        std::fprintf(stderr, "raw write failed\n");
        return 1;
      }
    }
    raw_seconds += seconds_since(t);
    t = Clock::now();
    for (size_t i = start; i < end; ++i) {
      if (!parley::append_event(state, events[i])) {
        std::fprintf(stderr, "append failed: %s\n", state.outbox.back().event.error.c_str());
        return 1;
      }
      state.outbox.clear();
    }
    log_seconds += seconds_since(t);
  }
  double raw_rate = static_cast<double>(events.size()) / raw_seconds;
  double log_rate = static_cast<double>(events.size()) / log_seconds;
  std::printf("appends:   %zu events, average line %zu bytes\n", events.size(), [&] {
    size_t total = 0;
    for (const auto& l : lines) total += l.size();
    return total / std::max<size_t>(lines.size(), 1);
  }());
  std::printf("  raw write+sync  %10.0f /s\n", raw_rate);
  std::printf("  append_event    %10.0f /s   (%.2f of raw; goal >= 0.80)\n", log_rate,
              log_rate / raw_rate);

  // Read-back: a log of `read` events, written without syncs.
  {
    std::string path = *parley::session_log_path("readback");
    parley::UniqueFd out(parley::open_cloexec(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::string buffer;
    for (size_t i = 0; i < args.read; ++i) {
      parley::Event e = events[i % events.size()];
      e.session = "readback";
      e.seq = static_cast<int64_t>(i);
      parley::append_event_log_line(buffer, e);
      buffer += '\n';
      if (buffer.size() > (1 << 20)) {
        (void)parley::write_all(out.get(), buffer);
        buffer.clear();
      }
    }
    (void)parley::write_all(out.get(), buffer);
  }
  auto t = Clock::now();
  parley::EventLog log = parley::read_event_log("readback");
  double read_seconds = seconds_since(t);
  if (log.corrupt || log.events.size() != args.read) {
    std::fprintf(stderr, "read-back failed: %s\n", log.corrupt.value_or("wrong count").c_str());
    return 1;
  }
  std::printf("read-back: %zu events (%.1f MB) in %.3f s   (goal: well under 1 s)\n", args.read,
              static_cast<double>(fs::file_size(log.path)) / 1e6, read_seconds);

  if (!std::getenv("EVENT_LOG_BENCH_KEEP")) fs::remove_all(args.dir);
  return 0;
}
