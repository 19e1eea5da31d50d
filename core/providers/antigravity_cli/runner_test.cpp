// The Antigravity runner: its command line and seed, then the runner itself against the fake
// `agy` (real child processes): start-up, turns, history carried in front of a message,
// failures of agy and of the writes to it, and stopping it.
#include "core/providers/antigravity_cli/runner.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/providers/fake_agent.h"
#include "core/providers/test_recorder.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::RecordingSink;
using testing::types_of;

// A command line as one text; an argument that is empty or holds a space is quoted.
std::string shown(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    out += word.empty() || word.find(' ') != std::string::npos ? "'" + word + "'" : word;
  }
  return out;
}

TEST(AntigravityRunner, CommandLine) {
  const std::string fixed =
      "agy --output-format stream-json --input-format stream-json --disable-slash-commands "
      "--print-timeout 24h --dangerously-skip-permissions";
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"", "", "", " --print ''"},
      {"g3", "", "", " --model g3 --print ''"},
      {"", "high", "", " --effort high --print ''"},
      {"", "", "c-1", " --conversation c-1 --print ''"},
      {"g3", "low", "c-1", " --model g3 --effort low --conversation c-1 --print ''"},
      // A value that looks like a flag stays one argument.
      {"--evil x", "", "", " --model '--evil x' --print ''"},
  };
  for (const auto& [model, effort, resume, rest] : cases) {
    EXPECT_EQ(shown(antigravity_argv(model, effort, resume)), fixed + rest) << rest;
  }
  EXPECT_EQ(antigravity_argv("", "", "").size(), 11u);
}

Event logged(std::string_view type, std::string text) {
  Event event = new_event(type);
  event.text = std::move(text);
  return event;
}

TEST(AntigravityRunner, SeedParts) {
  EXPECT_EQ(kAntigravityHistoryHeader.size(), 119u);
  EXPECT_EQ(kAntigravitySeedDivider, "\n\n---\n\n");
  const std::vector<std::tuple<std::string, std::string, std::string>> preambles = {
      {"", "", ""},
      {"Be brief.", "",
       "Follow these instructions for the rest of this conversation:\n\nBe brief."},
      {"", "Use tabs.",
       "Follow these instructions for the rest of this conversation:\n\nUse tabs."},
      {"Be brief.", "Use tabs.",
       "Follow these instructions for the rest of this conversation:\n\nBe brief.\n\nUse tabs."},
  };
  for (const auto& [system, appended, preamble] : preambles) {
    EXPECT_EQ(antigravity_preamble(system, appended), preamble) << system << appended;
  }
  EXPECT_EQ(antigravity_history({logged(kEventEnd, ""), logged(kEventConfig, "launch")}), "");
  EXPECT_EQ(antigravity_history({logged(kEventStart, "hi"), logged(kEventText, "hello")}),
            std::string(kAntigravityHistoryHeader) + "\n\nUSER: hi\n\nASSISTANT: hello");
  // Compact, "event" before "message", "content" before "role", JSON string escaping.
  EXPECT_EQ(antigravity_user_line("a \"b\"\n\u2014"),
            "{\"event\":\"user\",\"message\":{\"content\":\"a \\\"b\\\"\\n\u2014\","
            "\"role\":\"user\"}}");
}

RunnerOptions in_dir(RunnerOptions options, const std::string& cwd) {
  options.cwd = cwd;
  return options;
}

// A runner over the fake agy of `scenario`, working in the fake's directory, and what it
// hands its sink. Members are made in order: the fake first, the runner last.
struct Conversation {
  explicit Conversation(const char* scenario = "", RunnerOptions options = {})
      : agy("agy", scenario), runner(in_dir(std::move(options), agy.dir()), recorder.sink()) {}

  pid_t agy_pid() const { return agy.logged("pid")[0].get<int>(); }

  FakeAgent agy;
  RecordingSink recorder;
  AntigravityRunner runner;
};

// The command line of the fake's first start, its program name included.
std::vector<std::string> first_argv(const FakeAgent& agy) {
  std::vector<std::string> argv = {"agy"};
  Json logged_argv = agy.log_records()[0]["argv"];
  for (const Json& word : logged_argv) argv.push_back(word.get<std::string>());
  return argv;
}

