// The Codex runner against the fake app-server: opening a thread (fresh, resumed, with
// history, with the skills switched off), turns started and steered, retune, interrupt,
// compaction, close, late turns, and a crash with two sessions attached.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/providers/codex_app_server/account.h"
#include "core/providers/codex_app_server/codex_test_support.h"
#include "core/providers/codex_app_server/runner.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::CodexTest;
using testing::RecordingSink;

// Returns a null Json when the text does not parse, after failing the test, so the comparison that
// follows fails plainly instead of dereferencing an empty result.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

// The default launch settings of these tests: cwd "/work" is what the expected "thread/start" and
// "thread/resume" params carry, and MCP is disabled so that an open emits no "config" notice and
// the recorder starts empty.
RunnerOptions options(std::string cwd = "/work") {
  RunnerOptions o;
  o.cwd = std::move(cwd);
  o.disable_mcp = true;
  return o;
}

// A transcript event carrying only a type and a text, as used for the history that an open or
// inject passes on.
Event spoken(std::string_view type, std::string text) {
  Event e = new_event(type);
  e.text = std::move(text);
  return e;
}

// Every runner made through `opened` shares `recorder_`, so event counts and waits on it add up
// across the runners of one test.
class CodexRunnerTest : public CodexTest {
 protected:
  // An open that fails is recorded as a test failure, but the runner is still returned so that the
  // test can go on and check its state.
  std::unique_ptr<CodexRunner> opened(RunnerOptions o = options(), const std::string& resume = "",
                                      std::vector<Event> prior = {}) {
    auto runner = std::make_unique<CodexRunner>(std::move(o), recorder_.sink());
    auto done = runner->open(resume, std::move(prior));
    EXPECT_TRUE(done.has_value()) << done.error();
    return runner;
  }

  // Waits until the app-server has seen the runner's turn start.
  bool turn_running(CodexRunner& runner) {
    // False when no app-server is live; otherwise polls until the app-server reports a turn for
    // the runner's thread, which `send` does not wait for.
    auto app = find_live_app_server();
    return app &&
           testing::eventually([&] { return !active_turn_id(*app, runner.native_id()).empty(); });
  }

  // How many turns the fake app-servers have begun.
  size_t began_turns() const {
    size_t n = 0;
    // `rfind(prefix, 0) == 0` is a prefix test: only log lines that start with "began " are
    // counted.
    for (const std::string& line : agent_.log_lines()) n += line.rfind("began ", 0) == 0;
    return n;
  }

  // The texts of the recorded "text" events, in the order they came in.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Event& e : recorder_.of_type(kEventText)) out.push_back(e.text);
    return out;
  }

  RecordingSink recorder_;
};

// One fresh open followed by two plain turns: the launch settings' mapping into "thread/start",
// the events each turn produces, and the fields stamped on every event.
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

  // `system_prompt` travels as baseInstructions and `append_system_prompt` as
  // developerInstructions; approvalPolicy and sandbox are fixed values.
  std::vector<Json> starts = requests("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(
      starts[0]["params"],
      parse(
          R"({"approvalPolicy":"never","baseInstructions":"be brief","cwd":"/work",)"
          R"("developerInstructions":"and kind","model":"gpt-x","sandbox":"danger-full-access"})"));
  // skills/list is asked only when `disable_subagents` is set, as in
  // SkillsAreSwitchedOffOncePerDirectory.
  EXPECT_TRUE(requests("skills/list").empty()) << "subagents enabled: skills stay";
  EXPECT_TRUE(requests("thread/inject_items").empty()) << "no history, no injection";
  EXPECT_TRUE(recorder_.events().empty()) << "MCP disabled: no notice";

  EXPECT_EQ(runner->send("hello"), SendOutcome::NextTurn);
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd));
  // The fake app-server answers "RUN: make" with a shell tool call and its result ahead of the
  // turn's text.
  EXPECT_EQ(runner->send("RUN: make"), SendOutcome::NextTurn);
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd, 2));
  EXPECT_EQ(texts(), (std::vector<std::string>{"echo: hello", "echo: RUN: make"}));
  std::vector<Json> turns = requests("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  // `options()` sets no effort, so the turn's params carry no effort key; "summary" is always
  // "none".
  EXPECT_EQ(turns[0]["params"],
            parse(std::string(R"({"input":[{"text":"hello","type":"text"}],"model":"gpt-x",)") +
                  R"("summary":"none","threadId":")" + thread + R"("})"));

  std::vector<Event> events = recorder_.events();
  std::vector<std::string> types;
  for (const Event& e : events) types.push_back(e.type);
  // The first turn has no tool events; the second puts tool.call and tool.result ahead of its
  // thinking and text.
  EXPECT_EQ(types, (std::vector<std::string>{"thinking", "text", "end", "tool.call", "tool.result",
                                             "thinking", "text", "end"}));
  const Event& call = events[3];
  EXPECT_EQ(call.tool, "shell");
  EXPECT_EQ(call.args, parse(R"({"command":"make"})"));
  // A tool result is paired with its call through the call's id.
  EXPECT_EQ(events[4].id, call.id);
  EXPECT_EQ(events[4].result, "ran make\n");
  EXPECT_TRUE(events[4].ok);
  for (const Event& e : events) {
    EXPECT_EQ(e.provider, "codex-app-server");
    EXPECT_EQ(e.model, "gpt-x");
    EXPECT_EQ(e.native["thread_id"], thread);
  }
  // The turn's end event carries the token usage and completion status reported by the app-server.
  EXPECT_EQ(events[2].extra["usage"]["tokenUsage"]["total"]["totalTokens"], 7);
  EXPECT_EQ(events[2].extra["status"], "completed");
}

