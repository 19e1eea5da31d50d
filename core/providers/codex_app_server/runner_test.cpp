// The Codex runner against the fake app-server: opening a thread (fresh, resumed, with
// history, with the skills switched off), turns started and steered, retune, interrupt,
// compaction, close, and a crash with two sessions attached.
#include <gtest/gtest.h>

#include "core/providers/codex_app_server/codex_test_support.h"
#include "core/providers/codex_app_server/runner.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::CodexTest;
using testing::EventRecorder;

Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

RunnerOptions options(std::string cwd = "/work") {
  RunnerOptions o;
  o.cwd = std::move(cwd);
  o.disable_mcp = true;
  return o;
}

Event spoken(std::string_view type, std::string text) {
  Event e = new_event(type);
  e.text = std::move(text);
  return e;
}

class CodexRunnerTest : public CodexTest {
 protected:
  std::unique_ptr<CodexRunner> opened(RunnerOptions o = options(), const std::string& resume = "",
                                      std::vector<Event> prior = {}) {
    auto runner = std::make_unique<CodexRunner>(std::move(o), recorder_.sink());
    auto done = runner->open(resume, std::move(prior));
    EXPECT_TRUE(done.has_value()) << done.error();
    return runner;
  }

  // Waits until the app-server has seen the runner's turn start.
  bool turn_running(CodexRunner& runner) {
    auto app = find_live_app_server();
    return app &&
           testing::eventually([&] { return !active_turn_id(*app, runner.native_id()).empty(); });
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Event& e : recorder_.of_type(kEventText)) out.push_back(e.text);
    return out;
  }

  EventRecorder recorder_;
};

TEST_F(CodexRunnerTest, OpensAThreadAndRunsTurns) {
  RunnerOptions o = options();
  o.model = "gpt-x";
  o.system_prompt = "be brief";
  o.append_system_prompt = "and kind";
  auto runner = opened(o);
  EXPECT_EQ(runner->name(), "codex-app-server");
  EXPECT_TRUE(runner->native_launch());
  EXPECT_TRUE(runner->up());
  EXPECT_TRUE(runner->still_up());
  std::string thread = runner->native_id();
  EXPECT_EQ(thread.rfind("thread-", 0), 0u) << thread;
  auto app = find_live_app_server().shared();
  ASSERT_TRUE(app);
  EXPECT_EQ(runner->attached(), app->generation);

  std::vector<Json> starts = requests("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(
      starts[0]["params"],
      parse(
          R"({"approvalPolicy":"never","baseInstructions":"be brief","cwd":"/work",)"
          R"("developerInstructions":"and kind","model":"gpt-x","sandbox":"danger-full-access"})"));
  EXPECT_TRUE(requests("skills/list").empty()) << "subagents enabled: skills stay";
  EXPECT_TRUE(requests("thread/inject_items").empty()) << "no history, no injection";
  EXPECT_TRUE(recorder_.events().empty()) << "MCP disabled: no notice";

  EXPECT_EQ(runner->send("hello"), SendOutcome::NextTurn);
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd));
  EXPECT_EQ(runner->send("RUN: make"), SendOutcome::NextTurn);
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd, 2));
  EXPECT_EQ(texts(), (std::vector<std::string>{"echo: hello", "echo: RUN: make"}));
  std::vector<Json> turns = requests("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["params"],
            parse(std::string(R"({"input":[{"text":"hello","type":"text"}],"model":"gpt-x",)") +
                  R"("summary":"none","threadId":")" + thread + R"("})"));

  std::vector<Event> events = recorder_.events();
  std::vector<std::string> types;
  for (const Event& e : events) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"thinking", "text", "end", "tool.call", "tool.result",
                                             "thinking", "text", "end"}));
  const Event& call = events[3];
  EXPECT_EQ(call.tool, "shell");
  EXPECT_EQ(call.args, parse(R"({"command":"make"})"));
  EXPECT_EQ(events[4].id, call.id);
  EXPECT_EQ(events[4].result, "ran make\n");
  EXPECT_TRUE(events[4].ok);
  for (const Event& e : events) {
    EXPECT_EQ(e.provider, "codex-app-server");
    EXPECT_EQ(e.model, "gpt-x");
    EXPECT_EQ(e.native["thread_id"], thread);
  }
  EXPECT_EQ(events[2].extra["usage"]["tokenUsage"]["total"]["totalTokens"], 7);
  EXPECT_EQ(events[2].extra["status"], "completed");
}

