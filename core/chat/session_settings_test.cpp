/*
 * Exercises settings end to end through a live session thread, and once directly through
 * apply_session_setting. Checks cover the metadata file, the logged "config" event, the snapshot
 * and the state after a reload. The two failure tests break the sessions directory while settings
 * are being applied. They check that the failing setting stops the session, that later settings in
 * the same batch are never applied, and that a startup request queued behind them is answered with
 * the failure's reason.
 */
#include "core/chat/session_settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

namespace fs = std::filesystem;

// One table row per setting kind: the metadata key it lands under, the stored JSON, the event text
// and the event extra.
TEST(SessionSettings, EachSettingIsStoredAppliedAndRecorded) {
  TempHome home;
  fs::create_directories(home.path() / "real");
  fs::create_symlink(home.path() / "real", home.path() / "link");
  // The target of the "link" symlink, which a Cwd setting given the link must store.
  const std::string real = fs::canonical(home.path() / "real").string();
  ContextRecovery texts{"L", "N", "T"};
  struct Case {
    Setting setting;
    const char* key;
    Json stored;
    const char* event_text;
    Json event_extra;
  };
  const Case cases[] = {
      {Setting{Setting::ActiveProviders{{"b", "a"}}}, "active_providers", Json{"b", "a"},
       "providers", Json{{"providers", {"b", "a"}}}},
      {Setting{Setting::Model{Ask{Ask::Key{"k"}}}}, "ask", Json{{"how", "key"}, {"key", "k"}},
       "model", Json{{"ask", {{"how", "key"}, {"key", "k"}}}}},
      {Setting{Setting::SystemPrompt{"h\u00e9llo"}}, "system_prompt", "h\u00e9llo", "system_prompt",
       Json{{"chars", 5}}},
      {Setting{Setting::AppendSystemPrompt{""}}, "append_system_prompt", "", "append_system_prompt",
       Json{{"chars", 0}}},
      {Setting{Setting::Subagents{true}}, "subagents", true, "subagents", Json{{"on", true}}},
      {Setting{Setting::Mcp{false}}, "mcp", false, "mcp", Json{{"on", false}}},
      {Setting{Setting::Autoremove{false}}, "autoremove", false, "autoremove_unauthenticated",
       Json{{"on", false}}},
      {Setting{Setting::Cwd{(home.path() / "link").string()}}, "cwd", real, "cwd",
       Json{{"cwd", real}}},
      {Setting{Setting::Cwd{"/no/such/place"}}, "cwd", "/no/such/place", "cwd",
       Json{{"cwd", "/no/such/place"}}},
      {Setting{Setting::ContextRecovery{texts}}, "context_recovery",
       context_recovery_to_value(texts), "context_recovery", context_recovery_to_value(texts)},
  };
  ScriptedProviders fakes;
  LiveSession live = open_session("s1", fakes, {.providers = {"a"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_text);
    ASSERT_TRUE(submit_setting(live.handle, c.setting));
    EXPECT_EQ(meta_document(home)["settings"][c.key], c.stored);
    // The setting's own event is the latest one logged once submit_setting has returned.
    Event recorded = live.events().back();
    EXPECT_EQ(recorded.type, "config");
    EXPECT_EQ(recorded.text, c.event_text);
    EXPECT_EQ(recorded.extra, c.event_extra);
  }
  // The snapshot holds the last value of each setting; for cwd that is the second Cwd row,
  // "/no/such/place".
  Snapshot snap = live.snapshot();
  EXPECT_EQ(snap.providers, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(snap.ask, (Ask{Ask::Key{"k"}}));
  EXPECT_EQ(snap.cwd, "/no/such/place");

  // The same value again is recorded again but not written again.
  Json before = meta_document(home);
  // Mcp is already false from the table, so the metadata's "updated" must stay the same while a
  // new "mcp" event is still logged.
  ASSERT_TRUE(submit_setting(live.handle, Setting{Setting::Mcp{false}}));
  EXPECT_EQ(meta_document(home)["updated"], before["updated"]);
  EXPECT_EQ(live.events().back().text, "mcp");

  // Everything survives a reload.
  live.stop();
  // Reading the settings back from disk: Subagents{true} gives disable_subagents false and
  // Mcp{false} gives disable_mcp true.
  auto [state, handle] = load_session("s1", {}, std::nullopt, EventSubscriber());
  EXPECT_FALSE(state.launch.disable_subagents);
  EXPECT_TRUE(state.launch.disable_mcp);
  EXPECT_FALSE(state.autoremove);
  EXPECT_EQ(state.launch.system_prompt, "h\u00e9llo");
  EXPECT_EQ(state.recovery_texts, texts);
}

TEST(SessionSettings, SettingTheProvidersStartsANewFailoverPass) {
  TempHome home;
  auto [state, handle] = load_session("s1", {"a", "b"}, std::nullopt, EventSubscriber());
  // Pretends "a" already failed in the current pass, so the test can see the provider setting
  // clear it.
  state.failed_this_pass = {"a"};
  ASSERT_TRUE(apply_session_setting(state, Setting{Setting::ActiveProviders{{"a", "b"}}}));
  EXPECT_TRUE(state.failed_this_pass.empty());
  EXPECT_EQ(read_snapshot(handle).providers, (std::vector<std::string>{"a", "b"}));
}

TEST(SessionSettings, AFailedSettingStopsTheListAndTheSession) {
  TempHome home;
  ScriptedProviders fakes;
  LiveSession live = open_session("s1", fakes, {.providers = {"a"}});
  ReplyResult answer;
  {
    BrokenSessionsDir broken(home);
    // The first changes nothing on disk (recorded through the open log), the second must
    // write and cannot.
    answer = await_settings(live.handle,
                            {Setting{Setting::Mcp{false}}, Setting{Setting::Subagents{true}},
                             Setting{Setting::Autoremove{false}}});
    live.thread.join();
  }
  ASSERT_FALSE(answer);
  // The setting's error carries the failing step's context as its prefix.
  EXPECT_TRUE(answer.error().starts_with("saving subagent metadata: ")) << answer.error();
  std::vector<Event> events = live.events();
  ASSERT_GE(events.size(), 2u);
  // The mcp setting went through before the failure, and the parley error event comes right after
  // it.
  EXPECT_EQ(events[events.size() - 2].text, "mcp");
  EXPECT_EQ(events.back().kind, "parley");
  EXPECT_TRUE(events.back().error.starts_with(
      "session persistence failed while saving subagent metadata: "));
  EXPECT_EQ(live.snapshot().status, kStatusStopped);
  // Subagents is left at false on disk, and Autoremove, queued after the failure, never reaches
  // the metadata.
  EXPECT_EQ(meta_document(home)["settings"]["subagents"], false);
  EXPECT_EQ(meta_document(home)["settings"]["autoremove"], true);
}

TEST(SessionSettings, AnOpenWhoseSettingsFailIsAnsweredAsFailed) {
  TempHome home;
  ScriptedProviders fakes;
  auto [state, handle] = load_session("s1", {"a"}, std::nullopt, EventSubscriber());
  // The settings and the startup request are queued before the thread exists, so the thread
  // handles them in that order.
  auto settings = submit_settings(handle, {Setting{Setting::Mcp{true}}});
  auto startup = request_startup(handle);
  ASSERT_TRUE(settings && startup);
  std::optional<ReplyResult> settings_answer, startup_answer;
  {
    BrokenSessionsDir broken(home);
    auto thread = spawn_session(std::move(state));
    ASSERT_TRUE(thread);
    settings_answer = settings->recv();
    startup_answer = startup->recv();
    thread->join();
  }
  ASSERT_TRUE(settings_answer && startup_answer);
  ASSERT_FALSE(*settings_answer);
  EXPECT_TRUE(settings_answer->error().starts_with("saving MCP metadata: "));
  // The open waiting behind it is told the failure's own reason.
  EXPECT_EQ(*startup_answer, (ReplyResult(std::unexpected("session persistence failed while " +
                                                          settings_answer->error()))));
  // After the failed setting the status record shows the session stopped.
  EXPECT_EQ(read_snapshot(handle).status, kStatusStopped);
}

}  // namespace
}  // namespace parley
