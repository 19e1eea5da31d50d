// The event log under crashes and concurrent readers: a child process appends in a loop and is
// killed with SIGKILL at random moments; after every kill the log must read back healthy and
// gap-free, holding every event whose append had returned, and the next append must repair
// whatever tail the kill left.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/session/event_log.h"
#include "core/shared/fd.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

// The child: appends events of varied sizes and reports each stored seq on `report` once
// append_to_log has returned. A kill mostly lands in the sync, which leaves whole lines; so that
// torn tails are met for sure, a child given `tear_after` >= 0 writes that many events, then
// the first part of the next line the way an interrupted write leaves it, and waits to die.
[[noreturn]] void append_until_killed(int report, unsigned seed, int tear_after) {
  EventLog log = read_event_log("crash");
  if (log.corrupt) ::_exit(3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> size(1, 30000);
  for (int written = 0;; ++written) {
    Event e = new_event("text");
    e.text.assign(size(rng), 'x');
    if (written == tear_after) {
      std::string line = event_log_line(e);
      auto out = open_jsonl_append(log.path);
      if (!out || ::write(out->fd.get(), line.data(), line.size() / 2) < 0) ::_exit(6);
      ::pause();
    }
    auto stored = append_to_log(log, std::move(e));
    if (!stored) ::_exit(4);
    int64_t seq = stored->seq;
    if (::write(report, &seq, sizeof seq) != sizeof seq) ::_exit(5);
  }
}

TEST(EventLogCrash, KilledWritersLeaveAHealthyGapFreeLog) {
  TempHome home;
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_ms(1, 60);
  std::uniform_int_distribution<int> tear_after(-6, 5);  // negative: no deliberate tear
  int64_t logged = 0;
  int torn = 0;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reader(fds[0]);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) append_until_killed(fds[1], seed + round, tear_after(rng));
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    int64_t acknowledged = -1;
    for (int64_t seq; ::read(reader.get(), &seq, sizeof seq) == sizeof seq;) acknowledged = seq;

    std::error_code missing;
    auto size = std::filesystem::file_size(home.sessions() / "crash.jsonl", missing);
    EventLog log = read_event_log("crash");
    ASSERT_FALSE(log.corrupt) << *log.corrupt;
    auto count = static_cast<int64_t>(log.events.size());
    EXPECT_GE(count - 1, acknowledged) << "an acknowledged append is missing";
    EXPECT_GE(count, logged) << "events were lost";
    logged = count;
    std::string path = (home.sessions() / "crash.jsonl").string();
    if (!missing && size > 0) {
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      char last = '\n';
      ASSERT_EQ(::pread(fd.get(), &last, 1, static_cast<off_t>(size - 1)), 1);
      if (last != '\n') ++torn;
    }
  }
  std::cout << "[ info ] " << logged << " events over " << kRounds << " kills, " << torn
            << " torn tails\n";

  EventLog appended = read_event_log("crash");
  auto end = append_to_log(appended, new_event(kEventEnd));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->seq, logged);
  EventLog log = read_event_log("crash");
  ASSERT_FALSE(log.corrupt) << *log.corrupt;
  EXPECT_EQ(static_cast<int64_t>(log.events.size()), logged + 1);
  EXPECT_EQ(log.events.back().type, "end");
}

TEST(EventLogCrash, ReadersSeeAPrefixWhileTheSessionAppends) {
  TempHome home;
  EventLog appended = read_event_log("s1");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string problem;
  std::thread reader([&] {
    size_t seen = 0;
    while (!done.load()) {
      EventLog log = read_event_log("s1");
      if (log.corrupt || log.events.size() < seen) {
        problem = log.corrupt.value_or("the log shrank");
        return;
      }
      seen = log.events.size();
      ++reads;
    }
  });
  for (int i = 0; i < 150; ++i) {
    Event e = new_event("text");
    e.text.assign(static_cast<size_t>(1 + i * 97 % 9000), 'y');
    ASSERT_TRUE(append_to_log(appended, std::move(e)));
  }
  done = true;
  reader.join();
  EXPECT_EQ(problem, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read_event_log("s1").events.size(), 150u);
}

}  // namespace
}  // namespace parley