// With PATH pointing nowhere the app-server cannot start, yet the notice about the ignored MCP
// flag is still emitted, and it is the only event.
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

// Each case picks a fake scenario and a resume id; `fresh` tells whether the runner ends up on a
// new "thread-" id instead of the id it asked for.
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
    // "resume-no-id" keeps the asked-for id even though the answer carries none, while
    // "resume-fails" falls back to a new thread.
    scenario(c.scenario);
    auto runner = opened(options(), c.resume);
    if (c.fresh) {
      EXPECT_EQ(runner->native_id().rfind("thread-", 0), 0u) << c.scenario;
    } else {
      EXPECT_EQ(runner->native_id(), "old-thread") << c.scenario;
    }
    runner->close();
    // Stopping the app-servers after each case makes the next case start a new one, so that its
    // scenario applies.
    stop_every_app_server();
  }
  std::vector<Json> resumes = requests("thread/resume");
  // Three of the four cases pass a resume id, so three "thread/resume" requests are expected.
  ASSERT_EQ(resumes.size(), 3u);
  // Resume params carry the same launch settings as start, plus threadId; here there is no model
  // and no instructions because `options()` sets none.
  EXPECT_EQ(resumes[0]["params"],
            parse(R"({"approvalPolicy":"never","cwd":"/work","sandbox":"danger-full-access",)"
                  R"("threadId":"old-thread"})"));

  // The fake answers "thread/start" without an id: the open fails and no thread id is kept.
  scenario("thread-no-id");
  CodexRunner runner(options(), recorder_.sink());
  auto done = runner.open("", {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "codex started a thread with no id");
  EXPECT_EQ(runner.native_id(), "");
  EXPECT_FALSE(runner.attached());
}

// The first answer to skills/list is broken, so /a is not marked done and the second open asks
// again; the third open finds /a done and skips the step.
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
  // Only skills that the listing reports as enabled are written, each one switched off by name.
  ASSERT_EQ(writes.size(), 1u) << "only the enabled skill";
  EXPECT_EQ(writes[0]["params"], parse(R"({"enabled":false,"name":"alpha"})"));
  std::vector<Json> lists = requests("skills/list");
  EXPECT_EQ(lists[1]["params"], parse(R"({"cwds":["/a"]})"));
  RunnerOptions b = options("/b");
  b.disable_subagents = true;
  // Another directory is a separate entry, so /b is asked for even though /a is done.
  auto elsewhere = opened(b);
  EXPECT_EQ(requests("skills/list").size(), 3u);
  EXPECT_EQ(starts(), 1u) << "four runners, one app-server";
}

