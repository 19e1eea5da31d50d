/*
 * Unit tests for the session event log, each run in a fresh temporary home on the log of session
 * s1. Hand-written fixture files are read back to check validation and the exact corrupt texts.
 * Appends then check that the file is created, that a torn tail is repaired, that a corrupt log
 * refuses appends, that the appender closes after a failed write, that readers stop at the durable
 * mark, and that a failed group commit is rolled back. The helpers give every line a fixed
 * timestamp so expected file contents compare byte for byte.
 */
#include "core/session/event_log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/shared/test_home.h"

namespace parley {
namespace {

namespace fs = std::filesystem;

// Builds one event's log line with a fixed time, so equal arguments give equal text; the fixtures
// show that a line with an empty session reads as healthy under s1.
std::string line_of(int64_t seq, const std::string& session = "",
                    const std::string& type = "text") {
  Event e = new_event(type);
  e.at = "2026-01-31T12:00:00.000Z";
  e.seq = seq;
  e.session = session;
  return event_log_line(e);
}

// A healthy log text of `count` events with seqs 0 to count-1, each ending in a line feed; for
// example, lines(3) holds seqs 0, 1 and 2.
std::string lines(int64_t count, const std::string& session = "") {
  std::string out;
  for (int64_t i = 0; i < count; ++i) out += line_of(i, session) + "\n";
  return out;
}

// Replaces the whole file and creates its directories; binary mode keeps the "\r\n" fixture's
// bytes as written.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Only the permission bits; the stat result is not checked, so a missing path reads as 0 from the
// zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class EventLogTest : public ::testing::Test {
 protected:
  fs::path log_path(const std::string& id = "s1") const {
    return home_.sessions() / (id + ".jsonl");
  }
  TempHome home_;
};

TEST_F(EventLogTest, ReadsAndValidatesFixtures) {
  // Three hundred unclosed brackets followed by a line feed: a complete line that must be reported
  // as malformed, not taken for a torn tail.
  std::string deep(300, '[');
  struct Case {
    std::string content;
    size_t events;
    std::string corrupt;  // a prefix of the corrupt text; empty: healthy
  } cases[] = {
      {"", 0, ""},
      {lines(3), 3, ""},
      {lines(2) + R"({"type":"te)", 2, ""},  // torn tail
      {lines(2) + line_of(2), 3, ""},        // complete last line without its line feed
      {line_of(0) + "\r\n" + line_of(1) + "\r\n", 2, ""},
      {lines(1, "s1") + line_of(1) + "\n", 2, ""},
      {lines(1) + "\n" + line_of(1) + "\n", 1, "malformed JSON on complete line 2: "},
      {lines(2) + "\n", 2, "malformed JSON on complete line 3: "},
      {lines(1) + "{\"type\":\n" + line_of(1) + "\n", 1, "malformed JSON on complete line 2: "},
      {lines(1) + line_of(1) + " x\n", 1, "malformed JSON on complete line 2: "},
      {lines(1) + deep + "\n", 1, "malformed JSON on complete line 2: "},
      {line_of(1) + "\n", 0, "invalid event sequence 1 on line 1; expected 0"},
      {lines(5) + line_of(4) + "\n", 5, "invalid event sequence 4 on line 6; expected 5"},
      {lines(1) + line_of(-1) + "\n", 1, "invalid event sequence -1 on line 2; expected 1"},
      {R"({"type":"x","v":2,"seq":0})"
       "\n",
       0, "unsupported event schema 2 on line 1; expected 1"},
      {R"({"type":"","seq":0})"
       "\n",
       0, "invalid event on line 1: type cannot be empty"},
      {R"({"text":"x","seq":0})"
       "\n",
       0, "invalid event on line 1: missing field `type`"},
      {R"([1,"x","s1","p"])"
       "\n",
       0, "invalid event sequence -1 on line 1; expected 0"},
      {lines(1) + line_of(1, "other") + "\n", 1,
       "event on line 2 belongs to session other, not s1"},
      // The first problem wins: a bad sequence before a malformed line.
      {line_of(3) + "\nnot json\n", 0, "invalid event sequence 3 on line 1; expected 0"},
  };
  // Every case rewrites the same file and reads it fresh, so nothing carries over between cases
  // except the file itself.
  for (const auto& c : cases) {
    write_file(log_path(), c.content);
    EventLog log = read_event_log("s1");
    EXPECT_EQ(log.events.size(), c.events) << c.content;
    // Index equals seq even for a corrupt log, which keeps only the valid events before its
    // problem line.
    for (size_t i = 0; i < log.events.size(); ++i) EXPECT_EQ(log.events[i].seq, int64_t(i));
    if (c.corrupt.empty()) {
      EXPECT_FALSE(log.corrupt) << c.content << "\n" << *log.corrupt;
    } else {
      ASSERT_TRUE(log.corrupt) << c.content;
      EXPECT_TRUE(log.corrupt->starts_with(c.corrupt)) << *log.corrupt;
    }
    EXPECT_EQ(log.path, log_path().string());
    EXPECT_EQ(log.session, "s1");
  }
}

TEST_F(EventLogTest, MissingFileIsEmptyAndTheFirstAppendCreatesIt) {
  EventLog log = read_event_log("s1");
  EXPECT_TRUE(log.events.empty());
  EXPECT_FALSE(log.corrupt);
  EXPECT_FALSE(fs::exists(log_path()));
  // The caller's seq of 99 is ignored: the log assigns 0 to the first event.
  Event e = new_event(kEventText);
  e.seq = 99;
  auto appended = append_to_log(log, e);
  ASSERT_TRUE(appended);
  const Event& stored = *appended;
  EXPECT_EQ(stored.seq, 0);
  EXPECT_EQ(stored.session, "s1");
  EXPECT_EQ(log.last_seq, 0);
  EXPECT_EQ(mode_of(log_path()), 0600);
  // The sessions directory that the first append creates is private to its owner.
  EXPECT_EQ(mode_of(home_.sessions()), 0700);
  // The new file holds exactly the stored event's line and its line feed, with nothing else.
  EXPECT_EQ(read_file(log_path()), event_log_line(stored) + "\n");
  EXPECT_EQ(read_event_log("s1").events, std::vector<Event>{stored});
}

TEST_F(EventLogTest, OpeningForAppendRepairsTheEnd) {
  std::string long_fragment = R"({"type":"text","text":")" + std::string(20000, 'x');
  struct Case {
    std::string content;
    std::string kept;  // what stays of it before the new line
    int64_t next_seq;
  } cases[] = {
      {lines(2) + R"({"type":"te)", lines(2), 2},
      {lines(2) + line_of(2), lines(2) + line_of(2) + "\n", 3},
      {R"({"type":"te)", "", 0},
      {lines(1) + long_fragment, lines(1), 1},
      {long_fragment, "", 0},
      {lines(2), lines(2), 2},
  };
  // Example: lines(2) + line_of(2) with no final line feed reads as 3 events, so the append gets
  // seq 3, and the file gains the missing line feed before the new line.
  for (const auto& c : cases) {
    write_file(log_path(), c.content);
    EventLog log = read_event_log("s1");
    ASSERT_FALSE(log.corrupt) << *log.corrupt;
    auto appended = append_to_log(log, new_event(kEventText));
    ASSERT_TRUE(appended);
    const Event& stored = *appended;
    EXPECT_EQ(stored.seq, c.next_seq);
    EXPECT_EQ(read_file(log_path()), c.kept + event_log_line(stored) + "\n");
    EventLog again = read_event_log("s1");
    EXPECT_FALSE(again.corrupt);
    EXPECT_EQ(again.events.size(), size_t(c.next_seq + 1));
  }
}

