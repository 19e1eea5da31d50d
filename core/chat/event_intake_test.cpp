/*
 * Tests how a live session takes in provider events, using scripted fake providers that the test
 * drives with emit and reply. Events taken in one batch must be on disk before any listener sees
 * them, and each must carry its own snapshot. Floods of standard-error lines are capped per turn.
 * Events from a replaced runner, another provider or another process generation are logged as late
 * and change nothing. Repeated notices are logged once until their setting changes, and some
 * errors must not end a turn or start a failover. Each test then reads the event log, the snapshot
 * or the meta document.
 */
#include "core/chat/event_intake.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

// The base options for most tests here: the single fake provider "fake-a", with its model setting
// set to "m1".
SessionOptions one_provider() {
  return {.providers = {"fake-a"}, .settings = {model_setting("fake-a", "m1")}};
}

// An event sent into the session's channel as a runner would, but without any epoch.
void send_unstamped(const LiveSession& live, Event e) {
  // Wraps the event as a ProviderEvent command and sends it on the session's channel without going
  // through a runner's sink, so it arrives with no epoch or generation note.
  live.handle.sender.send(SessionCommand{SessionCommand::ProviderEvent{std::move(e)}});
}

// Events that wait together are taken in together (one write and one sync of the log), and
// still each counts only once it is on disk: nothing is handed to the listeners before the log
// holds it, and each carries the session's state as it was right after that event, not after
// the last of them.
TEST(EventIntake, EventsTakenTogetherCountOnlyOnceLoggedAndEachShowsItsOwnState) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  // With autoreply off the turn stays open until the test emits "end", so the session is busy for
  // the whole burst.
  a->autoreply = false;
  std::vector<std::string> problems;  // found on the session thread
  std::vector<std::pair<Event, Snapshot>> handed;
  SessionOptions options = one_provider();
  // Runs at each hand-over. It rereads the log from disk and requires that the event's seq index
  // an identical logged event, which can only hold if the write came before the hand-over.
  options.on_handed = [&](const LoggedEvent& e) {
    std::vector<Event> logged = read_event_log("s1").events;
    if (e.event.seq < 0 || e.event.seq >= static_cast<int64_t>(logged.size()) ||
        logged[e.event.seq] != e.event) {
      problems.push_back("handed over before it was logged: " + e.event.type);
    }
    if (!e.after) problems.push_back("handed over without its state: " + e.event.type);
    // A missing snapshot is already recorded as a problem; a default Snapshot is stored so the
    // checks below still run.
    handed.emplace_back(e.event, e.after ? *e.after : Snapshot());
  };
  LiveSession live = open_session("s1", fakes, std::move(options));
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(live.collected->wait_for("start"));

  // The session thread waits in its hand-over while the runner queues a burst behind it.
  live.collected->hold();
  a->emit(text_event("held"));
  ASSERT_TRUE(live.collected->wait_parked());
  for (int i = 0; i < 20; ++i) a->emit(text_event("burst " + std::to_string(i)));
  a->emit(new_event("end"));
  live.collected->release();
  ASSERT_TRUE(live.collected->wait_for("end"));
  sync(live);

  EXPECT_EQ(problems, std::vector<std::string>{});
  std::vector<Event> logged = read_event_log("s1").events;
  // Seq must equal the position in the log, so batching skipped and duplicated no number.
  for (size_t i = 0; i < logged.size(); ++i) ASSERT_EQ(logged[i].seq, static_cast<int64_t>(i));
  // "held", 20 burst texts and "end" make 22 hand-overs, plus any from before the hold.
  ASSERT_GE(handed.size(), 22u);
  for (const auto& [event, after] : handed) {
    if (event.type != "text") continue;
    // Each text must show its own seq while still busy in a turn. A snapshot taken once after the
    // whole batch would show the end's seq and the waiting status instead.
    EXPECT_EQ(std::tuple(after.status, after.in_turn, after.seq),
              std::tuple(std::string(kStatusBusy), true, event.seq))
        << event.text << ": the turn was still running";
  }
  // Only the final hand-over, the end, may show the turn finished.
  const auto& [end, after_end] = handed.back();
  EXPECT_EQ(end.type, "end");
  EXPECT_EQ(std::tuple(after_end.status, after_end.in_turn, after_end.seq),
            std::tuple(std::string(kStatusWaiting), false, end.seq));
}