// What the fake read, as the contents of the user lines.
std::vector<std::string> contents_read(const FakeAgent& agy) {
  std::vector<std::string> contents;
  for (const Json& line : agy.logged("read")) {
    Json parsed = *parse_json(line.get<std::string>());
    contents.push_back(parsed["message"]["content"].get<std::string>());
  }
  return contents;
}

TEST(AntigravityRunner, APlainConversation) {
  Conversation conversation;
  auto& [agy, recorder, runner] = conversation;
  ASSERT_TRUE(runner.open("", {}));
  EXPECT_TRUE(recorder.events().empty()) << "no option to report";
  EXPECT_TRUE(runner.native_launch());
  EXPECT_TRUE(runner.up());
  EXPECT_EQ(runner.name(), "antigravity-cli");
  EXPECT_FALSE(runner.attached());
  EXPECT_FALSE(runner.retune("other", "high"));
  EXPECT_EQ(runner.compact(), false);
  std::string id = runner.native_id();
  EXPECT_TRUE(id.starts_with("conv-")) << id;

  EXPECT_EQ(first_argv(agy), antigravity_argv("", "", ""));
  EXPECT_EQ(agy.log_records()[0]["cwd"], agy.dir());

  ASSERT_EQ(runner.send("first"), SendOutcome::NextTurn);
  auto events = recorder.wait_for(kEventEnd);
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"text", "end"}));
  EXPECT_EQ(events[0].text, "heard: first");
  EXPECT_EQ(events[0].native, (Json{{"conversation_id", id}, {"step_index", 0}}));
  EXPECT_EQ(events[1].extra["status"], "SUCCESS");
  recorder.clear();
  runner.interrupt();  // agy has no interrupt: the turn goes on
  ASSERT_EQ(runner.send("second [think]"), SendOutcome::NextTurn);
  EXPECT_EQ(types_of(recorder.wait_for(kEventEnd)),
            (std::vector<std::string>{"thinking", "text", "end"}));
  EXPECT_EQ(agy.logged("read").front(), antigravity_user_line("first"));
  EXPECT_EQ(contents_read(agy), (std::vector<std::string>{"first", "second [think]"}));

  runner.close();
  EXPECT_FALSE(runner.up());
  EXPECT_FALSE(runner.still_up());
  EXPECT_EQ(runner.send("late"), std::unexpected(std::string("agy is not running")));
  EXPECT_EQ(runner.native_id(), id) << "close keeps the id";
  runner.close();
}

TEST(AntigravityRunner, OptionsAgyLacksAndCarriedHistory) {
  RunnerOptions options;
  options.model = "g3";
  options.effort = "high";
  options.system_prompt = "Be brief.";
  options.append_system_prompt = "Use tabs.";
  options.disable_subagents = true;
  options.disable_mcp = true;
  Conversation conversation("", options);
  auto& [agy, recorder, runner] = conversation;
  ASSERT_TRUE(runner.open("", {logged(kEventStart, "hi"), logged(kEventText, "hello")}));
  auto notices = recorder.events();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].text, "unsupported");
  EXPECT_EQ(notices[0].extra, (Json{{"ignored", {"disable_subagents", "disable_mcp"}},
                                    {"why", "agy has no switch for these"}}));
  EXPECT_EQ(notices[1].text, "approximated");
  EXPECT_EQ(notices[1].extra,
            (Json{{"system_prompt", "sent as text; agy has no system prompt flag"}}));
  for (const Event& notice : notices) {
    EXPECT_EQ(notice.type, "config");
    EXPECT_EQ(notice.provider, "antigravity-cli");
    EXPECT_EQ(notice.model, "");
    EXPECT_EQ(notice.native, Json::object());
  }
  EXPECT_FALSE(runner.native_launch());

  // History that arrives before the first message joins the seed; nothing goes out yet.
  EXPECT_TRUE(runner.inject({logged(kEventStart, "more")}));
  EXPECT_TRUE(runner.inject({logged(kEventEnd, "")})) << "nothing to add, still running";
  EXPECT_TRUE(agy.logged("read").empty());

  ASSERT_TRUE(runner.send("now"));
  ASSERT_TRUE(runner.send("again"));
  recorder.clear();
  EXPECT_TRUE(runner.native_launch());
  std::string preamble =
      "Follow these instructions for the rest of this conversation:\n\nBe brief.\n\nUse tabs.";
  std::string history = std::string(kAntigravityHistoryHeader);
  std::string seed = preamble + "\n\n" + history + "\n\nUSER: hi\n\nASSISTANT: hello" + "\n\n" +
                     history + "\n\nUSER: more";
  ASSERT_TRUE(testing::eventually([&] { return agy.logged("read").size() == 2; }));
  EXPECT_EQ(contents_read(agy), (std::vector<std::string>{seed + "\n\n---\n\nnow", "again"}));
  EXPECT_EQ(first_argv(agy), antigravity_argv("g3", "high", ""));
  runner.close();
}