TEST_F(CodexRunnerTest, McpNoticeComesEvenWhenTheOpenFails) {
  testing::ScopedEnv path("PATH", "/nonexistent");
  RunnerOptions o = options();
  o.disable_mcp = false;
  CodexRunner runner(o, recorder_.sink());
  auto done = runner.open("", {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().rfind("could not start codex app-server: ", 0), 0u) << done.error();
  EXPECT_FALSE(runner.attached());
  EXPECT_FALSE(runner.up());
  std::vector<Event> events = recorder_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "config");
  EXPECT_EQ(events[0].text, "unsupported");
  EXPECT_EQ(events[0].provider, "codex-app-server");
  EXPECT_EQ(events[0].extra,
            parse(R"({"ignored":["enable_mcp"],)"
                  R"("why":"codex always runs in a jailed CODEX_HOME, so MCP cannot load"})"));
}

TEST_F(CodexRunnerTest, ThreadIds) {
  struct Case {
    const char* scenario;
    const char* resume;
    bool fresh;  // a new thread instead of the one asked for
  };
  for (const Case& c : std::vector<Case>{{"", "old-thread", false},
                                         {"resume-no-id", "old-thread", false},
                                         {"resume-fails", "old-thread", true},
                                         {"", "", true}}) {
    scenario(c.scenario);
    auto runner = opened(options(), c.resume);
    if (c.fresh) {
      EXPECT_EQ(runner->native_id().rfind("thread-", 0), 0u) << c.scenario;
    } else {
      EXPECT_EQ(runner->native_id(), "old-thread") << c.scenario;
    }
    runner->close();
    stop_every_app_server();
  }
  std::vector<Json> resumes = requests("thread/resume");
  ASSERT_EQ(resumes.size(), 3u);
  EXPECT_EQ(resumes[0]["params"],
            parse(R"({"approvalPolicy":"never","cwd":"/work","sandbox":"danger-full-access",)"
                  R"("threadId":"old-thread"})"));

  scenario("thread-no-id");
  CodexRunner runner(options(), recorder_.sink());
  auto done = runner.open("", {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "codex started a thread with no id");
  EXPECT_EQ(runner.native_id(), "");
  EXPECT_FALSE(runner.attached());
}

TEST_F(CodexRunnerTest, SkillsAreSwitchedOffOncePerDirectory) {
  scenario("skills-broken-once");
  RunnerOptions o = options("/a");
  o.disable_subagents = true;
  auto first = opened(o);  // the broken answer: nothing recorded
  EXPECT_EQ(requests("skills/list").size(), 1u);
  EXPECT_TRUE(requests("skills/config/write").empty());
  auto second = opened(o);
  auto third = opened(o);
  EXPECT_EQ(requests("skills/list").size(), 2u);
  std::vector<Json> writes = requests("skills/config/write");
  ASSERT_EQ(writes.size(), 1u) << "only the enabled skill";
  EXPECT_EQ(writes[0]["params"], parse(R"({"enabled":false,"name":"alpha"})"));
  std::vector<Json> lists = requests("skills/list");
  EXPECT_EQ(lists[1]["params"], parse(R"({"cwds":["/a"]})"));
  RunnerOptions b = options("/b");
  b.disable_subagents = true;
  auto elsewhere = opened(b);
  EXPECT_EQ(requests("skills/list").size(), 3u);
  EXPECT_EQ(starts(), 1u) << "four runners, one app-server";
}

TEST_F(CodexRunnerTest, HistoryIsInjectedAtOpenAndLater) {
  std::vector<Event> prior = {spoken(kEventStart, "question"), spoken(kEventText, "answer"),
                              config_event("launch"), spoken(kEventInjected, "more")};
  auto runner = opened(options(), "", prior);
  std::vector<Json> injected = requests("thread/inject_items");
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(
      dump_json(injected[0]["params"]["items"]),
      R"([{"content":[{"text":"question","type":"input_text"}],"role":"user","type":"message"},)"
      R"({"content":[{"text":"answer","type":"output_text"}],"role":"assistant","type":"message"},)"
      R"({"content":[{"text":"more","type":"input_text"}],"role":"user","type":"message"}])");
  EXPECT_EQ(injected[0]["params"]["threadId"], runner->native_id());

  EXPECT_TRUE(runner->inject({config_event("retune")})) << "nothing to say: still usable";
  EXPECT_EQ(requests("thread/inject_items").size(), 1u);
  EXPECT_TRUE(runner->inject({spoken(kEventText, "elsewhere")}));
  EXPECT_EQ(requests("thread/inject_items").size(), 2u);

  stop_every_app_server();
  scenario("inject-fails");
  CodexRunner refused(options(), recorder_.sink());
  auto done = refused.open("", prior);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "thread/inject_items: cannot inject");
  EXPECT_FALSE(refused.attached());
  EXPECT_FALSE(refused.native_id().empty()) << "the thread id stays known";
  auto later = opened();
  EXPECT_FALSE(later->inject({spoken(kEventText, "x")}));
}

