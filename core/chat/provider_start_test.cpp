/*
 * Tests getting a provider running: live sessions driven by scripted fake providers, and the
 * factory and seed helpers called directly on a hand-built SessionState. Each test gets its own
 * TempHome and registers fakes through ScriptedProviders. It then exchanges messages or submits
 * settings, and checks two things: the fakes' counters (opens, closes, resumes, retunes, seeds,
 * injected) and the "config" events in the log. One test rewrites the stored metadata between two
 * sessions so the reopened provider cannot resume its native session.
 */
#include "core/chat/provider_start.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/chat/runner_factory.h"
#include "core/chat/session_store.h"
#include "core/chat/test_session.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

// Counts "config" events whose text matches; the bool adds 0 or 1 to n.
size_t count_config(const std::vector<Event>& events, const std::string& text) {
  size_t n = 0;
  for (const Event& e : events) n += e.type == "config" && e.text == text;
  return n;
}

// Sends `text` and waits for the answer's end (the providers here answer at once).
void exchange(LiveSession& live, const std::string& text) {
  // Ends already logged are counted first, so the wait is for this message's end and not an
  // earlier one.
  size_t ends = of_type(live.events(), "end").size();
  ASSERT_TRUE(submit_message(live.handle, text));
  ASSERT_TRUE(live.collected->wait_for("end", ends + 1));
  sync(live);
}

// Both fakes are usable providers; the model setting alone decides which one the session picks.
SessionOptions with_model(const std::string& provider, const std::string& model) {
  return {.providers = {"fake-a", "fake-b"}, .settings = {model_setting(provider, model)}};
}

// A system prompt is fixed at launch, so the runner is closed and reopened before "two". The first
// open starts a new native session (resume ""), and the second resumes it. Only one "new_session"
// is logged, while "launch" is logged twice.
TEST(ProviderStart, ALaunchSettingChangeRestartsTheProviderBeforeTheNextMessage) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  LiveSession live = open_session("s1", fakes, with_model("fake-a", "m1"));
  exchange(live, "one");
  const std::string native = a->native_id;

  ASSERT_TRUE(submit_setting(live.handle, Setting{Setting::Autoremove{false}}));
  ASSERT_TRUE(submit_setting(live.handle, Setting{Setting::SystemPrompt{"be brief"}}));
  EXPECT_EQ(a->with([](auto& p) { return p.closes; }), 0) << "a setting restarts nothing";
  exchange(live, "two");

  EXPECT_EQ(a->with([](auto& p) { return p.opens; }), 2);
  EXPECT_EQ(a->with([](auto& p) { return p.closes; }), 1);
  EXPECT_EQ(a->with([](auto& p) { return p.resumes; }), (std::vector<std::string>{"", native}));
  EXPECT_TRUE(a->with([](auto& p) { return p.seeds.back(); }).empty())
      << "a resumed session is not fed its own events";
  std::vector<Event> events = live.events();
  EXPECT_EQ(count_config(events, "launch"), 2u);
  EXPECT_EQ(of_type(events, "new_session").size(), 1u);
  EXPECT_EQ(a->with([](auto& p) { return p.sent; }), std::vector<std::string>{"two"});
  EXPECT_EQ(of_type(events, "text").back().text, "echo: two");

  // Autoremove alone restarts nothing.
  ASSERT_TRUE(submit_setting(live.handle, Setting{Setting::Autoremove{true}}));
  exchange(live, "three");
  EXPECT_EQ(a->with([](auto& p) { return p.opens; }), 2);
}

