#include "core/chat/event_intake.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

SessionOptions one_provider() {
  return {.providers = {"fake-a"}, .settings = {model_setting("fake-a", "m1")}};
}

// An event sent into the session's channel as a runner would, but without any epoch.
void send_unstamped(const LiveSession& live, Event e) {
  live.handle.sender.send(SessionCommand{SessionCommand::ProviderEvent{std::move(e)}});
}

TEST(EventIntake, EventsOfARunnerNoLongerInUseAreLoggedLateAndChangeNothing) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  LiveSession live = open_session("s1", fakes, one_provider());
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(live.collected->wait_for("end"));
  EventSink old = a->with([](auto& p) { return p.sink; });

  // A launch setting changed: the next message restarts the runner (a new epoch).
  ASSERT_TRUE(submit_setting(live.handle, Setting{Setting::SystemPrompt{"be brief"}}));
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
  const Event& late_text = events[events.size() - 2];
  const Event& late_end = events.back();
  EXPECT_EQ(late_text.text, "stale");
  EXPECT_EQ(late_text.extra, (Json{{"late", true}}));
  EXPECT_EQ(late_text.turn, 0) << "the turn its runner served";
  EXPECT_EQ(late_end.extra, (Json{{"late", true}}));
  EXPECT_TRUE(live.snapshot().in_turn) << "a late end ends nothing";
  EXPECT_EQ(live.snapshot().status, kStatusBusy);

  // Unstamped: late only when it names another provider than the running one.
  Event foreign = text_event("from elsewhere");
  foreign.provider = "fake-z";
  send_unstamped(live, foreign);
  send_unstamped(live, text_event("anonymous"));
  sync(live);
  events = live.events();
  EXPECT_EQ(events[events.size() - 2].extra, (Json{{"late", true}}));
  EXPECT_EQ(events.back().extra, Json::object());

  a->reply("fresh");
  ASSERT_TRUE(live.collected->wait_for("end", 3));
  EXPECT_EQ(meta_document(home)["providers"]["fake-a"]["synced"], late_text.seq - 1)
      << "the watermark stays below the late content";
  EXPECT_EQ(live.snapshot().status, kStatusWaiting);
}

TEST(EventIntake, AStampedEventIsStillLateFromAnotherProviderOrProcessGeneration) {
  TempHome home;
  ScriptedProviders fakes;
  auto a = fakes.add("fake-a");
  a->autoreply = false;
  a->generation = 3;
  LiveSession live = open_session("s1", fakes, one_provider());
  ASSERT_TRUE(submit_message(live.handle, "one"));
  ASSERT_TRUE(live.collected->wait_for("start"));

  Event foreign = text_event("not mine");
  foreign.provider = "fake-z";
  a->emit(foreign);
  Event old_process = error_event_from_strs("crash", "app-server exited");
  old_process.extra = Json{{"_parley_generation", 2}};
  a->emit(old_process);
  sync(live);
  std::vector<Event> events = live.events();
  EXPECT_EQ(events[events.size() - 2].extra, (Json{{"late", true}}));
  EXPECT_EQ(events.back().extra, (Json{{"late", true}})) << "the private key is gone";
  EXPECT_TRUE(live.snapshot().in_turn) << "a crash of an earlier process fails nothing";

  Event this_process = error_event_from_strs("crash", "app-server exited");
  this_process.extra = Json{{"_parley_generation", 3}};
  a->emit(this_process);
  ASSERT_TRUE(live.collected->wait_for("end"));
  sync(live);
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
  a->emit(notice);
  sync(live);
  auto count = [&] {
    size_t n = 0;
    for (const Event& e : live.events()) n += e.type == "config" && e.text == "unsupported";
    return n;
  };
  EXPECT_EQ(count(), 1u);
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
  error.extra = Json{{"detail", "prompt is too long"}};
  a->emit(error);
  a->emit(new_event("end"));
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
  for (const char* type : {"end", "error", "config", "usage", "Text", "text "}) {
    EXPECT_FALSE(is_turn_content(type)) << type;
  }
  EXPECT_TRUE(extra_flag(Json{{"late", true}}, "late"));
  EXPECT_FALSE(extra_flag(Json{{"late", "true"}}, "late"));
  EXPECT_FALSE(extra_flag(Json{{"late", 1}}, "late"));
}

}  // namespace
}  // namespace parley