// The config event in `prior` has no text to carry and is left out: start and injected events
// become user input_text, and text events become assistant output_text.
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

  // Events with nothing to say make no request and still report success.
  EXPECT_TRUE(runner->inject({config_event("retune")})) << "nothing to say: still usable";
  EXPECT_EQ(requests("thread/inject_items").size(), 1u);
  EXPECT_TRUE(runner->inject({spoken(kEventText, "elsewhere")}));
  EXPECT_EQ(requests("thread/inject_items").size(), 2u);

  stop_every_app_server();
  // The scenario makes "thread/inject_items" fail, so the open fails after the thread was started;
  // the thread id stays known but nothing is attached.
  scenario("inject-fails");
  CodexRunner refused(options(), recorder_.sink());
  auto done = refused.open("", prior);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "thread/inject_items: cannot inject");
  EXPECT_FALSE(refused.attached());
  EXPECT_FALSE(refused.native_id().empty()) << "the thread id stays known";
  // The scenario still applies, so this later runner's inject is refused and reported as false.
  auto later = opened();
  EXPECT_FALSE(later->inject({spoken(kEventText, "x")}));
}

// Slows the fake's turns to 1.5 s so that the second message arrives while the first turn is still
// running.
TEST_F(CodexRunnerTest, MessagesDuringATurnAreSteeredIn) {
  testing::ScopedEnv slow("FAKE_CODEX_SLOW_MS", "1500");
  auto runner = opened();
  EXPECT_EQ(runner->send("SLOW one"), SendOutcome::NextTurn);
  ASSERT_TRUE(turn_running(*runner));
  std::string active = active_turn_id(*find_live_app_server(), runner->native_id());
  // While a turn runs, a message is steered in with "expectedTurnId" set to that turn, and no new
  // "turn/start" is sent.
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

// Codex names another turn as started in the middle of a turn, by a number or by a text id:
// a message is still steered into the running turn, and an interrupt still aims at it.
TEST_F(CodexRunnerTest, AStrayTurnStartLeavesTheTurnToSteerAndInterrupt) {
  // Sixty-second turns stay running until they are interrupted; each text makes the fake announce
  // a stray turn start, by a number or by a text id.
  testing::ScopedEnv slow("FAKE_CODEX_SLOW_MS", "60000");
  for (const char* text : {"SLOW STRAY NUMBER one", "SLOW STRAY one"}) {
    SCOPED_TRACE(text);
    RecordingSink recorder;
    CodexRunner runner(options(), recorder.sink());
    ASSERT_TRUE(runner.open("", {}).has_value());
    EXPECT_EQ(runner.send(text), SendOutcome::NextTurn);
    ASSERT_TRUE(recorder.wait_for_type(kEventThinking)) << "the turn's reasoning, after the stray";
    // The id of the real turn, read from its reasoning event, which arrives after the stray start.
    const Json turn = recorder.of_type(kEventThinking)[0].native["turn_id"];
    ASSERT_TRUE(turn.is_string()) << turn;
    // Baselines, because requests pile up across both loop iterations.
    const size_t steered = requests("turn/steer").size();
    const size_t interrupted = requests("turn/interrupt").size();
    EXPECT_EQ(runner.send("two"), SendOutcome::SameTurn);
    runner.interrupt();
    ASSERT_TRUE(recorder.wait_for_type(kEventEnd));
    EXPECT_EQ(recorder.of_type(kEventEnd)[0].extra["status"], "interrupted");
    std::vector<Json> steers = requests("turn/steer");
    ASSERT_EQ(steers.size(), steered + 1);
    EXPECT_EQ(steers.back()["params"]["expectedTurnId"], turn);
    std::vector<Json> interrupts = requests("turn/interrupt");
    ASSERT_EQ(interrupts.size(), interrupted + 1);
    EXPECT_EQ(interrupts.back()["params"]["turnId"], turn);
    runner.close();
  }
}

// The fake refuses "turn/steer", so the message falls back to a new "turn/start" and the outcome
// is NextTurn.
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

// Retune takes effect on the next "turn/start": it fails when not attached, sends nothing by
// itself, and an empty effort leaves the key out.
TEST_F(CodexRunnerTest, RetuneTakesEffectWithTheNextTurn) {
  CodexRunner idle(options(), recorder_.sink());
  EXPECT_FALSE(idle.retune("m1", "low")) << "not attached";

  auto runner = opened();
  EXPECT_TRUE(runner->retune("m2", "high"));
  // "initialize" and "thread/start" are the only requests so far.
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
  // Events of the retuned turn are stamped with the new model.
  EXPECT_EQ(recorder_.of_type(kEventEnd).back().model, "m3");
}

// Twenty-second turns keep the turn running until it is interrupted.
TEST_F(CodexRunnerTest, InterruptAndCompaction) {
  testing::ScopedEnv slow("FAKE_CODEX_SLOW_MS", "20000");
  auto runner = opened();
  // With no turn running, interrupt has nothing to aim at and sends nothing.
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

  // Compaction runs as a turn of its own, reported as a "contextCompaction" tool call and its
  // result, and followed by a second end.
  EXPECT_EQ(runner->compact(), true);
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd, 2));
  std::vector<Event> calls = recorder_.of_type(kEventToolCall);
  std::vector<Event> results = recorder_.of_type(kEventToolResult);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(calls[0].tool, "contextCompaction");
  EXPECT_EQ(results[0].id, calls[0].id);
}