// An agent that pours error lines onto its standard error: a turn logs the first ones and sums
// up the rest in one event before its end; the next turn starts counting anew.
TEST(EventIntake, AFloodOfStandardErrorLinesIsSummedUpOncePerTurn) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  a->autoreply = false;
  LiveSession live = open_session("s1", fakes, one_provider());
  auto stderr_line = [](int i) {
    return error_event_from_strs("stderr", "error: line " + std::to_string(i));
  };
  // kStderrErrorsPerTurn lines fit under the cap, so the summary must count exactly the 70 beyond
  // it.
  const int lines = static_cast<int>(kStderrErrorsPerTurn) + 70;
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(live.collected->wait_for("start"));
  for (int i = 0; i < lines; ++i) a->emit(stderr_line(i));
  a->reply("done");
  ASSERT_TRUE(live.collected->wait_for("end"));
  ASSERT_TRUE(submit_message(live.handle, "two"));
  ASSERT_TRUE(live.collected->wait_for("start", 2));
  // Three lines in the second turn are under the cap and must each be logged, which proves the
  // count restarts with each turn.
  for (int i = 0; i < 3; ++i) a->emit(stderr_line(i));
  a->reply("done again");
  ASSERT_TRUE(live.collected->wait_for("end", 2));

  std::vector<Event> logged = read_event_log("s1").events;
  std::vector<std::string> shape;
  for (const Event& e : logged) {
    if (e.type == "error") {
      // An error carrying an "unlogged" member is the summary; every other error is one logged
      // line.
      shape.push_back(e.extra.contains("unlogged") ? "sum" : "line");
    } else if (e.type == "start" || e.type == "end") {
      shape.push_back(e.type);
    }
  }
  std::vector<std::string> expected = {"start"};
  // First turn: start, the capped lines, one summary, end. The second turn follows with its three
  // lines.
  expected.insert(expected.end(), kStderrErrorsPerTurn, "line");
  expected.insert(expected.end(), {"sum", "end", "start", "line", "line", "line", "end"});
  EXPECT_EQ(shape, expected);
  auto sum = std::find_if(logged.begin(), logged.end(),
                          [](const Event& e) { return e.extra.contains("unlogged"); });
  ASSERT_NE(sum, logged.end());
  EXPECT_EQ(sum->kind, "stderr");
  EXPECT_EQ(sum->extra["unlogged"], 70);
  EXPECT_EQ(sum->provider, "fake-a");
  // The summary belongs to the first turn (turn 0) and names the provider whose standard error
  // flooded.
  EXPECT_EQ(sum->turn, 0);
}

TEST(EventIntake, EventsOfARunnerNoLongerInUseAreLoggedLateAndChangeNothing) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  LiveSession live = open_session("s1", fakes, one_provider());
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(live.collected->wait_for("end"));
  // Keeps the first runner's sink. Calling it after the restart delivers events stamped with the
  // old runner's epoch.
  EventSink old = a->with([](auto& p) { return p.sink; });

  // A launch setting changed: the next message restarts the runner (a new epoch).
  ASSERT_TRUE(submit_setting(live.handle, Setting{Setting::SystemPrompt{"be brief"}}));
  // The new runner must not answer by itself, so the turn is still running when the stale events
  // arrive.
  a->with([](auto& p) { return p.autoreply = false; });
  ASSERT_TRUE(submit_message(live.handle, "two"));
  ASSERT_TRUE(live.collected->wait_for("start", 2));

  Event stale = text_event("stale");
  stale.provider = "fake-a";
  old(stale);
  Event stale_end = new_event("end");
  stale_end.provider = "fake-a";
  old(stale_end);
  sync(live);
  std::vector<Event> events = live.events();
  // The stale text and the stale end are the last two logged, in that order.
  const Event late_text = events[events.size() - 2];  // a copy: `events` is read again below
  const Event& late_end = events.back();
  EXPECT_EQ(late_text.text, "stale");
  EXPECT_EQ(late_text.extra, (Json{{"late", true}}));
  EXPECT_EQ(late_text.turn, 0) << "the turn its runner served";
  EXPECT_EQ(late_end.extra, (Json{{"late", true}}));
  // The late end was logged but closed no turn, so the session stays busy.
  EXPECT_TRUE(live.snapshot().in_turn) << "a late end ends nothing";
  EXPECT_EQ(live.snapshot().status, kStatusBusy);

  // Unstamped: late only when it names another provider than the running one.
  Event foreign = text_event("from elsewhere");
  foreign.provider = "fake-z";
  // Unstamped and naming "fake-z" while "fake-a" runs: logged late.
  send_unstamped(live, foreign);
  // Unstamped with no provider named: taken as the running runner's, so its extra stays an empty
  // object.
  send_unstamped(live, text_event("anonymous"));
  sync(live);
  events = live.events();
  EXPECT_EQ(events[events.size() - 2].extra, (Json{{"late", true}}));
  EXPECT_EQ(events.back().extra, Json::object());

  a->reply("fresh");
  ASSERT_TRUE(live.collected->wait_for("end", 3));
  // The synced mark for fake-a must stop one below the late text, so late content is never counted
  // as already synced.
  EXPECT_EQ(meta_document(home)["providers"]["fake-a"]["synced"], late_text.seq - 1)
      << "the watermark stays below the late content";
  EXPECT_EQ(live.snapshot().status, kStatusWaiting);
}

