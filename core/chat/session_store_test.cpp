/*
 * Tests the session store on a temporary home directory. They cover default filling and the status
 * refresh in append_event, the shutdown after a failed log append or settings write, the combined
 * file-and-memory update of context recovery, and a live session whose metadata write fails in a
 * turn or between turns. Helpers write raw files and log lines to set up prefilled or broken state
 * before or after the session loads.
 */
#include "core/chat/session_store.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/chat/test_session.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories so a test can plant a file anywhere under the home.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Produces `count` text events with seqs 0 through count - 1, a well-formed log whose last seq is
// count - 1.
std::string log_lines(int64_t count) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) {
    Event e = new_event(kEventText);
    e.seq = i;
    out += event_log_line(e) + "\n";
  }
  return out;
}

TEST(AppendEvent, FillsDefaultsFromTheSession) {
  TempHome home;
  SessionState state = bare_session_state("s1");
  // A bare session has no runner, so the log line carries neither provider nor model, and the turn
  // stays -1.
  auto plain = append_event(state, new_event(kEventText));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->session, "s1");
  EXPECT_EQ(event_log_line(*plain).find("provider"), std::string::npos);
  EXPECT_EQ(event_log_line(*plain).find("model"), std::string::npos);
  EXPECT_EQ(plain->turn, -1);

  // A live runner and launch supply provider "claude-code-cli" and model "opus", and the turn
  // comes from state.turns.
  state.slot.runner = std::make_unique<FakeRunner>("claude-code-cli");
  state.slot.running_launch = LaunchRecord{"claude-code-cli", "opus", "high", {}};
  state.turns.turn = 2;
  auto stamped = append_event(state, new_event(kEventText));
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->provider, "claude-code-cli");
  EXPECT_EQ(stamped->model, "opus");
  EXPECT_EQ(stamped->turn, 2);

  // The event's own provider is kept, and because it was not filled from the runner, the model
  // stays empty.
  Event own = new_event(kEventText);
  own.provider = "codex-app-server";
  own.turn = 7;
  own.session = "s1";
  auto kept = append_event(state, own);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->provider, "codex-app-server");
  EXPECT_EQ(kept->model, "");
  EXPECT_EQ(kept->turn, 7);

  Event named_model = new_event(kEventText);
  named_model.model = "sonnet";
  EXPECT_EQ(append_event(state, named_model)->model, "sonnet");

  // One pending and one unconfirmed message make the snapshot's queued count 2.
  state.queue.pending.push_back({"a", "x"});
  state.queue.unconfirmed.push_back({"b", "y"});
  state.turns.in_turn = true;
  auto last = append_event(state, new_event(kEventText));
  Snapshot snap = state.status->read();
  EXPECT_EQ(snap.seq, last->seq);
  EXPECT_TRUE(snap.in_turn);
  EXPECT_EQ(snap.queued, 2u);
  std::vector<Event> handed;
  for (const LoggedEvent& e : state.outbox) handed.push_back(e.event);
  EXPECT_EQ(handed, read_event_log("s1").events) << "every logged event goes to the outbox";
}

// A refused append ends the session: the failure goes to the outbox unlogged, and the status
// record shows it stopped at the last logged seq.
TEST(AppendEvent, AFailedAppendStopsTheSessionWithoutLoggingIt) {
  struct Case {
    const char* what;
    std::function<void(const TempHome&)> break_it;
    std::string error;
    int64_t seq;  // the record's seq afterwards
  } cases[] = {
      {"a corrupt log",
       [](const TempHome& home) {
         Event ninth = new_event(kEventText);
         ninth.seq = 9;
         write_file(home.sessions() / "s1.jsonl", log_lines(6) + event_log_line(ninth) + "\n");
       },
       "session persistence failed while appending the session event log: refusing to append "
       "to a corrupt session log: invalid event sequence 9 on line 7; expected 6",
       5},
      {"a file where the directory should be",
       [](const TempHome& home) { write_file(home.path() / "sessions", "not a directory"); },
       "session persistence failed while appending the session event log: File exists (os "
       "error 17)",
       -1},
  };
  for (const Case& c : cases) {
    TempHome home;
    // The directory is broken after loading, the log before.
    if (c.seq >= 0) c.break_it(home);
    SessionState state = bare_session_state("s1");
    if (c.seq < 0) c.break_it(home);
    int64_t logged = state.log.last_seq;
    EXPECT_FALSE(append_event(state, new_event(kEventText))) << c.what;
    // last_seq is unchanged, so the failed event used up no seq.
    EXPECT_EQ(state.log.last_seq, logged) << c.what;
    ASSERT_EQ(state.outbox.size(), 1u) << c.what;
    EXPECT_EQ(state.outbox[0].event.kind, "parley") << c.what;
    EXPECT_EQ(state.outbox[0].event.error, c.error) << c.what;
    EXPECT_EQ(state.outbox[0].event.seq, -1) << c.what;
    EXPECT_TRUE(state.failed) << c.what;
    EXPECT_EQ(state.status->read().status, kStatusStopped) << c.what;
    EXPECT_EQ(state.status->read().seq, c.seq) << c.what;
  }
}

