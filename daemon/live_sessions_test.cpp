// The registry's fan-out and replay: one slow client never holds the others up, and every
// listener sees each event once across the replay/fan-out race.
#include "daemon/live_sessions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "daemon/daemon_test_harness.h"
#include "daemon/idle_reaper.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::DaemonHarness;
using testing::LineReader;
using testing::open_request;
using testing::socket_pair;

TEST(Registry, AListenerThatNeverReadsIsClosedWhileAnotherReceivesEverything) {
  ListenerList list;
  HandleSlot slot;
  Snapshot initial;
  initial.session = "s";
  slot.handle = SessionHandle{CommandSender(), "s", std::make_shared<StatusRecord>(initial)};

  auto [stuck_daemon, stuck_client] = socket_pair();
  int small = 4096;
  ::setsockopt(stuck_client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(stuck_daemon.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto [live_daemon, live_client] = socket_pair();
  auto stuck = *ClientLink::make(std::move(stuck_daemon), 1);
  auto live = *ClientLink::make(std::move(live_daemon), 2);
  for (auto& link : {stuck, live}) {
    auto listener = std::make_shared<Listener>();
    listener->link = link;
    list.listeners.push_back(listener);
  }

  constexpr int kEvents = 20000;
  std::vector<int64_t> seen;
  std::atomic<size_t> progress{0};
  std::thread reader([&, fd = live_client.get()] {
    LineReader lines(fd);
    while (seen.size() < kEvents) {
      Json frame = lines.next_json(20s);
      if (frame.is_null()) return;
      seen.push_back(frame["event"]["seq"]);
      progress = seen.size();
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    Event event = new_event("text");
    event.text = std::string(200, 'x');
    event.seq = i;
    std::vector<LoggedEvent> one;
    one.push_back(LoggedEvent{std::move(event), nullptr});
    fan_out_events("s", list, slot, std::move(one));
    // The reading client keeps up (stays within a queue's length); the other never reads.
    while (i - static_cast<int>(progress.load()) > 1000) std::this_thread::sleep_for(1ms);
  }
  // The fan-out went on past the client that does not read, which lost its connection.
  EXPECT_FALSE(stuck->open());
  reader.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_TRUE(live->open());
}

TEST(Registry, EveryListenerSeesEachEventOnceWhileOthersAttachDuringABurst) {
  DaemonHarness daemon;
  daemon.fakes.add("a");
  auto first = daemon.connect();
  ASSERT_EQ(first->request(open_request(1, "s", "a"))["ok"], true);
  auto entry = find_live(*daemon.registry, "s");
  ASSERT_TRUE(entry);

  // A burst of logged events: each setting change logs a "config" event.
  constexpr int kChanges = 150;
  std::thread burst([&] {
    for (int i = 0; i < kChanges; ++i) {
      ASSERT_TRUE(submit_setting(entry->handle,
                                 Setting{Setting::SystemPrompt{"prompt " + std::to_string(i)}}));
    }
  });
  // Meanwhile other connections open the same session, some twice.
  std::vector<std::unique_ptr<testing::TestClient>> late;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(20ms);
    late.push_back(daemon.connect());
    ASSERT_EQ(late.back()->request(open_request(1, "s", "a"))["ok"], true);
    if (i % 2 == 0) {
      ASSERT_EQ(late.back()->request(open_request(2, "s", "a"))["ok"], true);
    }
  }
  burst.join();
  int64_t last = read_snapshot(entry->handle).seq;

  auto check = [&](testing::TestClient& client, int64_t first_seq) {
    std::vector<int64_t> seqs;
    for (const Json& frame : client.frames) seqs.push_back(frame["event"]["seq"]);
    while (seqs.empty() || seqs.back() < last) {
      Json line = client.next(10s);
      ASSERT_FALSE(line.is_null()) << "stopped after seq " << (seqs.empty() ? -1 : seqs.back());
      if (line.contains("stream")) seqs.push_back(line["event"]["seq"]);
    }
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs.front(), first_seq);
    for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "at " << i;
  };
  check(*first, 0);
  for (size_t i = 0; i < late.size(); ++i) {
    SCOPED_TRACE(i);
    // A repeated open of one connection replays again from 0: the frames start over once.
    auto& client = *late[i];
    if (i % 2 == 0) {
      size_t restart = 0;
      for (size_t k = 1; k < client.frames.size(); ++k) {
        if (client.frames[k]["event"]["seq"] == 0) restart = k;
      }
      client.frames.erase(client.frames.begin(),
                          client.frames.begin() + static_cast<std::ptrdiff_t>(restart));
    }
    check(client, 0);
  }
  EXPECT_EQ(listener_count(*entry), 7u);
}

// A session "s" with a logged backlog of 3000 text events, opened by a client that reads,
// and a second link to attach whose client end reads nothing until the test does, through
// small socket buffers.
class SlowReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(daemon_.home.sessions());
    std::ofstream log(daemon_.home.sessions() / "s.jsonl");
    for (int seq = 0; seq < 3000; ++seq) {
      Event event = new_event(kEventText);
      event.session = "s";
      event.seq = seq;
      event.text = std::string(600, 'x');
      log << event_log_line(event) << "\n";
    }
    log.close();
    daemon_.fakes.add("a");
    ASSERT_EQ(reader_->request(open_request(1, "s", "a"))["ok"], true);
    entry = find_live(*daemon_.registry, "s");
    ASSERT_TRUE(entry);
    logged = static_cast<uint64_t>(read_snapshot(entry->handle).seq + 1);

    auto [daemon_end, client_end] = socket_pair();
    int small = 4096;
    ::setsockopt(client_end.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(daemon_end.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    client_end_ = std::move(client_end);
    lines_.emplace(client_end_.get());
    link = *ClientLink::make(std::move(daemon_end), 99);
  }

  // Reads the slow link's frames up to its "gone": the number of event frames before it,
  // which must be seq 0, 1, 2, ...; nothing may follow the "gone".
  int64_t events_before_gone() {
    int64_t next = 0;
    for (;;) {
      Json frame = lines_->next_json(10s);
      if (!frame.is_object()) {
        ADD_FAILURE() << "no \"gone\" after seq " << next;
        return next;
      }
      if (frame["stream"] == "gone") break;
      if (frame["event"]["seq"] != next) {
        ADD_FAILURE() << "seq " << frame["event"]["seq"] << " where " << next << " belongs";
        return next;
      }
      ++next;
    }
    EXPECT_FALSE(lines_->next(300ms)) << "a line after \"gone\"";
    return next;
  }

  DaemonHarness daemon_;
  std::unique_ptr<testing::TestClient> reader_ = daemon_.connect();
  std::shared_ptr<LiveEntry> entry;
  uint64_t logged = 0;  // the events of the session's log
  std::shared_ptr<ClientLink> link;

 private:
  UniqueFd client_end_;
  std::optional<LineReader> lines_;
};

TEST_F(SlowReplay, ABacklogNotTakenInTimeLosesItsListenerWithGoneAndTheConnectionStays) {
  // Answered without waiting; the deadline leaves a loaded machine time to see the listener.
  EXPECT_EQ(attach_listener(entry, link, 0, 2s), logged);
  EXPECT_EQ(listener_count(*entry), 2u);
  for (int i = 0; i < 1000 && listener_count(*entry) != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(listener_count(*entry), 1u);
  EXPECT_TRUE(link->open());
  ASSERT_TRUE(submit_setting(entry->handle, Setting{Setting::SystemPrompt{"later"}}));

  // The start of the backlog in whole lines, then "gone"; the later event is not sent.
  int64_t sent = events_before_gone();
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 3000);
}

TEST_F(SlowReplay, EventsDuringItFollowTheBacklogOnceAndTheSessionGoesOn) {
  ASSERT_EQ(attach_listener(entry, link, 0, 60s), logged);

  // The session logs and fans out while nobody reads the replay, and then stops.
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(submit_setting(entry->handle,
                               Setting{Setting::SystemPrompt{"prompt " + std::to_string(i)}}));
  }
  EXPECT_TRUE(remove_session(*daemon_.registry, "s"));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);  // waited for no client
  EXPECT_EQ(events_before_gone(), read_snapshot(entry->handle).seq + 1);
}