TEST_F(EventLogTest, ACorruptLogRefusesAppends) {
  write_file(log_path(), lines(6) + line_of(9) + "\n");
  EventLog log = read_event_log("s1");
  ASSERT_TRUE(log.corrupt);
  EXPECT_EQ(*log.corrupt, "invalid event sequence 9 on line 7; expected 6");
  EXPECT_EQ(log.events.size(), 6u);
  std::string before = read_file(log_path());
  auto refused = append_to_log(log, new_event(kEventText));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refusing to append to a corrupt session log: invalid event sequence 9 on line 7; "
            "expected 6");
  // A refused append does not open the file, so the file is unchanged byte for byte.
  EXPECT_EQ(read_file(log_path()), before);
  EXPECT_EQ(log.last_seq, 5);
}

TEST_F(EventLogTest, AFileWhereTheDirectoryShouldBe) {
  EventLog log = read_event_log("s1");
  // A regular file sits where the sessions directory belongs, so creating the directory fails with
  // EEXIST.
  write_file(home_.path() / "sessions", "not a directory");
  auto refused = append_to_log(log, new_event(kEventText));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
  // The failed open keeps no appender and leaves last_seq at -1.
  EXPECT_FALSE(log.appender);
  EXPECT_EQ(log.last_seq, -1);

  // Reading now fails to open the path beneath that file with ENOTDIR, and this is reported as
  // corruption rather than as a missing, empty log.
  EventLog unreadable = read_event_log("s1");
  EXPECT_EQ(unreadable.corrupt.value_or(""),
            "could not open JSONL file: Not a directory (os error 20)");
}