// However the stored native session is lost, the provider is opened afresh on the whole
// history, and the new session's id is kept.
TEST(ProviderStart, ALostNativeSessionIsReseededWithTheWholeHistory) {
  // stored is written into the metadata before the reopen. resumes lists what the reopen was asked
  // to resume, in order: the stored id first when it can be tried, then "" for a fresh native
  // session.
  struct Case {
    const char* name;
    std::string stored;                // the id the metadata holds
    std::vector<std::string> resumes;  // the opens of the reopened session
    std::optional<Json> reseed;        // what the "reseed" says, members checked
  } cases[] = {
      {"the provider no longer has it", "gone-42", {"gone-42", ""}, Json{{"lost", "gone-42"}}},
      {"the provider fails on it",
       "refuse-42",
       {"refuse-42", ""},
       Json{{"lost", "refuse-42"}, {"failed", "fake-a cannot resume refuse-42"}}},
      {"no agent could be given it",
       std::string("bad\x01id"),
       {""},
       Json{{"lost", nullptr}, {"unusable", "it holds a control character"}}},
      // A watermark without an id: what the provider was told is held by no session of it.
      {"it was never kept", "", {""}, std::nullopt},
  };
  // Every case gets a fresh home and fresh fakes, so counters and metadata do not carry over
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ScriptedProviders fakes;
    auto a = fakes.add("fake-a");
    {
      // The first session is scoped so that it ends before its metadata file is rewritten below.
      LiveSession live = open_session("s1", fakes, with_model("fake-a", "m1"));
      exchange(live, "one");
    }
    Json doc = meta_document(home);
    // Only the id is replaced; the rest of the stored record, including the watermark, stays as
    // the first session left it.
    doc["providers"]["fake-a"]["id"] = c.stored;
    std::ofstream(home.sessions() / "s1.meta.json") << dump_json_pretty(doc);

    LiveSession live = open_session("s1", fakes, {.providers = {"fake-a"}});
    std::vector<Event> events = live.events();
    // The log ends with "launch" and "new_session", preceded by "reseed" when the case expects
    // one.
    ASSERT_GE(events.size(), c.reseed ? 3u : 2u);
    EXPECT_EQ(events.back().type, "new_session");
    EXPECT_EQ(events.back().extra["native"], a->native_id);
    EXPECT_EQ(events[events.size() - 2].text, "launch");
    if (c.reseed) {
      const Event& before = events[events.size() - 3];
      EXPECT_EQ((std::pair{before.text, before.provider}),
                (std::pair{std::string("reseed"), std::string("fake-a")}));
      // Only the members listed in the case are checked, so "reseed" may carry more.
      for (const auto& [key, value] : c.reseed->items()) EXPECT_EQ(before.extra[key], value) << key;
    } else {
      EXPECT_EQ(count_config(events, "reseed"), 0u);
    }
    auto resumes = a->with([](auto& p) { return p.resumes; });
    // The first resume is the first session's open (""). The rest belong to the reopen, for
    // example {"gone-42", ""} when the stored id is tried and then abandoned.
    ASSERT_EQ(resumes.size(), c.resumes.size() + 1);
    EXPECT_EQ(std::vector<std::string>(resumes.begin() + 1, resumes.end()), c.resumes);
    std::vector<std::string> seeded = types_of(a->with([](auto& p) { return p.seeds.back(); }));
    // The fresh session is seeded with everything from the first exchange: its start, thinking and
    // text events.
    EXPECT_EQ(seeded, (std::vector<std::string>{"start", "thinking", "text"}));
    // The new native id replaces the stored one that was lost.
    EXPECT_EQ(meta_document(home)["providers"]["fake-a"]["id"], a->native_id);
  }
}

// An id an agent reported that could not go where ids go is not kept.
TEST(ProviderStart, AnUnusableNativeIdIsNotKept) {
  // store_native_id succeeds for each id, but keeps only "ok-1". A newline, 300 characters or a
  // leading dash leave the stored id empty.
  TempHome home;
  SessionState state = bare_session_state("s1");
  for (const std::string& id :
       std::vector<std::string>{"ok-1", "two\nlines", std::string(300, 'x'), "-flag"}) {
    ASSERT_TRUE(store_native_id(state, "p", id));
    bool usable = id == "ok-1";
    EXPECT_EQ(meta_document(home)["providers"]["p"]["id"], usable ? id : "") << id;
  }
}

