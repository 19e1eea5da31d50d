/*
 * Tests load_session against files written under a temporary home: defaults for a new session, the
 * turn counter and seq taken from the log, pending messages the log shows delivered, a last turn
 * left open, lenient settings and which load failure is kept. The Loading fixture writes the
 * metadata and log of session s1 by path and loads it. Each table-driven test clears the sessions
 * directory before every case. One test starts the session thread after a failed load and checks
 * how the commands queued before it are answered.
 */
#include "core/chat/session_loading.h"

#include <filesystem>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  // Makes the parent directories first, since a test may write before any session file exists.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class Loading : public ::testing::Test {
 protected:
  fs::path meta_path(const std::string& id = "s1") const {
    return home_.sessions() / (id + ".meta.json");
  }
  fs::path log_path(const std::string& id = "s1") const {
    return home_.sessions() / (id + ".jsonl");
  }
  Json meta(const std::string& id = "s1") const { return *parse_json(read_file(meta_path(id))); }
  void write_meta_doc(const Json& doc, const std::string& id = "s1") const {
    write_file(meta_path(id), dump_json_pretty(doc));
  }
  // Writes a log of events of these types (and turns, -1 for none), seq 0, 1, ...
  void write_log(const std::vector<std::pair<std::string, int64_t>>& events,
                 const std::vector<Json>& extras = {}) const {
    std::string text;
    for (size_t i = 0; i < events.size(); ++i) {
      Event e = new_event(events[i].first);
      e.session = "s1";
      // Seq equals the index, so a log of n events ends at seq n-1, which the tests compare with
      // the snapshot's seq.
      e.seq = static_cast<int64_t>(i);
      e.turn = events[i].second;
      // Extras pair with events by index; events past the end of `extras` keep their default
      // extra.
      if (i < extras.size()) e.extra = extras[i];
      text += event_log_line(e) + "\n";
    }
    write_file(log_path(), text);
  }
  static SessionState load(std::vector<std::string> providers = {"a"},
                           std::optional<std::string> cwd = std::nullopt) {
    return load_session("s1", std::move(providers), std::move(cwd), EventSubscriber()).first;
  }
  // Just enough metadata to load, with empty providers and pending lists, so the cases differ only
  // in their settings.
  Json doc_with(Json settings) const {
    return Json{{"session", "s1"},
                {"created", "2026-01-01T00:00:00.000Z"},
                {"providers", Json::object()},
                {"pending", Json::array()},
                {"settings", std::move(settings)}};
  }

  TempHome home_;
};