TEST(Registry, IdleSessionsAreColdOnlyAfterTheirLastListenerLeft) {
  DaemonHarness daemon;
  daemon.fakes.add("a");
  auto client = daemon.connect();
  ASSERT_EQ(client->request(open_request(1, "s", "a"))["ok"], true);
  auto entry = find_live(*daemon.registry, "s");
  EXPECT_FALSE(is_cold(*entry, 0));  // attached: never cold
  EXPECT_EQ(reap_sessions(*daemon.registry, 0), 0u);
  client->request({{"id", 2}, {"op", "detach"}, {"session", "s"}});
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(is_cold(*entry, 0));
  EXPECT_FALSE(is_cold(*entry, 60));
  EXPECT_EQ(reap_sessions(*daemon.registry, 60), 0u);
  EXPECT_EQ(reap_sessions(*daemon.registry, 0), 1u);
  EXPECT_FALSE(find_live(*daemon.registry, "s"));
  // It reopens intact, its log kept.
  Json reopened = client->request(open_request(3, "s", "a"));
  ASSERT_EQ(reopened["ok"], true);
  EXPECT_GE(reopened["result"]["replayed"].get<int>(), 2);
}

// The scripted agent's stop is held while the test holds its provider's lock: the session
// thread then waits in the stop, and so does whoever waits for that thread.
TEST(Registry, AStopThatWaitsOnItsAgentHoldsUpOnlyWhatMustFollowIt) {
  DaemonHarness daemon;
  auto agent = daemon.fakes.add("a");
  auto owner = daemon.connect();
  ASSERT_EQ(owner->request(open_request(1, "s", "a"))["ok"], true);

  std::unique_lock held(agent->lock);
  owner->send_line(R"({"id":2,"op":"stop","session":"s"})");
  for (int i = 0; i < 2000 && find_live(*daemon.registry, "s"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(find_live(*daemon.registry, "s"));

  // What needs no session thread is answered while the stop waits.
  auto other = daemon.connect();
  Json sent = other->request({{"id", 1}, {"op", "send"}, {"session", "s"}, {"text", "hi"}});
  ASSERT_TRUE(sent.is_object()) << "the send waited for the stop";
  EXPECT_EQ(sent.value("error", ""), "session s is not open; open it first");
  // A second stop, and an open that would start a second thread on the session's files, wait.
  other->send_line(R"({"id":2,"op":"stop","session":"s"})");
  auto opener = daemon.connect();
  opener->send_line(dump_json(open_request(1, "s", "a")));
  EXPECT_TRUE(other->next(300ms).is_null());
  EXPECT_TRUE(opener->next(300ms).is_null());

  held.unlock();
  Json stopped = owner->reply_to(2);
  EXPECT_EQ(stopped["result"]["stopped"], true) << dump_json(stopped);
  EXPECT_EQ(other->reply_to(2)["result"]["stopped"], false);
  Json reopened = opener->reply_to(1);
  ASSERT_EQ(reopened["ok"], true) << dump_json(reopened);
  EXPECT_EQ(agent->with([](auto& p) { return p.opens; }), 2);
  ASSERT_FALSE(owner->frames.empty());  // "gone" went ahead of the stop's reply
  EXPECT_EQ(owner->frames.back()["stream"], "gone");
}

// The idle reaper may still be waiting for a session it let go when the daemon shuts down.
TEST(Registry, ShutdownWaitsForAStopAlreadyInFlight) {
  DaemonHarness daemon;
  auto agent = daemon.fakes.add("a");
  auto client = daemon.connect();
  ASSERT_EQ(client->request(open_request(1, "s", "a"))["ok"], true);
  client->request({{"id", 2}, {"op", "detach"}, {"session", "s"}});
  std::this_thread::sleep_for(5ms);

  std::unique_lock held(agent->lock);
  std::thread reaper([&] { reap_sessions(*daemon.registry, 0); });
  for (int i = 0; i < 2000 && find_live(*daemon.registry, "s"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::atomic<bool> shut{false};
  std::thread shutdown([&] {
    shutdown_registry(*daemon.registry);
    shut = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(shut.load()) << "the shutdown left the session's thread running";
  held.unlock();
  shutdown.join();
  reaper.join();
  EXPECT_EQ(agent->with([](auto& p) { return p.closes; }), 1);
}

TEST(Registry, IdleLimitText) {
  EXPECT_EQ(parse_idle_limit(std::nullopt), 900u);
  EXPECT_EQ(parse_idle_limit("5"), 5u);
  EXPECT_EQ(parse_idle_limit("+7"), 7u);
  EXPECT_EQ(parse_idle_limit("0"), 0u);
  EXPECT_EQ(parse_idle_limit("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "abc", "-1", " 5", "5 ", "18446744073709551616", "1e3"}) {
    EXPECT_EQ(parse_idle_limit(bad), 900u) << bad;
  }
}

}  // namespace
}  // namespace parley