// Changing only model and effort retunes the running runner: one "retune", and still only one
// "launch".
TEST(ProviderStart, AModelChangeRetunesTheRunningProviderInPlace) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  LiveSession live = open_session("s1", fakes, with_model("fake-a", "m1"));
  exchange(live, "one");
  ASSERT_TRUE(submit_setting(live.handle, model_setting("fake-a", "m2", "high")));
  exchange(live, "two");
  std::vector<Event> events = live.events();
  EXPECT_EQ(count_config(events, "retune"), 1u);
  EXPECT_EQ(count_config(events, "launch"), 1u);
  EXPECT_EQ(a->with([](auto& p) { return p.retunes; }), std::vector<std::string>{"m2/high"});
  EXPECT_EQ(live.snapshot().model, "m2");
  EXPECT_EQ(live.snapshot().effort, "high");

  // A runner that refuses is set aside, refuses again when taken back, and is replaced by a
  // new one resuming the same native session.
  a->with([](auto& p) { return p.tunable = false; });
  const std::string native = a->native_id;
  ASSERT_TRUE(submit_setting(live.handle, model_setting("fake-a", "m3")));
  exchange(live, "three");
  // Three retunes: m2/high accepted, m3 refused by the running runner, then m3 refused again by
  // the same runner taken back. The second open resumes the native session the refusing runner
  // held.
  EXPECT_EQ(a->with([](auto& p) { return p.retunes.size(); }), 3u);
  EXPECT_EQ(a->with([](auto& p) { return p.opens; }), 2);
  EXPECT_EQ(a->with([](auto& p) { return p.resumes.back(); }), native);
  EXPECT_EQ(live.snapshot().model, "m3");
}

// Switching to fake-b parks fake-a's runner instead of closing it.
TEST(ProviderStart, SwitchingBackTakesTheSetAsideRunnerBack) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  auto b = fakes.add("fake-b");
  LiveSession live = open_session("s1", fakes, with_model("fake-a", "m1"));
  exchange(live, "one");
  ASSERT_TRUE(submit_setting(live.handle, model_setting("fake-b", "m1")));
  exchange(live, "two");
  EXPECT_EQ(a->with([](auto& p) { return p.closes; }), 0) << "a is kept aside";
  EXPECT_EQ(live.snapshot().provider, "fake-b");
  // b starts a new native session, fed everything so far.
  EXPECT_EQ(types_of(b->with([](auto& p) { return p.seeds.back(); })),
            (std::vector<std::string>{"start", "thinking", "text"}));

  // Switching back reuses the parked runner: opens stays 1, and the runner is brought up to date
  // by one injection.
  ASSERT_TRUE(submit_setting(live.handle, model_setting("fake-a", "m1")));
  exchange(live, "three");
  EXPECT_EQ(a->with([](auto& p) { return p.opens; }), 1) << "taken back, not reopened";
  auto injected = a->with([](auto& p) { return p.injected; });
  ASSERT_EQ(injected.size(), 1u);
  std::vector<std::string> fed;
  for (const Event& e : injected[0]) fed.push_back(e.type + ":" + e.text);
  // What b's turn added, without a's own events.
  EXPECT_EQ(fed, (std::vector<std::string>{"start:two", "thinking:", "text:echo: two"}));
  std::vector<Event> events = live.events();
  EXPECT_EQ(of_type(events, "switch_provider").size(), 2u);
  EXPECT_EQ(of_type(events, "text").back().provider, "fake-a");
  // An empty extra on the last text shows that fake-a's events are logged plainly again after the
  // switch back.
  EXPECT_EQ(of_type(events, "text").back().extra, Json::object()) << "its events count again";
}

// The state is built by hand: a runner opened on "thread-1" is installed with the launch record of
// its pick, and "thread-1" is stored as its native id. Then the system prompt is changed, and that
// prompt is fixed when a native session opens.
TEST(ProviderStart, ASessionWhosePromptsAreFixedIsReleasedWhenTheyChange) {
  TempHome home;
  ScriptedProviders fakes;
  auto fixed = fakes.add("fake-a");
  fixed->fixed_prompts = true;
  auto [state, handle] =
      load_session("s1", {"fake-a"}, std::nullopt, EventSubscriber(),
                   EngineKnobs{.extra_runners = fakes.maker(), .resolver = first_usable});
  state.ask = Ask{Ask::Model{"fake-a", "gpt", "", false}};
  auto runner = std::make_unique<ScriptedRunner>(fixed, "s1", EventSink());
  ASSERT_TRUE(runner->open("thread-1", {}));
  state.slot.running_launch = launch_settings(state, Pick{"fake-a", "gpt", "", false});
  state.slot.runner = std::move(runner);
  ASSERT_TRUE(set_provider_session_id(state.meta, "fake-a", "thread-1"));
  state.launch.system_prompt = "new prompt";

  // The next runner does not start, which shows what the release left.
  fixed->startable = false;
  auto prepared = prepare_provider(state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "fake-a would not start") << "the release happened before";
  std::vector<Event> logged = read_event_log("s1").events;
  ASSERT_EQ(logged.size(), 1u);
  const Event& reopening = logged[0];
  EXPECT_EQ(reopening.text, "reopening");
  EXPECT_EQ(reopening.provider, "fake-a");
  EXPECT_EQ(reopening.extra,
            (Json{{"was", "thread-1"},
                  {"why", "its system prompt is fixed when the session is opened"}}));
  // The release forgets the stored id and watermark, so the next open cannot resume "thread-1".
  EXPECT_EQ(meta_document(home)["providers"]["fake-a"], (Json{{"id", ""}, {"synced", -1}}));
  EXPECT_EQ(fixed->closes, 1);
  EXPECT_FALSE(state.slot.runner);
}