TEST(PersistSetting, AFailedWriteIsReportedWithItsStep) {
  struct Case {
    const char* what;
    std::function<void(const TempHome&)> before_load;
    std::function<void(const TempHome&)> after_load;
    std::string error_start;  // after "{step}: "
  } cases[] = {
      {"a document that did not load",
       [](const TempHome& home) { write_file(home.sessions() / "s1.meta.json", "[1,2]"); },
       [](const TempHome&) {},
       "existing session metadata could not be loaded: invalid type: sequence, expected a map"},
      {"a failed replacement", [](const TempHome&) {},
       [](const TempHome& home) { fs::create_directories(home.sessions() / "s1.meta.json" / "x"); },
       ""},
  };
  for (const Case& c : cases) {
    TempHome home;
    c.before_load(home);
    SessionState state = bare_session_state("s1");
    c.after_load(home);
    auto failed = persist_setting(state, "mcp", true, "saving MCP metadata");
    ASSERT_FALSE(failed) << c.what;
    EXPECT_TRUE(failed.error().starts_with("saving MCP metadata: " + c.error_start))
        << failed.error();
    ASSERT_EQ(state.outbox.size(), 1u) << c.what;
    EXPECT_EQ(state.outbox[0].event.kind, "parley");
    // The failure event's text is "session persistence failed while " followed by the same
    // "{step}: {error}" the caller receives.
    EXPECT_EQ(state.outbox[0].event.error, "session persistence failed while " + failed.error())
        << c.what;
    EXPECT_EQ(state.status->read().status, kStatusStopped) << c.what;
  }
}

TEST(PersistContextRecovery, ChangesTheFileAndTheMemoryInOneStep) {
  TempHome home;
  write_file(home.sessions() / "s1.meta.json",
             R"({"pending":[{"id":"m1","text":"first"},{"id":"m2","text":"second"}],
    "providers":{"p":{"id":"n","synced":4}}})");
  SessionState state = bare_session_state("s1");
  ASSERT_FALSE(state.meta.load_error);
  state.queue.pending = {{"m1", "first"}, {"m2", "second"}};
  state.queue.unconfirmed = {{"m1", "first"}};
  // A Retrying stage for m1 with its own text, "try again", so the hand-off below drops m1.
  state.recovering.recovery = Recovery{RecoveryStage::Retrying, "m1", "try again"};
  state.recovering.compaction_deadline = std::chrono::steady_clock::now();

  // A hand-off with history start 3 and m0 at the front: m1 leaves both queues, and m0 goes ahead
  // of m2.
  ASSERT_TRUE(persist_context_recovery(state, Recovery{RecoveryStage::Handoff, "m1", ""}, 3,
                                       PendingMessage{"m0", "carry on"}));
  // The file says what the memory says (the document's form: session_meta_test).
  EXPECT_EQ(dump_json(load_session_meta("s1").document), dump_json(state.meta.document));
  EXPECT_EQ(pending_messages(state.meta.document),
            (std::vector<PendingMessage>{{"m0", "carry on"}, {"m2", "second"}}));
  EXPECT_EQ(state.queue.pending,
            (std::deque<PendingMessage>{{"m0", "carry on"}, {"m2", "second"}}));
  EXPECT_TRUE(state.queue.unconfirmed.empty());
  EXPECT_EQ(state.recovering.history_start, 3);
  EXPECT_EQ(state.recovering.recovery, (Recovery{RecoveryStage::Handoff, "m1", ""}));
  EXPECT_FALSE(state.recovering.compaction_deadline);

  // Compacting keeps the deadline.
  state.recovering.compaction_deadline = std::chrono::steady_clock::now();
  ASSERT_TRUE(persist_context_recovery(state, Recovery{RecoveryStage::Compacting, "", ""}, {}, {}));
  EXPECT_TRUE(state.recovering.compaction_deadline);
  // No history start is passed this time, so the earlier 3 stays in the document.
  EXPECT_EQ(state.meta.document["history_start"], 3);
  // With no recovery, the file holds null, and because the stage is not Compacting, the deadline
  // is cleared.
  ASSERT_TRUE(persist_context_recovery(state, std::nullopt, {}, {}));
  EXPECT_TRUE(state.meta.document["context_recovery_state"].is_null());
  EXPECT_FALSE(state.recovering.recovery);
  EXPECT_FALSE(state.recovering.compaction_deadline);

  // A hand-off after a retry without its own text keeps the message.
  state.recovering.recovery = Recovery{RecoveryStage::Retrying, "m2", ""};
  ASSERT_TRUE(persist_context_recovery(state, Recovery{RecoveryStage::Handoff, "m2", ""}, {}, {}));
  EXPECT_EQ(state.queue.pending.size(), 2u);
}