TEST(AntigravityRunner, OneUnsupportedOptionAndAResumedConversation) {
  RunnerOptions options;
  options.disable_mcp = true;
  Conversation conversation("", options);
  auto& [agy, recorder, runner] = conversation;
  ASSERT_TRUE(runner.open("conv-kept", {}));
  auto notices = recorder.events();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].extra["ignored"], (Json{"disable_mcp"}));
  EXPECT_EQ(runner.native_id(), "conv-kept");
  EXPECT_EQ(first_argv(agy), antigravity_argv("", "", "conv-kept"));
  runner.close();
}

// Each start is answered as soon as agy has reported its id or ended, not at the start-up
// limit: a bound far below the limit tells the two apart on a loaded machine too.
TEST(AntigravityRunner, StartUp) {
  constexpr auto kWellBeforeTheLimit = kAntigravityStartupLimit / 3;
  struct Case {
    const char* scenario;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"init-late", true},
      {"exit-at-once", false},
      {"exit-at-once,sleeping-child", false},  // a child still holds agy's output open
  };
  for (const Case& c : cases) {
    Conversation conversation(c.scenario);
    auto& [agy, recorder, runner] = conversation;
    auto began = std::chrono::steady_clock::now();
    auto opened = runner.open("", {logged(kEventStart, "hi")});
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, kWellBeforeTheLimit) << c.scenario;
    EXPECT_EQ(opened.has_value(), c.opens) << c.scenario;
    EXPECT_EQ(runner.up(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(opened.error(), "agy did not report a conversation id during startup");
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(recorder.events().empty()) << "reported once, by open: no crash event";
      EXPECT_EQ(runner.send("x"), std::unexpected(std::string("agy is not running")));
      EXPECT_FALSE(runner.native_launch()) << "the seed is kept";
      for (const Json& pid : agy.logged("child")) {
        EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid.get<int>()); }));
      }
    }
    runner.close();
    runner.close();
  }
}

TEST(AntigravityRunner, AProgramThatCannotStart) {
  Conversation conversation;
  auto& [agy, recorder, runner] = conversation;
  ::unlink((agy.dir() + "/bin/agy").c_str());
  auto opened = runner.open("", {});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("could not start agy: ")) << opened.error();
  EXPECT_FALSE(runner.up());
  EXPECT_TRUE(recorder.events().empty());
}

// The sound form of a failed write: the seed that did not reach agy stays pending, and the
// runner keeps saying so, while every later message fails the same way.
TEST(AntigravityRunner, AFailedWriteKeepsTheSeed) {
  Conversation conversation;
  auto& [agy, recorder, runner] = conversation;
  ASSERT_TRUE(runner.open("", {logged(kEventStart, "hi")}));
  ::kill(conversation.agy_pid(), SIGKILL);
  auto events = recorder.wait_for(kEventError);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, "agy exited with -1");
  EXPECT_EQ(events[0].kind, "crash");
  ASSERT_TRUE(testing::eventually([&] { return !runner.up(); }));
  for (const char* message : {"first", "second"}) {
    EXPECT_EQ(runner.send(message), std::unexpected(std::string("agy would not take the message")));
    EXPECT_FALSE(runner.native_launch()) << message;
  }
  EXPECT_FALSE(runner.inject({logged(kEventStart, "more")})) << "agy is gone";
  runner.close();
  EXPECT_EQ(recorder.events().size(), 1u) << "close reports nothing more";
}

