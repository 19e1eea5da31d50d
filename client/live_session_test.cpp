// Live sessions: the open and its backlog, settings, detaches, and the frames each handle
// sees, against a scripted daemon.
#include "client/live_session.h"

#include <gtest/gtest.h>

#include "client/scripted_daemon_test_util.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::frame_for;
using testing::id_of;
using testing::listener_sessions;
using testing::op;
using testing::open_sessions;
using testing::opened_reply;
using testing::Peer;
using testing::reply;
using testing::ScriptedDaemon;

TEST(LiveSession, BacklogArrivesBeforeTheOpenReplyAndDetachReopens) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    auto open = peer.read_line().value_or("");
    // The ping the peer answers first took id 1, so the open has id 2. The options' providers, cwd
    // and from appear, and "value" is an empty array.
    EXPECT_EQ(
        open,
        R"({"id":2,"op":"open","session":"s","providers":["t1"],"cwd":"/w","from":0,"value":[]})");
    // Three frames are written before the reply, matching the replayed count of 3.
    peer.write(frame_for("s", "one") + frame_for("s", "two") + frame_for("s", "three") +
               opened_reply(2, "s", 3));
    auto detach = peer.read_line().value_or("");
    EXPECT_EQ(detach, R"({"id":3,"op":"detach","session":"s"})");
    peer.write(reply(3, R"({"detached":"s"})"));
    auto again = peer.read_line().value_or("");
    // The reply uses whatever id the reopen took, read back with id_of.
    peer.write(opened_reply(id_of(again), "s", 0));
    peer.read_line();  // the detach of the second handle's drop
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  OpenOptions options;
  options.providers = std::vector<std::string>{"t1"};
  options.cwd = "/w";
  options.from = 0;
  auto live = open_live_session(*connection, "s", options);
  ASSERT_TRUE(live) << error_text(live.error());
  EXPECT_EQ(live->opened().replayed, 3u);
  for (const char* text : {"one", "two", "three"}) {
    MailStatus status;
    // A 0 ms wait only succeeds if the frames were queued before open_live_session returned.
    auto frame = live->next_frame_within(0ms, status);
    ASSERT_TRUE(frame) << "frame " << text << " was not queued before the reply";
    EXPECT_EQ(frame->event->text, text);
  }
  // Refused locally: the peer's next read is the detach, so no second open reached it.
  auto twice = open_live_session(*connection, "s", options);
  ASSERT_FALSE(twice);
  EXPECT_EQ(error_text(twice.error()), "session s is already open on this client");
  ASSERT_TRUE(detach_live_session(*live));
  EXPECT_FALSE(live->attached());
  auto reopened = open_live_session(*connection, "s", options);
  EXPECT_TRUE(reopened) << error_text(reopened.error());
  // The daemon joins last, after the handles dropped and detached.
}

TEST(LiveSession, SettingsAreSentInOrderValueBeforeWhat) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    auto open = peer.read_line().value_or("");
    EXPECT_EQ(
        open,
        R"({"id":2,"op":"open","session":"s","from":-1,"value":[{"value":{"how":"key","key":"code"},"what":"model"},{"value":null,"what":"cwd"}]})");
    peer.write(opened_reply(2, "s", 0));
    // Reads the detach written when the handle is dropped at the end of the test.
    peer.read_line();
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  OpenOptions options;
  options.settings.emplace_back("model", Json{{"how", "key"}, {"key", "code"}});
  options.settings.emplace_back("cwd", nullptr);
  EXPECT_TRUE(open_live_session(*connection, "s", options));
  daemon.finish();
}

TEST(LiveSession, DroppingAnAttachedHandleWritesExactlyOneDetach) {
  ScriptedDaemon daemon;
  std::vector<std::string> seen;
  daemon.serve([&](Peer& peer) {
    peer.answer_ping();
    peer.read_line();
    peer.write(opened_reply(2, "s", 0));
    // Reads until the client closes, so every line the client wrote is recorded.
    while (peer.read_line()) {
    }
    seen = peer.lines;
  });
  {
    auto connection = connect(daemon.path());
    ASSERT_TRUE(connection);
    auto live = open_live_session(*connection, "s", OpenOptions{});
    ASSERT_TRUE(live);
    { auto dropped = std::move(*live); }  // returns without waiting for an answer
    EXPECT_EQ(listener_sessions(**connection), 0u);
    EXPECT_EQ(open_sessions(**connection), 0u);
  }
  daemon.finish();
  ASSERT_EQ(seen.size(), 3u);
  // The three lines are ping, open and detach. The detach takes id 3, the next one after the open.
  EXPECT_EQ(seen[2], R"({"id":3,"op":"detach","session":"s"})");
}