// The first failed write ends the session: its runner is closed (a running turn interrupted
// first), the failure is handed over once and never logged, and the status record says
// "stopped" without a provider; the metadata file keeps what was pending.
TEST(PersistenceFailed, EndsTheSessionOnceAndClosesItsRunner) {
  struct Case {
    const char* what;
    bool mid_turn;
  } cases[] = {{"in a turn", true}, {"between turns", false}};
  for (const Case& c : cases) {
    TempHome home;
    ScriptedProviders fakes;
    auto a = fakes.add("fake-a");
    // With autoreply off the turn stays running after "start"; with it on the turn ends, leaving
    // the runner idle.
    a->autoreply = !c.mid_turn;
    LiveSession live = open_session(
        "s1", fakes,
        {.providers = {"fake-a"}, .settings = {model_setting("fake-a", "m1", "high")}});
    ASSERT_TRUE(submit_message(live.handle, "hello"));
    ASSERT_TRUE(live.collected->wait_for(c.mid_turn ? "start" : "end")) << c.what;
    sync(live);
    size_t logged = read_event_log("s1").events.size();
    {
      BrokenSessionsDir broken(home);
      // The model setting's metadata write is the write that fails here, and it is reported under
      // the step "saving model metadata".
      auto refused = submit_setting(live.handle, model_setting("fake-a", "m2"));
      ASSERT_FALSE(refused) << c.what;
      EXPECT_TRUE(refused.error().starts_with("saving model metadata: ")) << refused.error();
      // A second write would be a second report; the session has ended before it.
      EXPECT_FALSE(submit_setting(live.handle, model_setting("fake-a", "m3"))) << c.what;
      // The session thread ends on its own after the failure, so this join returns.
      live.thread.join();
    }
    std::vector<Event> errors = of_type(live.events(), "error");
    ASSERT_EQ(errors.size(), 1u) << c.what << ": reported once";
    const Event& failure = errors[0];
    EXPECT_EQ(failure.kind, "parley");
    EXPECT_TRUE(
        failure.error.starts_with("session persistence failed while saving model metadata: "))
        << failure.error;
    EXPECT_EQ(failure.seq, -1);
    EXPECT_EQ(failure.session, "s1");
    // Provider "fake-a" and model "m1" come from the launch that was running at shutdown; "m2" was
    // never saved.
    EXPECT_EQ(failure.provider, "fake-a");
    EXPECT_EQ(failure.model, "m1");
    EXPECT_EQ(failure.turn, 0);
    EXPECT_EQ(read_event_log("s1").events.size(), logged) << c.what << ": nothing logged";

    Snapshot snap = live.snapshot();
    EXPECT_EQ(snap.status, kStatusStopped);
    EXPECT_EQ(snap.provider, "");
    EXPECT_EQ(snap.model, "");
    EXPECT_EQ(snap.effort, "");
    EXPECT_FALSE(snap.in_turn);
    EXPECT_EQ(snap.queued, 0u);
    // Only the mid-turn case interrupts the runner, and both cases close it exactly once.
    EXPECT_EQ(a->with([](auto& p) { return p.interrupts; }), c.mid_turn ? 1 : 0) << c.what;
    EXPECT_EQ(a->with([](auto& p) { return p.closes; }), 1) << c.what;
  }
}

}  // namespace
}  // namespace parley
