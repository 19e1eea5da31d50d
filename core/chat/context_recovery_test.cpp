/*
 * Exercises context recovery against a scripted provider whose turns are ended by hand, checking
 * the stage persisted in the session's meta document after each step. Recovering opens a live
 * session; overflow sends a message and ends its turn with a context-limit error, and answer ends
 * the running turn with a reply. RecoveryFixture instead writes a session's log and meta files as
 * they would stand in the middle of a recovery, then reopens the session to check which stage the
 * restart reaches and what it delivers.
 */
#include "core/chat/context_recovery.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

namespace fs = std::filesystem;

// Returns null when the meta document has no recovery record, which is how the tests tell that a
// recovery is over.
Json recovery_state(const TempHome& home) {
  Json doc = meta_document(home);
  return doc.contains("context_recovery_state") ? doc["context_recovery_state"] : Json();
}

Event context_limit() {
  return error_event_from_strs("context_limit", "context window exceeded");
}

// Returns a reference into `events`, so the vector must outlive its use. It throws when there is
// no start event, which fails the test.
const Event& last_start(const std::vector<Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type == "start") return *it;
  }
  throw std::runtime_error("no start");
}

// A session on fake-a, whose turns the test ends by hand.
struct Recovering {
  // Members are built in declaration order, so fakes exists before `a` is added to it; live is
  // assigned in the constructor once the scripted provider is configured.
  TempHome home;
  ScriptedProviders fakes;
  std::shared_ptr<ScriptedProvider> a = fakes.add("fake-a");
  LiveSession live;

  explicit Recovering(bool compacts = false,
                      std::chrono::steady_clock::duration limit = kCompactionTimeLimit) {
    // With autoreply off, every turn stays open until answer or emit ends it.
    a->autoreply = false;
    a->compacts = compacts;
    EngineKnobs knobs = scripted_knobs(fakes);
    knobs.compaction_time_limit = limit;
    live = open_session("s1", fakes,
                        {.providers = {"fake-a"},
                         .settings = {model_setting("fake-a", "m1")},
                         .knobs = std::move(knobs)});
  }
  size_t count(const std::string& type) const { return of_type(live.events(), type).size(); }
  // Ends the running turn with a reply and waits until the session has taken it in.
  void answer(const std::string& text) {
    // Counting the ends before replying makes the wait stop at exactly one more end.
    size_t ends = count("end");
    a->reply(text);
    ASSERT_TRUE(live.collected->wait_for("end", ends + 1));
    sync(live);
  }
  // Sends a message that runs out of context, and ends its turn.
  void overflow(const std::string& text) {
    // Waiting for the start first ties the emitted error and end to this message's turn.
    size_t starts = count("start");
    ASSERT_TRUE(submit_message(live.handle, text));
    ASSERT_TRUE(live.collected->wait_for("start", starts + 1));
    a->emit(context_limit());
    a->emit(new_event("end"));
    sync(live);
  }
};