// "fake-a", which answers nothing by itself, attached to `generation` of its shared process.
std::shared_ptr<ScriptedProvider> attached_to_generation(ScriptedProviders& fakes,
                                                         uint64_t generation) {
  auto a = fakes.add("fake-a");
  a->autoreply = false;
  a->generation = generation;
  return a;
}

// A session of "fake-a" in the middle of a turn.
LiveSession in_a_turn(ScriptedProviders& fakes) {
  LiveSession live = open_session("s1", fakes, one_provider());
  EXPECT_TRUE(submit_message(live.handle, "one"));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning void
  // and this one returns a LiveSession.
  EXPECT_TRUE(live.collected->wait_for("start"));
  return live;
}

TEST(EventIntake, AStampedEventIsStillLateFromAnotherProviderOrProcessGeneration) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = attached_to_generation(fakes, 3);
  LiveSession live = in_a_turn(fakes);

  Event foreign = text_event("not mine");
  foreign.provider = "fake-z";
  // Emitted through the current runner, but it names "fake-z", so it is still late.
  a->emit(foreign);
  Event old_process = error_event_from_strs("crash", "app-server exited");
  // Generation 2 is not the attached process's 3, so this crash is logged late and fails no turn.
  a->emit(old_process, EventNote{.generation = 2});
  sync(live);
  std::vector<Event> events = live.events();
  EXPECT_EQ(events[events.size() - 2].extra, (Json{{"late", true}}));
  EXPECT_EQ(events.back().extra, (Json{{"late", true}})) << "nothing private in the event";
  EXPECT_TRUE(live.snapshot().in_turn) << "a crash of an earlier process fails nothing";

  Event this_process = error_event_from_strs("crash", "app-server exited");
  // The same crash stamped with the current generation 3 ends the turn as failed.
  a->emit(this_process, EventNote{.generation = 3});
  ASSERT_TRUE(live.collected->wait_for("end"));
  sync(live);
  EXPECT_EQ(of_type(live.events(), "end").back().extra, (Json{{"failed", "crash"}}));
}

// An agent's own members are data: an error object that happens to carry the name of the
// engine's bookkeeping is logged as it came and counts as the error it is.
TEST(EventIntake, AnAgentsMembersNamedLikeTheBookkeepingAreOnlyData) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = attached_to_generation(fakes, 3);
  LiveSession live = in_a_turn(fakes);

  Event crash = error_event_from_strs("crash", "app-server exited");
  // Members spelled like engine bookkeeping, with values that would make the crash stale if they
  // were read as stamps.
  crash.extra = Json{{"_parley_generation", 2}, {"_parley_runner_epoch", 0}};
  a->emit(crash);
  ASSERT_TRUE(live.collected->wait_for("end"));
  sync(live);
  std::vector<Event> errors = of_type(live.events(), "error");
  auto logged = std::find_if(errors.begin(), errors.end(),
                             [](const Event& e) { return e.error == "app-server exited"; });
  ASSERT_NE(logged, errors.end());
  // The members must be logged unchanged and not marked late, and the crash must end the turn.
  EXPECT_EQ(logged->extra, crash.extra) << "kept, and not late";
  EXPECT_EQ(of_type(live.events(), "end").back().extra, (Json{{"failed", "crash"}}));
}