TEST(AntigravityRunner, ACrashMidTurnIsReportedOnce) {
  Conversation conversation;
  auto& [agy, recorder, runner] = conversation;
  ASSERT_TRUE(runner.open("", {}));
  ASSERT_TRUE(runner.send("go [stderr] [crash]"));
  auto events = recorder.wait_for(kEventError);
  ASSERT_TRUE(testing::eventually([&] {
    events = recorder.events();
    return events.size() == 2;
  }));
  std::this_thread::sleep_for(100ms);
  events = recorder.events();
  ASSERT_EQ(events.size(), 2u) << "the stderr error and the crash; the unfinished text is not";
  EXPECT_EQ(events[0].kind, "stderr");
  EXPECT_EQ(events[0].error, "Error: the quota is nearly used");
  EXPECT_EQ(events[1].kind, "crash");
  EXPECT_EQ(events[1].error, "agy exited with 7");
  EXPECT_FALSE(runner.up());
  runner.close();
}

// Closing stops agy and what it started: a child of its own in the same group gets SIGTERM
// before anything harder.
TEST(AntigravityRunner, CloseLeavesNothingRunning) {
  Conversation conversation("sleeping-child");
  auto& [agy, recorder, runner] = conversation;
  ASSERT_TRUE(runner.open("", {}));
  ASSERT_TRUE(runner.send("hi"));
  ASSERT_TRUE(recorder.wait_for_type(kEventEnd));
  pid_t pid = conversation.agy_pid();
  pid_t child = agy.logged("child")[0].get<int>();
  runner.close();
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(child); }));
  EXPECT_TRUE(testing::eventually([&] { return agy.logged("child_sigterm").size() == 1; }));
  for (const Event& event : recorder.events()) EXPECT_NE(event.type, "error");
}

// A turn that never ends and an agy that ignores SIGTERM: the grace, SIGTERM, another grace,
// then SIGKILL. Sits through 20 s.
TEST(AntigravityRunner, AnAgyThatIgnoresSigtermIsKilled) {
  Conversation conversation("ignore-sigterm,sleeping-child");
  auto& [agy, recorder, runner] = conversation;
  ASSERT_TRUE(runner.open("", {}));
  ASSERT_TRUE(runner.send("wait [hang]"));
  ASSERT_TRUE(testing::eventually([&] { return contents_read(agy).size() == 1; }));
  pid_t pid = conversation.agy_pid();
  auto began = std::chrono::steady_clock::now();
  runner.close();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 2 * kAntigravityStopGrace - 1s);
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_EQ(agy.logged("child_sigterm").size(), 1u) << "the child had its SIGTERM first";
  for (const Event& event : recorder.events()) EXPECT_NE(event.type, "error");
}

// An agy that stops reading: the write of a message larger than the pipe fails at the stall
// limit, and the agy that takes nothing more is ended and reported as a crash. Sits through
// 30 s.
TEST(AntigravityRunner, AnAgyThatStopsReadingIsEndedAtTheStallLimit) {
  Conversation conversation;
  auto& [agy, recorder, runner] = conversation;
  ASSERT_TRUE(runner.open("", {}));
  ASSERT_TRUE(runner.send("[stop-reading]"));
  ASSERT_TRUE(recorder.wait_for_type(kEventEnd));
  recorder.clear();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.send(std::string(1 << 20, 'x')),
            std::unexpected(std::string("agy would not take the message")));
  EXPECT_GE(std::chrono::steady_clock::now() - began, kStdinStallLimit - 1s);
  EXPECT_FALSE(runner.up());
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(conversation.agy_pid()); }));
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ((std::pair{events[0].kind, events[0].error}),
            (std::pair{std::string("crash"),
                       std::string("agy stopped reading its input; parley ended it")}));
  EXPECT_EQ(runner.send("small"), std::unexpected(std::string("agy is not running")));
  runner.close();
}