// Close removes the thread's entry from the app-server but leaves the app-server running and the
// thread id in place.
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
  // After close, each call fails or returns false; a second interrupt and a second close do
  // nothing harmful.
  EXPECT_EQ(runner->send("x").error(), "codex is not running");
  EXPECT_EQ(runner->compact().error(), "codex is not running");
  EXPECT_FALSE(runner->inject({spoken(kEventText, "x")}));
  EXPECT_FALSE(runner->retune("m", "e"));
  runner->interrupt();
  runner->close();

  // Reopening with the kept id resumes the thread on the same app-server: no second start.
  auto again = opened(options(), thread);
  EXPECT_EQ(again->native_id(), thread);
  EXPECT_EQ(starts(), 1u);
}

// Two runners on one app-server: a crash caused by one reaches both sessions, each noted with the
// dead app-server's generation.
TEST_F(CodexRunnerTest, CrashWithTwoSessionsAttached) {
  RecordingSink other;
  auto a = opened();
  auto b = std::make_unique<CodexRunner>(options(), other.sink());
  ASSERT_TRUE(b->open("", {}).has_value());
  uint64_t generation = *a->attached();
  EXPECT_EQ(b->attached(), generation);

  // The fake app-server crashes on "CRASH".
  EXPECT_EQ(a->send("CRASH"), SendOutcome::NextTurn);
  for (RecordingSink* r : {&recorder_, &other}) {
    ASSERT_TRUE(r->wait_until([](const Event& e) { return e.kind == "crash"; }));
    auto crashes = r->noted_of_type(kEventError);
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].note, EventNote{.generation = generation});
    EXPECT_EQ(crashes[0].event.extra, Json::object());
  }
  EXPECT_FALSE(a->up());
  EXPECT_FALSE(b->still_up());
  // A crash does not detach the runner; it is still tied to the dead generation until it is
  // closed.
  EXPECT_EQ(a->attached(), generation) << "still attached to the dead one";
  EXPECT_EQ(b->send("x").error(), "codex app-server is not running (wanted turn/start)");

  // The session's next open lands on a new app-server and resumes its thread there.
  std::string thread = b->native_id();
  b->close();
  // After close, a new open starts the next generation of app-server and resumes the thread there.
  auto reopened = std::make_unique<CodexRunner>(options(), other.sink());
  ASSERT_TRUE(reopened->open(thread, {}).has_value());
  EXPECT_EQ(reopened->native_id(), thread);
  EXPECT_EQ(reopened->attached(), generation + 1);
  EXPECT_EQ(reopened->send("back"), SendOutcome::NextTurn);
  ASSERT_TRUE(other.wait_for_type(kEventText));
}