TEST(ContextRecovery, AHandOffCarriesTheSessionThroughEveryStage) {
  Recovering r;
  ASSERT_TRUE(submit_message(r.live.handle, "one"));
  ASSERT_TRUE(r.live.collected->wait_for("start"));
  r.answer("answer one");
  r.overflow("two");

  // The runner cannot compact: hand-off to a fresh native session.
  Json handoff = recovery_state(r.home);
  ASSERT_TRUE(handoff.is_object());
  EXPECT_EQ(handoff["stage"], "Handoff");
  // compact was asked for once even though the fake cannot compact; that refusal is what led to
  // the hand-off.
  EXPECT_EQ(r.a->with([](auto& p) { return p.compactions; }), 1);
  std::vector<Event> events = r.live.events();
  const Event& prompt = last_start(events);
  EXPECT_EQ(prompt.extra["message_id"], handoff["message_id"]);
  const ContextRecovery texts = default_recovery_texts();
  EXPECT_TRUE(prompt.text.starts_with(texts.transcript_header + "\n\n")) << prompt.text;
  EXPECT_TRUE(prompt.text.ends_with("\n\n" + texts.limit_message)) << prompt.text;
  // The transcript holds both of the user's messages and the provider's reply.
  for (const char* said : {"one", "answer one", "two"}) {
    EXPECT_NE(prompt.text.find(said), std::string::npos) << said;
  }
  Json doc = meta_document(r.home);
  int64_t boundary = doc["history_start"].get<int64_t>();
  // The first seq after the hand-off: then come "launch", "new_session" and the prompt.
  EXPECT_EQ(boundary, prompt.seq - 2);
  EXPECT_EQ(events[static_cast<size_t>(boundary) - 1].type, "end");
  // Two opens: the initial one and the hand-off. An empty resume id and no seeds show that the
  // second open is a new native session.
  EXPECT_EQ(r.a->with([](auto& p) { return p.opens; }), 2);
  EXPECT_EQ(r.a->with([](auto& p) { return p.resumes.back(); }), "") << "a new native session";
  EXPECT_TRUE(r.a->with([](auto& p) { return p.seeds.back(); }).empty());
  EXPECT_EQ(r.live.snapshot().status, kStatusBusy);

  // Messages sent meanwhile wait for the recovery.
  ASSERT_TRUE(submit_message(r.live.handle, "three"));
  ASSERT_TRUE(submit_message(r.live.handle, "four"));
  sync(r.live);
  // Only the hand-off prompt has been sent; "three" and "four" stay queued while the recovery
  // runs.
  EXPECT_EQ(r.a->with([](auto& p) { return p.sent.size(); }), 1u);

  r.answer("noted");
  Json continuing = recovery_state(r.home);
  EXPECT_EQ(continuing["stage"], "Continuing");
  EXPECT_EQ(last_start(r.live.events()).text, texts.new_session_message);
  // Continuing opens a third native session, and the boundary moves past the hand-off again.
  EXPECT_EQ(r.a->with([](auto& p) { return p.opens; }), 3);
  EXPECT_GT(meta_document(r.home)["history_start"].get<int64_t>(), boundary);

  r.answer("checking");
  Json resuming = recovery_state(r.home);
  EXPECT_EQ(resuming["stage"], "Resuming");
  EXPECT_EQ(last_start(r.live.events()).text, "three");
  EXPECT_EQ(r.a->with([](auto& p) { return p.sent; }),
            (std::vector<std::string>{texts.new_session_message, "three"}))
      << "the same native session; one queued message per turn";

  r.answer("did three");
  EXPECT_EQ(recovery_state(r.home)["stage"], "Resuming");
  EXPECT_EQ(last_start(r.live.events()).text, "four");

  r.answer("did four");
  // The last queued message has been answered with the queue empty, so finish removes the record
  // and the session waits again.
  EXPECT_TRUE(recovery_state(r.home).is_null()) << "the recovery is over";
  EXPECT_EQ(r.live.snapshot().status, kStatusWaiting);
  EXPECT_EQ(r.live.snapshot().queued, 0u);
  EXPECT_TRUE(meta_document(r.home)["pending"].empty());
}

TEST(ContextRecovery, ACompactionThatOutlastsItsDeadlineHandsOff) {
  // Long enough that the compacting state is surely seen first on a busy machine.
  Recovering r(true, std::chrono::seconds(2));
  r.overflow("one");
  std::vector<Event> events = r.live.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(types_of(events).back(), "config:context_compaction");
  EXPECT_EQ(recovery_state(r.home),
            (Json{{"stage", "Compacting"}, {"message_id", ""}, {"retry", "one"}}));
  EXPECT_TRUE(r.live.snapshot().in_turn);

  // No command comes; the deadline alone moves the session on.
  ASSERT_TRUE(r.live.collected->wait_for("new_session", 2));
  sync(r.live);
  EXPECT_EQ(recovery_state(r.home)["stage"], "Handoff");
  EXPECT_TRUE(last_start(r.live.events()).text.ends_with(default_recovery_texts().limit_message));
}

TEST(ContextRecovery, ACompletedCompactionReplaysTheInterruptedTurn) {
  Recovering r(true);
  ASSERT_TRUE(submit_message(r.live.handle, "one"));
  ASSERT_TRUE(r.live.collected->wait_for("start"));
  // "more" arrives while "one" runs, so it is injected into the same turn and becomes part of the
  // retry text.
  ASSERT_TRUE(submit_message(r.live.handle, "more"));
  ASSERT_TRUE(r.live.collected->wait_for("injected"));
  r.a->emit(context_limit());
  r.a->emit(new_event("end"));
  sync(r.live);
  EXPECT_EQ(recovery_state(r.home)["retry"], "one\n\nmore");

  // This reply ends the compaction turn, which leads to replaying the retry text.
  r.answer("compacted");  // the compaction's end
  Json retrying = recovery_state(r.home);
  EXPECT_EQ(retrying["stage"], "Retrying");
  EXPECT_EQ(retrying["retry"], "one\n\nmore");
  EXPECT_EQ(last_start(r.live.events()).text, "one\n\nmore");
  EXPECT_EQ(r.a->with([](auto& p) { return p.opens; }), 1) << "the same native session";

  r.answer("done again");
  EXPECT_TRUE(recovery_state(r.home).is_null());
  EXPECT_EQ(r.live.snapshot().status, kStatusWaiting);
}