TEST_F(EventLogTest, AFailedWriteClosesTheAppenderForGood) {
  EventLog log = read_event_log("s1");
  ASSERT_TRUE(append_to_log(log, new_event(kEventText)));
  // Swap the open file for one on which every write fails.
  log.appender->fd.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // Every write on /dev/full fails with ENOSPC, which stands for a failing disk under the open
  // appender.
  ASSERT_TRUE(log.appender->fd);
  auto failed = append_to_log(log, new_event(kEventText));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No space left on device (os error 28)"), std::string::npos)
      << failed.error();
  // After the failure the descriptor is closed and last_seq stays at the first event's 0.
  EXPECT_FALSE(log.appender->fd);
  EXPECT_EQ(log.last_seq, 0);
  EXPECT_EQ(read_event_log("s1").events.size(), 1u);

  // The closed appender refuses the next append without reopening the file.
  auto again = append_to_log(log, new_event(kEventText));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "JSONL appender is no longer writable");
}

TEST_F(EventLogTest, AReaderStopsAtTheLastDurableEvent) {
  EventLog log = read_event_log("s1");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(append_to_log(log, new_event(kEventText)));
  // Two appends leave the mark at seq 1.
  ASSERT_EQ(durable_view(log.path).seq, std::optional<int64_t>(1));
  // A commit whose line is written and whose sync has not returned: not shown yet.
  std::ofstream(log_path(), std::ios::app | std::ios::binary) << line_of(2, "s1") << "\n";
  // The line written behind the mark's back stays hidden until the mark passes it.
  EXPECT_EQ(read_event_log("s1").events.size(), 2u);
  log.durable->advance(2);
  EXPECT_EQ(read_event_log("s1").events.size(), 3u);
  // Nobody appends any more: the file is all there is.
  std::ofstream(log_path(), std::ios::app | std::ios::binary) << line_of(3, "s1") << "\n";
  // Destroying the EventLog destroys its DurableMark, which takes the path out of the table, so
  // the reader sees all four lines in the file.
  log = EventLog{};
  EXPECT_EQ(durable_view(log_path().string()).seq, std::nullopt);
  EXPECT_EQ(read_event_log("s1").events.size(), 4u);
}

TEST_F(EventLogTest, AFailedCommitLeavesNoneOfItsLinesInTheFile) {
  EventLog log = read_event_log("s1");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(append_to_log(log, new_event(kEventText)));
  const std::string before = read_file(log_path());
  // Three events are held in memory; none of them is written until commit_log.
  for (int i = 0; i < 3; ++i) stage_to_log(log, new_event(kEventText));
  // A file that may grow by one line and a half: the write stops in the middle of the batch.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that passing the size limit fails the write instead of killing the test.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The limit is the current size plus one and a half times the length of a line, so the batch's
  // write gets through its first line and about half of its second.
  small.rlim_cur = before.size() + line_of(2, "s1").size() * 3 / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = commit_log(log);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  // The commit cut the file back to its length before the write, so no part of the batch remains.
  EXPECT_EQ(read_file(log_path()), before);
  // A failed commit leaves last_seq where the two real appends put it.
  EXPECT_EQ(log.last_seq, 1);
  EXPECT_EQ(read_event_log("s1").events.size(), 2u);
}

TEST_F(EventLogTest, EventsSince) {
  EventLog appended = read_event_log("s1");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(append_to_log(appended, new_event(kEventText)));
  EventLog log = read_event_log("s1");
  auto seqs = [](const std::vector<Event>& events) {
    std::vector<int64_t> out;
    for (const auto& e : events) out.push_back(e.seq);
    return out;
  };
  // A negative `from` returns every event.
  EXPECT_EQ(seqs(events_since(log.events, -1)), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(seqs(events_since(log.events, 2)), (std::vector<int64_t>{2, 3}));
  // A `from` past the last seq returns no events.
  EXPECT_TRUE(events_since(log.events, 4).empty());
}

TEST_F(EventLogTest, InvalidIdsNeverReachAPath) {
  for (const char* id : {"", "../x", "a/b", ".hidden", "a..b", "x y"}) {
    EventLog log = read_event_log(id);
    ASSERT_TRUE(log.corrupt) << id;
    EXPECT_TRUE(log.corrupt->starts_with("invalid session id: ")) << *log.corrupt;
    // Each bad id is reported as corrupt with an empty path, so no file is opened for it.
    EXPECT_EQ(log.path, "");
  }
}

}  // namespace
}  // namespace parley