// The exact params of the requests a running turn gets.
TEST_F(CodexRunnerTest, TheTurnRequestsAsSent) {
  testing::ScopedEnv slow("FAKE_CODEX_SLOW_MS", "20000");
  auto runner = opened();
  const std::string thread = runner->native_id();
  EXPECT_EQ(runner->send("SLOW one"), SendOutcome::NextTurn);
  ASSERT_TRUE(turn_running(*runner));
  const std::string turn = active_turn_id(*find_live_app_server(), thread);
  EXPECT_EQ(runner->send("two"), SendOutcome::SameTurn);
  runner->interrupt();
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd));
  EXPECT_EQ(runner->compact(), true);

  auto params = [](const std::string& method, const std::vector<Json>& sent) {
    EXPECT_EQ(sent.size(), 1u) << method;
    return sent.empty() ? Json() : sent[0]["params"];
  };
  EXPECT_EQ(params("turn/steer", requests("turn/steer")),
            parse(R"({"expectedTurnId":")" + turn +
                  R"(","input":[{"text":"two","type":"text"}],"threadId":")" + thread + R"("})"));
  EXPECT_EQ(params("turn/interrupt", requests("turn/interrupt")),
            parse(R"({"threadId":")" + thread + R"(","turnId":")" + turn + R"("})"));
  EXPECT_EQ(params("thread/compact/start", requests("thread/compact/start")),
            parse(R"({"threadId":")" + thread + R"("})"));
}

// A turn left running when its session stopped may end late, under the next message's
// "turn/start": what it says is no answer to that message, and its end does not end that turn.
// Its session may have stopped after the turn was seen to start, or while its "turn/start" was
// still unanswered, so that its runner never learned the turn's id.
TEST_F(CodexRunnerTest, AnOldTurnEndingLateIsNotTheNextMessagesAnswer) {
  // Runs twice: once stopped after the turn was running, once stopped while "turn/start" was still
  // unanswered.
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "stopped during the turn" : "stopped before its start was answered");
    stop_every_app_server();
    // Delays the answer to "turn/start" so that the session is stopped before the runner learns
    // the turn's id.
    if (!answered) fake_env("FAKE_CODEX_DELAY", "turn/start=1000");
    // The sink's halt flag marks the session as being stopped; raising it makes a waiting request
    // give up.
    auto halt = std::make_shared<std::atomic<bool>>(false);
    RecordingSink old;
    CodexRunner first(options(), old.sink({nullptr, halt}));
    ASSERT_TRUE(first.open("", {}).has_value());
    const size_t began = began_turns(), sent = requests("turn/start").size();
    if (answered) {
      EXPECT_EQ(first.send("LATE m1"), SendOutcome::NextTurn);
      ASSERT_TRUE(turn_running(first));
      first.interrupt();  // this codex runs on regardless
    } else {
      // `send` blocks on the delayed answer, so it runs on its own thread and is expected to fail
      // once halt is raised.
      std::thread sending([&] { EXPECT_FALSE(first.send("LATE m1").has_value()); });
      ASSERT_TRUE(
          testing::eventually([&] { return requests("turn/start").size() == sent + 1; }, 20s));
      *halt = true;
      sending.join();
    }
    const std::string thread = first.native_id();
    first.close();
    // The old turn has begun (after the close, when its start was not answered).
    ASSERT_TRUE(testing::eventually([&] { return began_turns() == began + 1; }, 20s));

    RecordingSink next;
    CodexRunner second(options(), next.sink());
    ASSERT_TRUE(second.open(thread, {}).has_value());
    // The second runner resumes the same thread; the old turn ends late while m2's turn is under
    // way.
    EXPECT_EQ(second.send("m2"), SendOutcome::NextTurn);
    ASSERT_TRUE(next.wait_until([](const Event& e) { return e.text == "echo: m2"; }));
    ASSERT_TRUE(next.wait_for_type(kEventEnd));
    // Only the echo of m2 arrives, and m2's end reports completed, not the old turn's
    // interruption.
    EXPECT_EQ(next.texts(), (std::vector<std::string>{"echo: m2"}));
    std::vector<Event> ends = next.of_type(kEventEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].extra["status"], "completed");
    EXPECT_TRUE(old.of_type(kEventText).empty()) << "nor does it reach the closed runner";
    second.close();
  }
}