// The hand-off turn is not a Retrying turn, so a context limit there makes the recovery give up
// instead of handing off again.
TEST(ContextRecovery, AContextLimitDuringTheHandOffGivesUp) {
  Recovering r;
  r.overflow("one");
  ASSERT_EQ(recovery_state(r.home)["stage"], "Handoff");
  r.a->emit(context_limit());
  r.a->emit(new_event("end"));
  sync(r.live);
  EXPECT_TRUE(recovery_state(r.home).is_null());
  Event gave_up = of_type(r.live.events(), "error").back();
  EXPECT_EQ(gave_up.kind, "context_limit");
  EXPECT_EQ(gave_up.error, "context_limit");
  EXPECT_EQ(gave_up.extra, (Json{{"recovery_failed", true}}));
  EXPECT_EQ(gave_up.provider, "fake-a");
  EXPECT_EQ(r.live.snapshot().status, kStatusWaiting);
  // After giving up, the snapshot shows no provider.
  EXPECT_EQ(r.live.snapshot().provider, "");
}

// A crash during the hand-off turn ends the recovery as failed: the end is flagged and the crash
// message is kept as the error.
TEST(ContextRecovery, AFailureMidRecoveryTurnEndsItAsFailed) {
  Recovering r;
  r.overflow("one");
  Event crashed = error_event_from_strs("crash", "fake-a exited with 1");
  r.a->emit(crashed);
  sync(r.live);
  std::vector<Event> events = r.live.events();
  EXPECT_EQ(of_type(events, "end").back().extra, (Json{{"context_recovery_failed", true}}));
  EXPECT_EQ(of_type(events, "error").back().error, "fake-a exited with 1");
  EXPECT_TRUE(recovery_state(r.home).is_null());
}

// A session's files as a restart finds them in the middle of a recovery.
class RecoveryFixture : public ::testing::Test {
 protected:
  // One log line to write; turn, extra and kind are copied onto an event whose seq is its index.
  struct Logged {
    std::string type;
    int64_t turn;
    Json extra = Json::object();
    std::string kind = "";
  };

  // Each start gets the text "prompt". The meta document places the boundary at seq 0 and sets a
  // model ask on fake-a, so the reopened session has a provider to deliver to.
  void write(const Json& recovery, const std::vector<PendingMessage>& pending,
             const std::vector<Logged>& events) {
    fs::create_directories(home_.sessions());
    std::string text;
    for (size_t i = 0; i < events.size(); ++i) {
      Event e = new_event(events[i].type);
      e.session = "s1";
      e.provider = "fake-a";
      e.seq = static_cast<int64_t>(i);
      e.turn = events[i].turn;
      e.extra = events[i].extra;
      e.kind = events[i].kind;
      if (e.type == "start") e.text = "prompt";
      text += event_log_line(e) + "\n";
    }
    std::ofstream(home_.sessions() / "s1.jsonl") << text;
    Json pending_json = Json::array();
    for (const auto& m : pending) pending_json.push_back(pending_message_to_value(m));
    Json doc = {{"session", "s1"},
                {"created", "2026-01-01T00:00:00.000Z"},
                {"providers", Json::object()},
                {"pending", pending_json},
                {"settings", {{"ask", ask_to_value(Ask{Ask::Model{"fake-a", "m1", "", false}})}}},
                {"context_recovery_state", recovery},
                {"history_start", 0}};
    std::ofstream(home_.sessions() / "s1.meta.json") << dump_json_pretty(doc);
  }
  LiveSession reopen() {
    // Autoreply is turned off before opening, so whatever turn the restart delivers stays open for
    // inspection.
    a_->autoreply = false;
    return open_session("s1", fakes_, {.providers = {"fake-a"}});
  }
  static Json stage(const char* name, const char* id, const char* retry = "") {
    return Json{{"stage", name}, {"message_id", id}, {"retry", retry}};
  }