TEST(LiveSession, RefusedOpenLeavesNoListenerAndNoOpenSession) {
  ScriptedDaemon daemon;
  std::vector<std::string> seen;
  daemon.serve([&](Peer& peer) {
    peer.answer_ping();
    auto id = id_of(peer.read_line().value_or(""));
    // The daemon's error text is passed through as the error.
    peer.write(R"({"id":)" + std::to_string(id) +
               R"(,"ok":false,"error":"invalid session id: it cannot be empty"})"
               "\n");
    id = id_of(peer.read_line().value_or(""));
    // The reply is ok, but "replayed" is not a number, so the open cannot be read and fails as a
    // protocol error.
    peer.write(R"({"id":)" + std::to_string(id) +
               R"(,"ok":true,"result":{"replayed":"x"}})"
               "\n");
    seen = peer.lines;
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto refused = open_live_session(*connection, "s", OpenOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "invalid session id: it cannot be empty");
  auto unreadable = open_live_session(*connection, "s", OpenOptions{});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ClientError::Kind::Protocol);
  EXPECT_EQ(error_text(unreadable.error()).rfind("bad open reply from daemon: ", 0), 0u);
  EXPECT_EQ(listener_sessions(**connection), 0u);
  EXPECT_EQ(open_sessions(**connection), 0u);
  daemon.finish();
  EXPECT_EQ(seen.size(), 3u);  // ping and two opens; no detach for a session never opened
}

TEST(LiveSession, LostConnectionClosesFramesAfterTheQueuedOnes) {
  ScriptedDaemon daemon;
  std::vector<std::string> seen;
  daemon.serve([&](Peer& peer) {
    peer.answer_ping();
    peer.read_line();
    // A frame follows the reply, then the peer closes. The queued frame must still come out before
    // the channel reports its end.
    peer.write(opened_reply(2, "s", 0) + frame_for("s", "last words"));
    peer.close();
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto live = open_live_session(*connection, "s", OpenOptions{});
  ASSERT_TRUE(live);
  auto frame = live->next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event->text, "last words");
  EXPECT_FALSE(live->next_frame());
  EXPECT_FALSE((*connection)->alive.load());
  daemon.finish();
}

TEST(LiveSession, EachHandleSeesOnlyItsOwnSession) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    peer.write(opened_reply(id_of(peer.read_line().value_or("")), "a", 0));
    peer.write(opened_reply(id_of(peer.read_line().value_or("")), "b", 0));
    // "c" has no listener on this client, so its frame goes to neither handle.
    peer.write(frame_for("a", "a1") + frame_for("b", "b1") + frame_for("a", "a2") +
               frame_for("c", "c1"));
    // Reads the two detaches from dropping a and b.
    peer.read_line();
    peer.read_line();
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto a = open_live_session(*connection, "a", OpenOptions{});
  auto b = open_live_session(*connection, "b", OpenOptions{});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->next_frame()->event->text, "a1");
  EXPECT_EQ(a->next_frame()->event->text, "a2");
  EXPECT_EQ(b->next_frame()->event->text, "b1");
  MailStatus status;
  // The 100 ms wait ends in a time-out, which `status` tells apart from a closed channel.
  EXPECT_FALSE(b->next_frame_within(100ms, status));
  EXPECT_EQ(status, MailStatus::timed_out);
  // The daemon joins last, after the handles dropped and detached.
}

TEST(LiveSession, FailedDetachMarksTheConnectionDead) {
  ScriptedDaemon daemon;
  daemon.serve([](Peer& peer) {
    peer.answer_ping();
    peer.write(opened_reply(id_of(peer.read_line().value_or("")), "s", 0));
    auto id = id_of(peer.read_line().value_or(""));
    peer.write(R"({"id":)" + std::to_string(id) +
               R"(,"ok":false,"error":"no"})"
               "\n");
    peer.read_line(1000ms);
  });
  auto connection = connect(daemon.path());
  ASSERT_TRUE(connection);
  auto live = open_live_session(*connection, "s", OpenOptions{});
  ASSERT_TRUE(live);
  auto detached = detach_live_session(*live);
  ASSERT_FALSE(detached);
  EXPECT_EQ(error_text(detached.error()), "no");
  EXPECT_FALSE((*connection)->alive.load());
  // Once the connection is marked dead, a later request fails as Gone.
  EXPECT_EQ(request(**connection, op("ping"), 5).error().kind, ClientError::Kind::Gone);
  daemon.finish();
}

}  // namespace
}  // namespace parley