// A skills step that throws leaves its directory unmarked: an open that waits for it goes on
// at once and does the step itself, instead of waiting out its whole budget.
TEST(CodexSkillsStep, AThrowLeavesNoDirectoryMarked) {
  using Answer = std::expected<Json, std::string>;
  // First thread: marks "/w" as under way, holds it until the second open is waiting, then throws.
  AppServer::Skills skills;
  std::atomic<bool> first_asking = false, second_waiting = false;
  std::thread first([&] {
    SkillsAsk ask = [&](std::string_view, Json, std::chrono::seconds) -> Answer {
      first_asking = true;
      while (!second_waiting) std::this_thread::sleep_for(1ms);
      throw std::runtime_error("the step breaks");
    };
    // `give_up` never says so: the first step is not cut short by waiting.
    EXPECT_THROW(switch_skills_off(skills, "/w", ask, [] { return false; }), std::runtime_error);
  });
  ASSERT_TRUE(testing::eventually([&] { return first_asking.load(); }, 20s));

  // Gives up only after a wait far longer than a woken waiter needs.
  const auto give_up_at = std::chrono::steady_clock::now() + 60s;
  bool gave_up = false;
  std::vector<std::string> asked;
  // The second open's step lists no skills, so it writes nothing.
  SkillsAsk ask = [&](std::string_view method, Json, std::chrono::seconds) -> Answer {
    asked.emplace_back(method);
    return parse(R"({"data":[{"skills":[]}]})");
  };
  // Each call of `give_up` happens during the wait, which signals the first thread to throw; a
  // true result would mean the wait ran to its deadline instead of being woken.
  switch_skills_off(skills, "/w", ask, [&] {
    second_waiting = true;
    gave_up = std::chrono::steady_clock::now() > give_up_at;
    return gave_up;
  });
  first.join();
  EXPECT_FALSE(gave_up);
  // The second open did the step itself once the throw cleared the mark.
  EXPECT_EQ(asked, std::vector<std::string>{"skills/list"});
  std::lock_guard lock(skills.lock);
  EXPECT_TRUE(skills.running.empty());
  // After the step, no directory is marked as under way, and "/w" counts as done.
  EXPECT_TRUE(skills.done.contains("/w"));
}

// Ids that parley cannot use are reported and not kept: a new thread's fails the open, a
// resumed thread's gives a new thread, and a turn's is neither steered with nor compared.
TEST_F(CodexRunnerTest, IdsParleyCannotUseAreReportedAndNotKept) {
  // Counts the error events of the parley kind, the ones raised for ids parley cannot use.
  auto reported = [](RecordingSink& r) {
    size_t n = 0;
    for (const Event& e : r.of_type(kEventError)) n += e.kind == kErrorKindParley ? 1 : 0;
    return n;
  };
  // A new thread with an unusable id fails the open, keeps no id and is reported once.
  scenario("thread-bad-id");
  {
    RecordingSink r;
    CodexRunner runner(options(), r.sink());
    auto done = runner.open("", {});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "codex started a thread whose id parley cannot use");
    EXPECT_EQ(runner.native_id(), "");
    EXPECT_FALSE(runner.attached());
    EXPECT_EQ(reported(r), 1u);
  }
  stop_every_app_server();

  // A resumed thread's unusable id is reported, and the open goes on with a new thread.
  scenario("resume-bad-id");
  const size_t fresh = requests("thread/start").size();
  {
    RecordingSink r;
    CodexRunner runner(options(), r.sink());
    ASSERT_TRUE(runner.open("old-thread", {}).has_value());
    EXPECT_EQ(runner.native_id().rfind("thread-", 0), 0u) << runner.native_id();
    EXPECT_EQ(requests("thread/start").size(), fresh + 1) << "a new thread instead";
    EXPECT_EQ(reported(r), 1u);
    runner.close();
  }
  stop_every_app_server();

  testing::ScopedEnv slow("FAKE_CODEX_SLOW_MS", "1500");
  // Each unusable turn id is reported, both the one in the "turn/start" answer and the one of the
  // started turn, hence the wait for two.
  scenario("turn-bad-id");
  auto runner = opened();
  EXPECT_EQ(runner->send("SLOW one"), SendOutcome::NextTurn);
  // The answer's turn id and the started turn's.
  ASSERT_TRUE(recorder_.wait_until([](const Event& e) { return e.kind == kErrorKindParley; }, 2));
  // With no turn id kept there is nothing to steer with, so "FOLD" starts a turn of its own.
  EXPECT_EQ(runner->send("FOLD"), SendOutcome::NextTurn) << "the turn id was not kept";
  EXPECT_TRUE(requests("turn/steer").empty()) << "nor steered with";
  ASSERT_TRUE(recorder_.wait_for_type(kEventEnd)) << "the turn's own events still come";
  EXPECT_EQ(recorder_.of_type(kEventText).size(), 1u);
}