// Provider names are matched exactly: a different letter case is unknown. A scripted runner
// registered under a driver's id is never used, because the driver is matched first.
TEST(ProviderStart, TheFactoryKnowsOnlyWhatServesAName) {
  TempHome home;
  ScriptedProviders fakes;
  fakes.add("claude-code-cli");  // a scripted runner under a driver's id is never opened
  auto [state, handle] = load_session("s1", {}, std::nullopt, EventSubscriber(),
                                      EngineKnobs{.extra_runners = fakes.maker()});
  for (const char* name : {"Claude-Code-CLI", "nobody"}) {
    auto opened = open_runner(state, name, state.launch, "", 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), std::string("unknown provider ") + name);
  }
  // The driver's own runner, whether or not claude can be started here.
  auto driver = open_runner(state, "claude-code-cli", state.launch, "", 0);
  if (driver) {
    EXPECT_EQ(dynamic_cast<ScriptedRunner*>(driver->runner.get()), nullptr);
    driver->runner->close();
  } else {
    EXPECT_TRUE(driver.error().starts_with("could not start claude: ")) << driver.error();
  }
  // Three open_runner calls came before this line, and each took an epoch whether it failed or
  // not.
  EXPECT_EQ(state.slot.next_epoch, 4u) << "a failed open uses up its epoch";
  fakes.add("fake-a");
  state.knobs.extra_runners = fakes.maker();
  auto opened = open_runner(state, "fake-a", state.launch, "", 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->epoch, 4u);
  // open_runner records the session's current turn for the new epoch; it is -1 here because no
  // turn has run yet.
  EXPECT_EQ(state.slot.epoch_turns.at(4), -1);
}

TEST(ProviderStart, SeedsLeaveOutTheProvidersOwnEventsWhenResuming) {
  TempHome home;
  auto [state, handle] = load_session("s1", {}, std::nullopt, EventSubscriber());
  // Each added event gets the next seq, so the six events below are seq 0 to 5.
  auto add = [&](const std::string& type, const std::string& provider, Json extra) {
    Event e = new_event(type);
    e.provider = provider;
    e.extra = std::move(extra);
    ASSERT_TRUE(append_event(state, std::move(e)));
  };
  add("start", "", Json::object());
  add("text", "a", Json::object());
  add("text", "a", Json{{"late", true}});
  add("text", "a", Json{{"late", "true"}});
  add("end", "a", Json::object());
  add("text", "b", Json::object());
  auto seqs = [](const std::vector<Event>& events) {
    std::vector<int64_t> out;
    for (const Event& e : events) out.push_back(e.seq);
    return out;
  };
  // "end" (seq 4) is not turn content, so it is never seeded.
  EXPECT_EQ(seqs(events_for_seed(state, "a", 0, false)), (std::vector<int64_t>{0, 1, 2, 3, 5}));
  // When resuming, fake-a's own events 1 and 3 are left out. Seq 2 stays because its "late" is
  // true. Seq 3 goes because a string "true" is not the flag.
  EXPECT_EQ(seqs(events_for_seed(state, "a", 0, true)), (std::vector<int64_t>{0, 2, 5}));
  state.recovering.history_start = 3;
  // The start is max(1, 3) = 3, so nothing before the last hand-off is seeded.
  EXPECT_EQ(seqs(events_for_seed(state, "a", 1, false)), (std::vector<int64_t>{3, 5}));
}

}  // namespace
}  // namespace parley