// An agy that closed its input and lingers: the first message it cannot take ends it, once.
TEST(AntigravityRunner, AnAgyThatClosedItsInputIsEndedAsACrash) {
  Conversation conversation;
  auto& [agy, recorder, runner] = conversation;
  ASSERT_TRUE(runner.open("", {}));
  ASSERT_TRUE(runner.send("[close-input]"));
  ASSERT_TRUE(recorder.wait_for_type(kEventEnd));
  recorder.clear();
  // The answer comes out before the input is closed: wait for the close itself.
  ASSERT_TRUE(testing::eventually([&] { return !agy.logged("input_closed").empty(); }));
  ASSERT_TRUE(runner.up()) << "alive, only deaf";
  EXPECT_EQ(runner.send("two"), std::unexpected(std::string("agy would not take the message")));
  EXPECT_FALSE(runner.up());
  EXPECT_FALSE(runner.still_up());
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(conversation.agy_pid()); }));
  std::this_thread::sleep_for(100ms);
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u) << "no \"agy exited\" as well";
  EXPECT_EQ((std::pair{events[0].kind, events[0].error}),
            (std::pair{std::string("crash"),
                       std::string("agy stopped reading its input; parley ended it")}));
  EXPECT_EQ(events[0].provider, "antigravity-cli");
  runner.close();
  EXPECT_EQ(recorder.events().size(), 1u);
}

// Once the session is being stopped nothing waits on agy: not the start-up, not a write that
// agy does not read; and a write given up for the stop is no crash of agy.
TEST(AntigravityRunner, AStopEndsEveryWaitOnAgy) {
  auto halted = std::make_shared<std::atomic<bool>>(false);
  {
    FakeAgent agy("agy", "no-init");
    RecordingSink recorder;
    AntigravityRunner runner(in_dir({}, agy.dir()), recorder.sink({nullptr, halted}));
    std::thread stop([&] {
      std::this_thread::sleep_for(300ms);
      halted->store(true);
    });
    auto began = std::chrono::steady_clock::now();
    auto opened = runner.open("", {});
    auto took = std::chrono::steady_clock::now() - began;
    stop.join();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "the session was stopped before agy reported its conversation id");
    EXPECT_LT(took, kAntigravityStartupLimit / 2);
    EXPECT_TRUE(testing::process_gone(agy.logged("pid")[0].get<int>()));
    EXPECT_TRUE(recorder.events().empty());
  }
  halted->store(false);
  FakeAgent agy("agy");
  RecordingSink recorder;
  AntigravityRunner runner(in_dir({}, agy.dir()), recorder.sink({nullptr, halted}));
  ASSERT_TRUE(runner.open("", {}));
  ASSERT_TRUE(runner.send("[stop-reading]"));
  ASSERT_TRUE(recorder.wait_for_type(kEventEnd));
  recorder.clear();
  halted->store(true);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.send(std::string(1 << 20, 'x')),
            std::unexpected(std::string("agy would not take the message")));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kStdinStallLimit / 2);
  EXPECT_TRUE(runner.up()) << "the stop itself ends agy";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(recorder.events().empty());
  ::kill(agy.logged("pid")[0].get<int>(), SIGKILL);  // spares the test the stop grace
  runner.close();
}

// A stored id that cannot go on agy's command line is not resumed: agy starts a new
// conversation, and the session hears why.
TEST(AntigravityRunner, AnUnusableResumeIdStartsANewConversation) {
  for (const std::string& bad : {std::string("c\0d", 3), std::string("--model=evil")}) {
    Conversation conversation;
    auto& [agy, recorder, runner] = conversation;
    ASSERT_TRUE(runner.open(bad, {}));
    EXPECT_EQ(first_argv(agy), antigravity_argv("", "", ""));
    EXPECT_TRUE(runner.native_id().starts_with("conv-")) << runner.native_id();
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "parley");
    EXPECT_TRUE(events[0].error.starts_with("agy gave a session id that parley cannot use"))
        << events[0].error;
    runner.close();
  }
}

// An agy that never reports its conversation id. Sits through the start-up limit.
TEST(AntigravityRunner, NoConversationIdFailsOpenAtTheLimit) {
  Conversation conversation("no-init");
  auto& [agy, recorder, runner] = conversation;
  auto began = std::chrono::steady_clock::now();
  auto opened = runner.open("", {});
  EXPECT_GE(std::chrono::steady_clock::now() - began, kAntigravityStartupLimit);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "agy did not report a conversation id during startup");
  EXPECT_TRUE(testing::process_gone(conversation.agy_pid()));
  EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
}  // namespace parley