// An open in progress and an account question are uses of their app-server: a reaper pass
// in the middle of them leaves it alone.
TEST_F(CodexRunnerTest, AReaperPassLeavesAnAppServerBeingOpenedOrAsked) {
  // Delays keep the open and the account question in flight while the reaper runs.
  fake_env("FAKE_CODEX_DELAY", "thread/start=1000,account/read=1000");
  std::unique_ptr<CodexRunner> runner;
  std::thread opening([&] { runner = opened(); });
  ASSERT_TRUE(testing::eventually([&] { return asked("thread/start"); }));
  // The open in progress counts as a use, so the reaper stops nothing.
  EXPECT_EQ(stop_unused_app_servers(), 0u);
  opening.join();
  ASSERT_TRUE(runner);
  EXPECT_TRUE(runner->up());
  EXPECT_EQ(stop_unused_app_servers(), 0u) << "attached";
  runner->close();
  // Once the runner has closed, nothing uses the app-server and the reaper stops it.
  EXPECT_EQ(stop_unused_app_servers(), 1u);

  // An auth file lets the account question reach "account/read".
  testing::write_file(agent_ / "home/.codex/auth.json", "{}");
  AuthStatus status;
  std::thread asking([&] { status = CodexAccount().auth_status(); });
  ASSERT_TRUE(testing::eventually([&] { return asked("account/read"); }));
  EXPECT_EQ(stop_unused_app_servers(), 0u);
  asking.join();
  EXPECT_EQ(status, "authenticated");
}

// Once its session is being stopped the runner waits for codex no longer: not for the thread it
// opens, nor for the turn it starts; an interrupt still goes out.
TEST_F(CodexRunnerTest, AStoppingSessionWaitsForCodexNoLonger) {
  // A long turn, and a sink whose halt flag the test raises.
  testing::ScopedEnv slow("FAKE_CODEX_SLOW_MS", "20000");
  auto halt = std::make_shared<std::atomic<bool>>(false);
  RecordingSink stopping;
  CodexRunner runner(options(), stopping.sink({nullptr, halt}));
  ASSERT_TRUE(runner.open("", {}).has_value());
  std::expected<SendOutcome, std::string> sent;
  // "HANG" leaves "turn/start" unanswered, so the send blocks on its own thread until halt is
  // raised.
  std::thread sending([&] { sent = runner.send("HANG"); });
  ASSERT_TRUE(testing::eventually([&] { return asked("turn/start"); }));
  *halt = true;
  sending.join();
  EXPECT_EQ(sent.error(), "turn/start was given up: the session is being stopped");
  // Once the session is stopping, a further message is given up before anything is sent.
  EXPECT_EQ(runner.send("more").error(), "the message was given up: the session is being stopped");
  EXPECT_EQ(requests("turn/start").size(), 1u) << "nothing sent once stopping";

  auto interrupted_halt = std::make_shared<std::atomic<bool>>(false);
  RecordingSink other;
  CodexRunner busy(options(), other.sink({nullptr, interrupted_halt}));
  ASSERT_TRUE(busy.open("", {}).has_value());
  EXPECT_EQ(busy.send("SLOW long"), SendOutcome::NextTurn);
  ASSERT_TRUE(turn_running(busy));
  *interrupted_halt = true;
  // Even with halt raised, the interrupt is still sent to the app-server.
  busy.interrupt();
  ASSERT_TRUE(testing::eventually([&] { return asked("turn/interrupt"); }));
  busy.close();

  stop_every_app_server();
  // After the restart, "thread/start" is delayed well past the test, so the open is still waiting
  // when halt is raised.
  fake_env("FAKE_CODEX_DELAY", "thread/start=30000");
  auto open_halt = std::make_shared<std::atomic<bool>>(false);
  RecordingSink opening;
  CodexRunner late(options(), opening.sink({nullptr, open_halt}));
  std::expected<void, std::string> opened_late;
  std::thread open_thread([&] { opened_late = late.open("", {}); });
  // The earlier opens of `runner` and `busy` account for the first two "thread/start" requests.
  ASSERT_TRUE(testing::eventually([&] { return requests("thread/start").size() == 3; }));
  *open_halt = true;
  open_thread.join();
  EXPECT_EQ(opened_late.error(), "thread/start was given up: the session is being stopped");
  EXPECT_FALSE(late.attached());
  AppServerUse app = find_live_app_server();
  ASSERT_TRUE(app);
  std::lock_guard lock(app->threads->lock);
  // The given-up open left no thread entry behind on the app-server.
  EXPECT_TRUE(app->threads->entries.empty());
}

