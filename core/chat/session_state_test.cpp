/*
 * Tests of the failure shutdown and of the status record's locking. Two tests drive
 * persistence_failed on a bare session state, one busy and one with an idle runner, and check the
 * runner calls, the cleared fields, the single outbox event and the stopped snapshot. A third test
 * runs one writer against three readers of a StatusRecord and checks that every snapshot a reader
 * sees is consistent with itself.
 */
#include "core/chat/session_state.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/chat/test_session.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

TEST(PersistenceFailed, StopsTheSessionOnceAndReportsWithoutLogging) {
  TempHome home;
  SessionState state = bare_session_state("s1");
  auto calls = std::make_shared<std::vector<std::string>>();
  state.runner = std::make_unique<FakeRunner>("claude-code-cli", calls);
  state.running_launch = LaunchRecord{"claude-code-cli", "opus", "high", {}};
  state.status->write([](Snapshot& s) {
    s.status = kStatusBusy;
    s.provider = "claude-code-cli";
    s.model = "opus";
    s.effort = "high";
  });
  state.in_turn = true;
  state.turn = 3;
  state.pending = {{"a", "x"}};
  state.unconfirmed = {{"b", "y"}};

  // The failure comes while a turn runs, so the expected runner calls are an interrupt followed by
  // a close.
  persistence_failed(state, "saving a provider watermark", "No space left on device (os error 28)");

  EXPECT_EQ(*calls,
            (std::vector<std::string>{"interrupt claude-code-cli", "close claude-code-cli"}));
  EXPECT_FALSE(state.runner);
  EXPECT_FALSE(state.running_launch);
  EXPECT_TRUE(state.pending.empty());
  EXPECT_TRUE(state.unconfirmed.empty());
  EXPECT_FALSE(state.in_turn);
  EXPECT_TRUE(state.failed);
  EXPECT_TRUE(state.stopping);
  ASSERT_EQ(state.outbox.size(), 1u);
  const Event& e = state.outbox[0];
  EXPECT_EQ(e.type, "error");
  EXPECT_EQ(e.kind, "parley");
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error,
            "session persistence failed while saving a provider watermark: No space left on device "
            "(os error 28)");
  EXPECT_EQ(e.provider, "claude-code-cli");
  EXPECT_EQ(e.model, "opus");
  EXPECT_EQ(e.session, "s1");
  EXPECT_EQ(e.turn, 3);
  // A seq of -1 marks an event that was handed over without ever being logged.
  EXPECT_EQ(e.seq, -1);
  EXPECT_TRUE(read_event_log("s1").events.empty()) << "the failure is never logged";
  Snapshot snap = state.status->read();
  EXPECT_EQ(snap.status, kStatusStopped);
  EXPECT_EQ(snap.provider, "");
  EXPECT_EQ(snap.model, "");
  EXPECT_EQ(snap.effort, "");
  EXPECT_FALSE(snap.in_turn);
  EXPECT_EQ(snap.queued, 0u);

  // A second report finds `failed` already set and returns at once, so there is no second event
  // and no further runner call.
  persistence_failed(state, "again", "twice");
  EXPECT_EQ(state.outbox.size(), 1u);
  EXPECT_EQ(calls->size(), 2u);
}

TEST(PersistenceFailed, AnIdleRunnerIsClosedWithoutAnInterrupt) {
  TempHome home;
  SessionState state = bare_session_state("s1");
  auto calls = std::make_shared<std::vector<std::string>>();
  state.runner = std::make_unique<FakeRunner>("p", calls);
  // With no turn and no running launch, the runner only gets a close and the event carries no
  // provider.
  persistence_failed(state, "retiring a delivered user message", "boom");
  EXPECT_EQ(*calls, std::vector<std::string>{"close p"});
  EXPECT_EQ(state.outbox.at(0).provider, "");
}

TEST(StatusRecord, ReadersNeverSeeHalfAnUpdate) {
  Snapshot initial;
  initial.model = "0";  // consistent with seq -1 and queued 0
  StatusRecord record(initial);
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Snapshot s = record.read();
        // Each write keeps queued == seq + 1 and model == to_string(queued). A reader that mixed
        // old and new fields would break one of these, for example seq 4 with queued 6.
        if (static_cast<uint64_t>(s.seq + 1) != s.queued || s.model != std::to_string(s.queued)) {
          torn = true;
        }
      }
    });
  }
  // Twenty thousand writes give the readers many chances to overlap a write.
  for (int64_t n = 0; n < 20000; ++n) {
    record.write([n](Snapshot& s) {
      s.seq = n;
      s.queued = static_cast<uint64_t>(n + 1);
      s.model = std::to_string(n + 1);
    });
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace parley