TEST_F(CodexRunnerTest, MessagesDuringATurnAreSteeredIn) {
  testing::ScopedEnv slow("FAKE_CODEX_SLOW_MS", "1500");
  auto runner = opened();
  EXPECT_EQ(runner->send("SLOW one"), SendOutcome::NextTurn);
  ASSERT_TRUE(turn_running(*runner));
  std::string active = active_turn_id(*find_live_app_server(), runner->native_id());
  EXPECT_EQ(runner->send("and two"), SendOutcome::SameTurn);
  std::vector<Json> steers = requests("turn/steer");
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0]["params"]["expectedTurnId"], active);
  EXPECT_EQ(steers[0]["params"]["input"], parse(R"([{"text":"and two","type":"text"}])"));
  EXPECT_EQ(requests("turn/start").size(), 1u);
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd));

  // Codex folds a message into the turn it answered last.
  EXPECT_EQ(runner->send("FOLD"), SendOutcome::SameTurn);
}

TEST_F(CodexRunnerTest, RefusedSteerStartsATurn) {
  testing::ScopedEnv slow("FAKE_CODEX_SLOW_MS", "1500");
  scenario("steer-refused");
  auto runner = opened();
  EXPECT_EQ(runner->send("SLOW one"), SendOutcome::NextTurn);
  ASSERT_TRUE(turn_running(*runner));
  EXPECT_EQ(runner->send("and two"), SendOutcome::NextTurn);
  EXPECT_EQ(requests("turn/steer").size(), 1u);
  std::vector<Json> turns = requests("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1]["params"]["input"], parse(R"([{"text":"and two","type":"text"}])"));
}

TEST_F(CodexRunnerTest, RetuneTakesEffectWithTheNextTurn) {
  CodexRunner idle(options(), recorder_.sink());
  EXPECT_FALSE(idle.retune("m1", "low")) << "not attached";

  auto runner = opened();
  EXPECT_TRUE(runner->retune("m2", "high"));
  EXPECT_EQ(received().size(), 2u) << "initialize, thread/start, and nothing for the retune";
  EXPECT_EQ(runner->send("a"), SendOutcome::NextTurn);
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd));
  EXPECT_TRUE(runner->retune("m3", ""));
  EXPECT_EQ(runner->send("b"), SendOutcome::NextTurn);
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd, 2));
  std::vector<Json> turns = requests("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["params"]["model"], "m2");
  EXPECT_EQ(turns[0]["params"]["effort"], "high");
  EXPECT_EQ(turns[1]["params"]["model"], "m3");
  EXPECT_FALSE(turns[1]["params"].contains("effort"));
  EXPECT_EQ(recorder_.of_type(kEventEnd).back().model, "m3");
}