TEST(EventIntake, RepeatedNoticesAreLoggedOnceUntilTheirSettingChanges) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  LiveSession live = open_session("s1", fakes, one_provider());
  Event notice = config_event("unsupported");
  notice.extra = Json{{"setting", "mcp"}};
  a->emit(notice);
  // The second identical notice must be dropped.
  a->emit(notice);
  sync(live);
  auto count = [&] {
    size_t n = 0;
    // The bool adds as 0 or 1, counting matching notices.
    for (const Event& e : live.events()) n += e.type == "config" && e.text == "unsupported";
    return n;
  };
  EXPECT_EQ(count(), 1u);
  // Changing the mcp setting resets the dedup, so the same notice is logged again.
  ASSERT_TRUE(submit_setting(live.handle, Setting{Setting::Mcp{true}}));
  a->emit(notice);
  sync(live);
  EXPECT_EQ(count(), 2u);
}

TEST(EventIntake, ErrorsThatDoNotEndATurnByThemselves) {
  struct Case {
    const char* name;
    std::vector<Event> before_end;
  };
  Event retrying = error_event_from_strs("unavailable", "overloaded, retrying");
  // willRetry marks an error the provider retries on its own.
  retrying.extra = Json{{"willRetry", true}};
  Event limited = error_event_from_strs("limit", "rate limited");
  const Case cases[] = {
      {"an error the provider retries itself", {retrying}},
      {"a limit followed by more output", {limited, text_event("recovered")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ScriptedProviders fakes;
    auto a = fakes.add("fake-a");
    // A second provider exists, so a wrongly triggered failover would show up as provider_removed
    // or switch_provider.
    fakes.add("fake-b");
    a->autoreply = false;
    LiveSession live = open_session("s1", fakes, {.providers = {"fake-a", "fake-b"}});
    ASSERT_TRUE(submit_message(live.handle, "one"));
    ASSERT_TRUE(live.collected->wait_for("start"));
    for (const Event& e : c.before_end) a->emit(e);
    a->reply("done");
    ASSERT_TRUE(live.collected->wait_for("end"));
    sync(live);
    for (const Event& e : live.events()) {
      EXPECT_NE(e.text, "provider_removed");
      EXPECT_NE(e.type, "switch_provider");
    }
    EXPECT_EQ(live.snapshot().status, kStatusWaiting);
    // The turn ended normally on the first provider.
    EXPECT_EQ(live.snapshot().provider, "fake-a");
  }
}

TEST(EventIntake, AnErrorThatMentionsTheContextWindowIsAContextLimit) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  a->autoreply = false;
  LiveSession live = open_session("s1", fakes, one_provider());
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(live.collected->wait_for("start"));
  Event error = error_event_from_strs("crash", "request failed");
  // The kind says crash, but the detail mentions a prompt that is too long, so the error is
  // reclassified as context_limit.
  error.extra = Json{{"detail", "prompt is too long"}};
  a->emit(error);
  a->emit(new_event("end"));
  // Waits for the second new_session, which the context-limit recovery opens after the turn's end.
  ASSERT_TRUE(live.collected->wait_for("new_session", 2));
  sync(live);
  EXPECT_EQ(of_type(live.events(), "error").at(0).kind, "context_limit");
  EXPECT_EQ(meta_document(home)["context_recovery_state"]["stage"], "Handoff")
      << "a runner that cannot compact hands off";
}

TEST(EventIntake, TurnContentTypes) {
  for (const char* type : {"text", "start", "injected", "thinking", "tool.call", "tool.result"}) {
    EXPECT_TRUE(is_turn_content(type)) << type;
  }
  // Matching is exact and case-sensitive, so "Text" and "text " are not content.
  for (const char* type : {"end", "error", "config", "usage", "Text", "text "}) {
    EXPECT_FALSE(is_turn_content(type)) << type;
  }
  EXPECT_TRUE(extra_flag(Json{{"late", true}}, "late"));
  // Only a JSON boolean true counts; the string "true" and the number 1 do not.
  EXPECT_FALSE(extra_flag(Json{{"late", "true"}}, "late"));
  EXPECT_FALSE(extra_flag(Json{{"late", 1}}, "late"));
}

}  // namespace
}  // namespace parley