// A flooding codex is read only as fast as its session takes events in; the answer to a
// request is still read meanwhile, since the session that waits for it takes nothing then.
TEST_F(CodexRunnerTest, AFloodIsReadOnlyAsFastAsTheSessionTakesIt) {
  // The fake floods the turn with 2000 reasoning events; the gauge measures how much the session
  // has taken in but not yet consumed.
  fake_env("FAKE_CODEX_FLOOD", "2000");
  auto intake = std::make_shared<IntakeGauge>(20, size_t{1} << 30);
  RecordingSink flooded;
  CodexRunner runner(options(), flooded.sink({intake, nullptr}));
  ASSERT_TRUE(runner.open("", {}).has_value());
  EXPECT_EQ(runner.send("FLOOD"), SendOutcome::NextTurn);
  ASSERT_TRUE(flooded.wait_for_type(kEventThinking, 20));
  std::this_thread::sleep_for(300ms);
  // With the gauge left full, reading stalls well short of the whole flood.
  EXPECT_LT(flooded.of_type(kEventThinking).size(), 2000u) << "read on while the session was full";
  // The steer's answer is still read during the stall.
  EXPECT_EQ(runner.send("more"), SendOutcome::SameTurn);

  size_t taken = 0;
  // Frees one gauge slot for each event recorded since the last call, then checks whether the
  // whole flood has arrived.
  auto take_all = [&] {
    size_t now = flooded.events().size();
    for (; taken < now; ++taken) intake->remove(1);
    return flooded.of_type(kEventThinking).size() == 2000;
  };
  EXPECT_TRUE(testing::eventually(take_all, 20s)) << flooded.of_type(kEventThinking).size();
}

// A codex that no longer reads its input can serve nobody: it is ended as a crash, every
// session on it hears so, and the next start gets a fresh app-server. Sits through the write's
// stall limit.
TEST_F(CodexRunnerTest, AnAppServerThatStopsReadingIsEndedAsACrash) {
  // Two sessions on one app-server, whose fake stops reading its input on "DEAF".
  auto runner = opened();
  RecordingSink other;
  CodexRunner bystander(options(), other.sink());
  ASSERT_TRUE(bystander.open("", {}).has_value());
  const uint64_t generation = *runner->attached();
  EXPECT_EQ(runner->send("DEAF"), SendOutcome::NextTurn);
  // History larger than a pipe holds: its write stalls, and fails.
  EXPECT_FALSE(runner->inject({spoken(kEventText, std::string(size_t{1} << 20, 'x'))}));
  for (RecordingSink* r : {&recorder_, &other}) {
    ASSERT_TRUE(r->wait_until([](const Event& e) { return e.kind == "crash"; }));
    std::vector<NotedEvent> crashes = r->noted_of_type(kEventError);
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].event.error, "codex app-server stopped taking input; parley ended it");
    EXPECT_EQ(crashes[0].note, EventNote{.generation = generation});
  }
  EXPECT_FALSE(runner->up());
  EXPECT_FALSE(bystander.still_up());
  // The stalled app-server is ended, so none is live.
  EXPECT_FALSE(find_live_app_server());
  EXPECT_EQ(bystander.send("x").error(), "codex app-server is not running (wanted turn/start)");

  bystander.close();
  auto fresh = opened();
  EXPECT_EQ(fresh->attached(), generation + 1);
  // The next open starts a second app-server, one generation on.
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(fresh->send("hello"), SendOutcome::NextTurn);
  EXPECT_TRUE(recorder_.wait_until([](const Event& e) { return e.text == "echo: hello"; }));
  // The bystander received the crash once, not again when the fresh app-server started.
  EXPECT_EQ(other.of_type(kEventError).size(), 1u) << "told once";
}

}  // namespace
}  // namespace parley