TEST_F(Loading, ANewSessionGetsDefaultsAndItsMetadataFile) {
  // The home is passed as cwd so that its canonical form can be checked below.
  SessionState state = load({"a", "b"}, home_.path().string());
  EXPECT_FALSE(state.load_error);
  // No log was written, so seq and turn both start at -1.
  EXPECT_EQ(state.log.last_seq, -1);
  EXPECT_EQ(state.turns.turn, -1);
  EXPECT_EQ(state.ask, (Ask{Ask::Intelligence{5, std::nullopt}}));
  EXPECT_EQ(state.active_providers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state.launch.cwd, fs::canonical(home_.path()).string());
  // The stored subagents and mcp flags default to false and are kept inverted, so both disable
  // flags read true.
  EXPECT_TRUE(state.launch.disable_subagents);
  EXPECT_TRUE(state.launch.disable_mcp);
  EXPECT_TRUE(state.launch.model.empty());
  EXPECT_TRUE(state.autoremove);
  EXPECT_EQ(state.recovery_texts, default_recovery_texts());
  Snapshot snap = state.status->read();
  EXPECT_EQ(snap.status, kStatusIdle);
  EXPECT_EQ(snap.seq, -1);
  EXPECT_EQ(snap.queued, 0u);
  EXPECT_EQ(snap.providers, state.active_providers);

  Json doc = meta();
  for (const char* key : {"session", "created", "updated", "providers", "pending", "settings"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  // All nine settings are written back in their stored sense: mcp and subagents are false where
  // the disable flags are true.
  EXPECT_EQ(doc["settings"],
            (Json{{"active_providers", {"a", "b"}},
                  {"append_system_prompt", ""},
                  {"ask", {{"how", "intelligence"}, {"value", 5}}},
                  {"autoremove", true},
                  {"context_recovery", context_recovery_to_value(default_recovery_texts())},
                  {"cwd", fs::canonical(home_.path()).string()},
                  {"mcp", false},
                  {"subagents", false},
                  {"system_prompt", ""}}));
  EXPECT_EQ(default_recovery_texts().transcript_header.size(), 119u);

  // Loading it again changes nothing, not even `updated`.
  std::string before = read_file(meta_path());
  // Loading again with other providers keeps the stored pair, since `providers` only fills in when
  // none are stored, and leaves the file byte for byte as it was.
  SessionState again = load({"c"});
  EXPECT_EQ(read_file(meta_path()), before);
  EXPECT_EQ(again.active_providers, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Loading, TheTurnComesFromTheLog) {
  // Turns are present, so the largest one wins: 2.
  write_log({{"start", 0}, {"text", 1}, {"end", 2}});
  EXPECT_EQ(load().turns.turn, 2);
  // No turns: each of the three starts adds one to -1, giving 2; the text and the end count
  // nothing.
  write_log({{"start", -1}, {"start", -1}, {"text", -1}, {"start", -1}, {"end", -1}});
  EXPECT_EQ(load().turns.turn, 2);
  SessionState loaded = load();
  // The last start is followed by an end that is not late, so nothing is appended and five events
  // give seq 4.
  EXPECT_EQ(loaded.status->read().seq, 4);
}

TEST_F(Loading, DeliveredMessagesAreReconciled) {
  Json doc = doc_with(Json::object());
  doc["pending"] = Json::array({{{"id", "A"}, {"text", "one"}}, {{"id", "B"}, {"text", "two"}}});
  write_meta_doc(doc);
  // The lone start names A, so A counts as delivered and leaves pending while B stays; that start
  // also has no end, so its turn is closed first.
  write_log({{"start", 0}}, {Json{{"message_id", "A"}}});
  SessionState state = load();
  ASSERT_EQ(state.queue.pending.size(), 1u);
  EXPECT_EQ(state.queue.pending[0], (PendingMessage{"B", "two"}));
  EXPECT_EQ(meta()["pending"], Json::array({{{"id", "B"}, {"text", "two"}}}));
  EXPECT_TRUE(meta().contains("updated"));
  EXPECT_EQ(state.status->read().queued, 1u);
}

TEST_F(Loading, ALastTurnWithoutAnEndIsClosedAsUnansweredAndNotDeliveredAgain) {
  const Json a{{"message_id", "A"}};
  const Json late{{"late", true}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> log;
    std::vector<Json> extras;
    int64_t cut_turn;  // -1: the log is left as it is
  };
  // In the third case the only end is marked late, which unended_turn skips, so turn 0 is still
  // open; the last two cases either end their turn or never start one.
  const Case cases[] = {
      {"the daemon stopped in the first turn", {{"start", 0}, {"text", 0}}, {a}, 0},
      {"in a later turn",
       {{"start", 0}, {"end", 0}, {"start", 1}, {"thinking", 1}},
       {Json::object(), Json::object(), a},
       1},
      {"only a late end after the start", {{"start", 0}, {"end", 0}}, {a, late}, 0},
      {"the turn ended", {{"start", 0}, {"text", 0}, {"end", 0}}, {a}, -1},
      {"no turn at all", {{"config", -1}}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.sessions());
    Json doc = doc_with(Json::object());
    // A is pending in every case, and every case with extras puts A's message_id on a start, so
    // `delivered` below is true exactly when the log shows A delivered.
    doc["pending"] = Json::array({{{"id", "A"}, {"text", "one"}}});
    write_meta_doc(doc);
    write_log(c.log, c.extras);
    SessionState state = load();
    ASSERT_FALSE(state.load_error) << *state.load_error;
    // Re-reads the log from disk, since the loaded state swaps its own copy away.
    const std::vector<Event> events = read_event_log("s1").events;
    EXPECT_TRUE(state.log.events.empty()) << "the session keeps no copy of its history";
    // Seq counts the appended closing events too: in the first case two logged events plus the
    // crash and the end give seq 3.
    EXPECT_EQ(state.status->read().seq, static_cast<int64_t>(events.size()) - 1);
    // A delivered message is not delivered again; one never delivered still waits.
    bool delivered = !c.extras.empty();
    EXPECT_EQ(state.queue.pending.size(), delivered ? 0u : 1u);
    if (c.cut_turn < 0) {
      EXPECT_EQ(events.size(), c.log.size());
      EXPECT_TRUE(state.outbox.empty());
      continue;
    }
    ASSERT_EQ(events.size(), c.log.size() + 2);
    const Event& error = events[events.size() - 2];
    const Event& end = events.back();
    // Every start here carries a turn, so the closing events take that turn rather than the
    // derived counter.
    EXPECT_EQ((std::tuple{error.type, error.kind, error.error, error.turn}),
              (std::tuple{std::string("error"), std::string("crash"), std::string(kTurnCutShort),
                          c.cut_turn}));
    EXPECT_EQ((std::tuple{end.type, end.extra, end.turn}),
              (std::tuple{std::string("end"), Json{{"interrupted", true}}, c.cut_turn}));
    // Logged for good, and handed to the listeners with the first new events.
    ASSERT_EQ(state.outbox.size(), 2u);
    // Outbox entries carry no snapshot yet, so only the event is compared.
    EXPECT_EQ(state.outbox.back().event, end);
    // The next load finds the turn closed.
    load();
    // The appended end is not late, so the next load finds no open turn and appends nothing.
    EXPECT_EQ(read_event_log("s1").events.size(), events.size());
  }
}

TEST_F(Loading, SettingsAreReadLeniently) {
  struct Case {
    const char* name;
    Json settings;
    std::function<void(const SessionState&, const Json& stored)> check;
  };
  // A link to a real directory lets the cwd cases check that links are resolved.
  fs::create_directories(home_.path() / "real");
  fs::create_symlink(home_.path() / "real", home_.path() / "link");
  const std::string real = fs::canonical(home_.path() / "real").string();
  const Case cases[] = {
      {"bare integer ask",
       {{"ask", 7}},
       [](const SessionState& s, const Json& stored) {
         EXPECT_EQ(s.ask, (Ask{Ask::Intelligence{7, std::nullopt}}));
         // A bare integer is turned into the object form when it is written back.
         EXPECT_EQ(stored["ask"], (Json{{"how", "intelligence"}, {"value", 7}}));
       }},
      {"unreadable ask",
       {{"ask", "fast"}},
       [](const SessionState& s, const Json&) {
         EXPECT_EQ(s.ask, (Ask{Ask::Intelligence{5, std::nullopt}}));
       }},
      {"partial recovery texts",
       {{"context_recovery", {{"limit_message", "stop"}}}},
       [](const SessionState& s, const Json&) {
         ContextRecovery want = default_recovery_texts();
         // Only the given text replaces its default; the other two stay as they were.
         want.limit_message = "stop";
         EXPECT_EQ(s.recovery_texts, want);
       }},
      {"recovery text of another type",
       {{"context_recovery", {{"limit_message", 3}}}},
       [](const SessionState& s, const Json&) {
         // A number where a text belongs leaves the default text in place.
         EXPECT_EQ(s.recovery_texts, default_recovery_texts());
       }},
      {"providers with a number",
       {{"active_providers", {"x", 1}}},
       [](const SessionState& s, const Json&) {
         // One element that is not a string rejects the whole array, so the providers argument, a,
         // is used instead.
         EXPECT_EQ(s.active_providers, std::vector<std::string>{"a"});
       }},
      {"no providers",
       {{"active_providers", Json::array()}},
       [](const SessionState& s, const Json&) { EXPECT_TRUE(s.active_providers.empty()); }},
      {"an unknown key survives",
       {{"note", "keep me"}, {"mcp", true}},
       [](const SessionState& s, const Json& stored) {
         EXPECT_EQ(stored["note"], "keep me");
         EXPECT_FALSE(s.launch.disable_mcp);
         EXPECT_EQ(stored["mcp"], true);
       }},
      {"empty cwd takes the argument through its link",
       {{"cwd", ""}},
       [&](const SessionState& s, const Json& stored) {
         // An empty stored cwd falls through to the argument, the link, which resolves to the real
         // directory and is stored in that form.
         EXPECT_EQ(s.launch.cwd, real);
         EXPECT_EQ(stored["cwd"], real);
       }},
      {"a missing directory is kept as given",
       {{"cwd", "/no/such/dir"}},
       [](const SessionState& s, const Json&) { EXPECT_EQ(s.launch.cwd, "/no/such/dir"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.sessions());
    write_meta_doc(doc_with(c.settings));
    // Every case passes the link as cwd; a stored non-empty cwd, as in the missing-directory case,
    // takes precedence over it.
    SessionState state = load({"a"}, (home_.path() / "link").string());
    EXPECT_FALSE(state.load_error);
    c.check(state, meta()["settings"]);
  }
}

TEST_F(Loading, FailuresAreKeptInOrderOfPrecedence) {
  struct Case {
    const char* name;
    std::string meta_text;  // empty: no metadata file
    std::string log_text;   // empty: no log
    const char* error;      // nullptr: loads; "*": fails with the reader's own words
  };
  Event first = new_event("text");
  first.session = "s1";
  first.seq = 0;
  const std::string one_event = event_log_line(first) + "\n";
  // Overlays top-level keys onto the minimal document and returns it as text.
  auto doc = [&](Json extra) {
    Json d = doc_with(Json::object());
    for (auto& [k, v] : extra.items()) d[k] = v;
    return dump_json_pretty(d);
  };
  // history_start is checked against the seq after the log's last: one event at seq 0 allows 1 but
  // not 2, and with no log the bound is 0, so 5 fails. A missing message id fails the Retrying
  // stage but not Compacting.
  const Case cases[] = {
      {"metadata that is not JSON", "{not json", "", "*"},
      {"duplicate pending ids",
       doc({{"pending", {{{"id", "x"}, {"text", "1"}}, {{"id", "x"}, {"text", "2"}}}}}), "",
       "loading existing session metadata: pending[1].id duplicates an earlier message"},
      {"history start at the next seq", doc({{"history_start", 1}}), one_event, nullptr},
      {"history start beyond it", doc({{"history_start", 2}}), one_event,
       "loading context recovery: invalid history boundary"},
      {"history start without a log", doc({{"history_start", 5}}), "",
       "loading context recovery: invalid history boundary"},
      {"retrying without a message id",
       doc({{"context_recovery_state",
             {{"stage", "Retrying"}, {"message_id", ""}, {"retry", "x"}}}}),
       "", "loading context recovery: message id is missing"},
      {"compacting without a message id",
       doc({{"context_recovery_state",
             {{"stage", "Compacting"}, {"message_id", ""}, {"retry", "x"}}}}),
       "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.sessions());
    if (!c.meta_text.empty()) write_file(meta_path(), c.meta_text);
    if (!c.log_text.empty()) write_file(log_path(), c.log_text);
    SessionState state = load();
    if (!c.error) {
      EXPECT_FALSE(state.load_error) << *state.load_error;
      continue;
    }
    ASSERT_TRUE(state.load_error);
    if (std::string_view(c.error) != "*") {
      EXPECT_EQ(*state.load_error, c.error);
    }
    // A failed load never writes the metadata file.
    if (!c.meta_text.empty()) {
      // Every write in load_session is skipped once a failure is recorded, so the file keeps its
      // original text.
      EXPECT_EQ(read_file(meta_path()), c.meta_text);
    }
  }
  // A corrupt log is reported ahead of bad metadata.
  fs::remove_all(home_.sessions());
  write_file(meta_path(), "[]");
  write_file(log_path(), "{\"v\":2}\n");
  // The log's error is checked first, and a later failure never replaces the first one kept.
  EXPECT_TRUE(load().load_error->starts_with("loading existing session log: "));
}

TEST_F(Loading, TheThreadReportsAKeptLoadFailureAndAnswersEveryCommand) {
  write_file(meta_path(), R"({"pending": [{"id": "x", "text": "1"}, {"id": "x", "text": "2"}]})");
  ScriptedProviders fakes;
  auto collected = std::make_shared<Collected>();
  auto [state, handle] = load_session("s1", {"a"}, std::nullopt,
                                      EventSubscriber([collected](std::vector<LoggedEvent> events) {
                                        for (LoggedEvent& e : events)
                                          collected->add(std::move(e.event));
                                      }));
  EXPECT_EQ(read_snapshot(handle).status, kStatusIdle);
  auto settings = submit_settings(handle, {Setting{Setting::Mcp{true}}});
  // Both commands are queued before the thread starts, and the channel holds them until the thread
  // reads them.
  auto startup = request_startup(handle);
  ASSERT_TRUE(settings && startup);
  auto thread = spawn_session(std::move(state));
  ASSERT_TRUE(thread);
  const std::string why =
      "loading existing session metadata: pending[1].id duplicates an earlier message";
  // Neither command is applied: each is answered with the kept failure.
  EXPECT_EQ(settings->recv(), (ReplyResult(std::unexpected("session persistence failed: " + why))));
  EXPECT_EQ(startup->recv(), (ReplyResult(std::unexpected("session persistence failed: " + why))));
  thread->join();
  EXPECT_EQ(read_snapshot(handle).status, kStatusStopped);
  std::vector<Event> events = collected->events();
  // The subscriber gets only the one error of kind parley, and no log file is created.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "parley");
  EXPECT_EQ(events[0].error,
            "session persistence failed while opening durable session state: " + why);
  EXPECT_FALSE(fs::exists(log_path()));
  // Whoever asks next is told why.
  EXPECT_EQ(submit_message(handle, "hi"),
            (std::expected<void, std::string>(std::unexpected(
                "session s1 is no longer running: session persistence failed while opening "
                "durable session state: " +
                why))));
}

TEST(CanonicalPath, ResolvesWhatExistsAndKeepsTheRest) {
  TempHome home;
  // The trailing /./ is resolved away.
  EXPECT_EQ(canonical_path_or_given(home.path().string() + "/./"),
            fs::canonical(home.path()).string());
  EXPECT_EQ(canonical_path_or_given("relative/missing"), "relative/missing");
  // A path with a NUL byte is returned before realpath is called, since its C string would end at
  // the NUL.
  EXPECT_EQ(canonical_path_or_given(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace parley