TEST_F(CodexRunnerTest, InterruptAndCompaction) {
  testing::ScopedEnv slow("FAKE_CODEX_SLOW_MS", "20000");
  auto runner = opened();
  runner->interrupt();
  EXPECT_TRUE(requests("turn/interrupt").empty()) << "no turn, nothing sent";

  EXPECT_EQ(runner->send("SLOW long"), SendOutcome::NextTurn);
  ASSERT_TRUE(turn_running(*runner));
  runner->interrupt();
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd));
  EXPECT_EQ(recorder_.of_type(kEventEnd)[0].extra["status"], "interrupted");
  std::vector<Json> interrupts = requests("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(interrupts[0]["params"]["threadId"], runner->native_id());

  EXPECT_EQ(runner->compact(), true);
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd, 2));
  std::vector<Event> calls = recorder_.of_type(kEventToolCall);
  std::vector<Event> results = recorder_.of_type(kEventToolResult);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(calls[0].tool, "contextCompaction");
  EXPECT_EQ(results[0].id, calls[0].id);
}

TEST_F(CodexRunnerTest, CloseOnlyDetaches) {
  auto runner = opened();
  auto app = find_live_app_server().shared();
  std::string thread = runner->native_id();
  runner->close();
  EXPECT_FALSE(runner->up());
  EXPECT_FALSE(runner->still_up());
  EXPECT_FALSE(runner->attached());
  EXPECT_EQ(runner->native_id(), thread);
  EXPECT_TRUE(app->up()) << "the app-server runs on";
  {
    std::lock_guard lock(app->threads->lock);
    EXPECT_TRUE(app->threads->entries.empty());
  }
  EXPECT_EQ(runner->send("x").error(), "codex is not running");
  EXPECT_EQ(runner->compact().error(), "codex is not running");
  EXPECT_FALSE(runner->inject({spoken(kEventText, "x")}));
  EXPECT_FALSE(runner->retune("m", "e"));
  runner->interrupt();
  runner->close();

  auto again = opened(options(), thread);
  EXPECT_EQ(again->native_id(), thread);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(CodexRunnerTest, CrashWithTwoSessionsAttached) {
  EventRecorder other;
  auto a = opened();
  auto b = std::make_unique<CodexRunner>(options(), other.sink());
  ASSERT_TRUE(b->open("", {}).has_value());
  uint64_t generation = *a->attached();
  EXPECT_EQ(b->attached(), generation);

  EXPECT_EQ(a->send("CRASH"), SendOutcome::NextTurn);
  for (EventRecorder* r : {&recorder_, &other}) {
    ASSERT_TRUE(r->wait_for([](const Event& e) { return e.kind == "crash"; }));
    auto crashes = r->of_type(kEventError);
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].extra["_parley_generation"], generation);
  }
  EXPECT_FALSE(a->up());
  EXPECT_FALSE(b->still_up());
  EXPECT_EQ(a->attached(), generation) << "still attached to the dead one";
  EXPECT_EQ(b->send("x").error(), "codex app-server is not running (wanted turn/start)");

  // The session's next open lands on a new app-server and resumes its thread there.
  std::string thread = b->native_id();
  b->close();
  auto reopened = std::make_unique<CodexRunner>(options(), other.sink());
  ASSERT_TRUE(reopened->open(thread, {}).has_value());
  EXPECT_EQ(reopened->native_id(), thread);
  EXPECT_EQ(reopened->attached(), generation + 1);
  EXPECT_EQ(reopened->send("back"), SendOutcome::NextTurn);
  ASSERT_TRUE(other.wait_for_type(kEventText));
}

}  // namespace
}  // namespace parley