  TempHome home_;
  ScriptedProviders fakes_;
  std::shared_ptr<ScriptedProvider> a_ = fakes_.add("fake-a");
};

TEST_F(RecoveryFixture, ARestartResumesEachStageWhereItStood) {
  // Gives a logged start the record's message id M, which marks it as the recovery turn's start.
  const Json started_m = Json{{"message_id", "M"}};
  struct Case {
    const char* name;
    Json recovery;
    std::vector<PendingMessage> pending;
    std::vector<Logged> log;
    const char* stage_after;   // nullptr: the recovery is over
    const char* delivered;     // the text of the start the restart delivers, if any
    bool new_message = false;  // the stage's message id changed
  };
  // A recorded Compacting stage hands off at once. A message still pending is delivered under its
  // own id. A start with no end, or an interrupted end, hands off again under a new id. Completed
  // turns advance as advance_recovery does. In Retrying, a context_limit error hands off, but an
  // error followed by text, or one flagged willRetry, does not count, so the retry finishes.
  const Case cases[] = {
      {"compacting hands off at once",
       stage("Compacting", "", "x"),
       {},
       {},
       "Handoff",
       "Session Limit was hit. New Session will be started",
       true},
      {"an undelivered recovery message is delivered",
       stage("Handoff", "M"),
       {{"M", "hand-off text"}},
       {},
       "Handoff",
       "hand-off text"},
      {"a recovery turn that never ended hands off again",
       stage("Handoff", "M"),
       {},
       {{"start", 0, started_m}},
       "Handoff",
       nullptr,
       true},
      {"an interrupted recovery turn hands off again",
       stage("Continuing", "M"),
       {},
       {{"start", 0, started_m}, {"end", 0, {{"interrupted", true}}}},
       "Handoff",
       nullptr,
       true},
      {"a completed hand-off continues",
       stage("Handoff", "M"),
       {},
       {{"start", 0, started_m}, {"end", 0}},
       "Continuing",
       "New session was auto-started due to context limit. Check on pending work.",
       true},
      {"a completed last turn finishes",
       stage("Resuming", "M"),
       {},
       {{"start", 0, started_m}, {"end", 0}},
       nullptr,
       nullptr},
      {"a completed turn goes on with the queue",
       stage("Continuing", "M"),
       {{"Q", "queued"}},
       {{"start", 0, started_m}, {"end", 0}},
       "Resuming",
       "queued",
       true},
      {"a retry out of context again hands off",
       stage("Retrying", "M", "r"),
       {},
       {{"start", 0, started_m}, {"error", 0, Json::object(), "context_limit"}, {"end", 0}},
       "Handoff",
       nullptr,
       true},
      {"output after an error clears it",
       stage("Retrying", "M", "r"),
       {},
       {{"start", 0, started_m}, {"error", 0, Json::object(), "limit"}, {"text", 0}, {"end", 0}},
       nullptr,
       nullptr},
      {"an error the provider retried does not count",
       stage("Retrying", "M", "r"),
       {},
       {{"start", 0, started_m}, {"error", 0, {{"willRetry", true}}, "crash"}, {"end", 0}},
       nullptr,
       nullptr},
  };
  // Each case starts from an empty sessions directory, so no earlier case's files leak into it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.sessions());
    write(c.recovery, c.pending, c.log);
    LiveSession live = reopen();
    Json after = recovery_state(home_);
    if (!c.stage_after) {
      EXPECT_TRUE(after.is_null()) << after;
      EXPECT_EQ(live.snapshot().status, kStatusWaiting);
    } else {
      EXPECT_EQ(after["stage"], c.stage_after);
      EXPECT_EQ(after["message_id"] != "M", c.new_message) << after;
      std::vector<Event> starts = of_type(live.events(), "start");
      ASSERT_FALSE(starts.empty());
      // The latest start must carry the record's message id, which proves the restart delivered
      // the turn the record names.
      EXPECT_EQ(starts.back().extra["message_id"], after["message_id"]);
      if (c.delivered) {
        EXPECT_TRUE(starts.back().text.ends_with(c.delivered)) << starts.back().text;
      }
    }
  }
}

}  // namespace
}  // namespace parley
