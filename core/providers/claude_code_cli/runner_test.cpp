// The runner against the fake claude: its command line and environment, resuming and seeding,
// messages and their confirmations, control requests answered, late and never, interrupts,
// crashes against stops, and the failures of a child that misbehaves.
#include "core/providers/claude_code_cli/runner.h"

#include <gtest/gtest.h>

#include "core/providers/claude_code_cli/claude_test_support.h"
#include "core/providers/claude_code_cli/session.h"
#include "core/providers/test_recorder.h"
#include "core/shared/intake_gauge.h"
#include "core/shared/uuid.h"

namespace parley {
namespace {

using namespace std::chrono_literals;

using testing::RecordingSink;

std::vector<std::string> types(const std::vector<Event>& events) {
  return testing::types_of(events);
}

class ClaudeRunnerTest : public testing::FakeClaudeTest {
 protected:
  RunnerOptions options() {
    RunnerOptions o;
    o.cwd = home();
    return o;
  }

  std::unique_ptr<ClaudeCodeRunner> runner(const RunnerOptions& o) {
    return std::make_unique<ClaudeCodeRunner>(o, events_.sink());
  }

  std::unique_ptr<ClaudeCodeRunner> opened(const RunnerOptions& o, const std::string& resume = "",
                                           std::vector<Event> prior = {}) {
    auto r = runner(o);
    auto done = r->open(resume, std::move(prior));
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return r;
  }

  // The fake's start line, once it has written it.
  Json started() {
    testing::eventually([&] { return !logged().empty(); });
    auto log = logged();
    return log.empty() ? Json() : log[0];
  }

  // The lines the fake read, once there are at least `n`.
  std::vector<std::string> read_lines(size_t n) {
    std::vector<std::string> out;
    testing::eventually([&] {
      out.clear();
      for (const Json& entry : logged()) {
        if (entry.contains("stdin")) out.push_back(entry["stdin"].get<std::string>());
      }
      return out.size() >= n;
    });
    return out;
  }

  std::string session_file(const std::string& id) {
    return claude_session_file({{"HOME", home()}}, home(), id);
  }

  RecordingSink events_;
};

std::vector<std::string> tail_from(const Json& argv, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < argv.size(); ++i) out.push_back(argv[i].get<std::string>());
  return out;
}

TEST_F(ClaudeRunnerTest, CommandLineAndEnvironment) {
  struct Case {
    RunnerOptions options;
    std::vector<std::string> flags;  // after the session id
    bool workflows;
  };
  RunnerOptions plain = options();
  RunnerOptions full = options();
  full.model = "opus";
  full.effort = "high";
  full.system_prompt = "be brief";
  full.append_system_prompt = "and kind";
  full.fast = true;
  full.disable_subagents = true;
  full.disable_mcp = true;
  RunnerOptions appended_only = options();
  appended_only.append_system_prompt = "x";
  const std::vector<Case> cases = {
      {plain, {}, false},
      {full,
       {"--model", "opus", "--effort", "high", "--system-prompt", "be brief",
        "--append-system-prompt", "and kind", "--disallowedTools", "Agent(*)",
        "--strict-mcp-config", "--setting-sources", ""},
       true},
      {appended_only, {"--append-system-prompt", "x"}, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(agent_.log_path());
    auto r = opened(c.options);
    Json start = started();
    const Json& argv = start["argv"];
    std::vector<std::string> all = tail_from(argv, 0);
    ASSERT_EQ(all.size(), 12 + c.flags.size());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 10),
              (std::vector<std::string>{"claude", "-p", "--output-format", "stream-json",
                                        "--input-format", "stream-json", "--verbose",
                                        "--replay-user-messages", "--dangerously-skip-permissions",
                                        "--disable-slash-commands"}));
    EXPECT_EQ(argv[10], "--session-id");
    EXPECT_EQ(argv[11], r->native_id());
    EXPECT_TRUE(is_canonical_uuid(r->native_id()));
    EXPECT_EQ(tail_from(argv, 12), c.flags);
    Json env{{"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"},
             {"CLAUDE_CODE_DISABLE_CLAUDE_MDS", "1"},
             {"CLAUDE_CODE_DISABLE_ORG_MEMORY", "1"}};
    if (c.workflows) env["CLAUDE_CODE_DISABLE_WORKFLOWS"] = "1";
    EXPECT_EQ(start["env"], env);
    EXPECT_EQ(start["cwd"], home());
    EXPECT_TRUE(r->up());
    r->close();
    EXPECT_FALSE(r->up());
  }
}

Event transcript_event(std::string_view type, std::string text, std::string provider) {
  Event e = new_event(type);
  e.text = std::move(text);
  e.provider = std::move(provider);
  return e;
}

TEST_F(ClaudeRunnerTest, ResumeOnlyAnExistingFileOfAUuidAndSeedOnlyWhatMayBe) {
  const std::string kept = "6a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
  std::vector<Event> history = {transcript_event(kEventStart, "earlier", "test-a"),
                                transcript_event(kEventText, "reply", "test-a")};
  struct Case {
    const char* name;
    std::string resume;
    bool file_before;  // the resume id's file exists
    bool as_link;      // as a symbolic link to a file elsewhere
    std::vector<Event> prior;
    bool resumes_given;     // native id is the resume id
    size_t seeded_records;  // records written by the runner into its session's file
    bool flag_resume;
  };
  const std::vector<Case> cases = {
      {"kept session, more history", kept, true, false, history, true, 2, true},
      {"kept session, its file gone", kept, false, false, history, false, 0, false},
      // The seed would not write through it: the session starts afresh instead of failing.
      {"kept session, its file a link", kept, true, true, history, false, 0, false},
      {"fresh, nothing to carry", "", false, false, {}, false, 0, false},
      {"fresh, nothing that makes a line",
       "",
       false,
       false,
       {new_event(kEventEnd)},
       false,
       0,
       false},
      {"fresh with history", "", false, false, history, false, 2, true},
      {"upper-case id", "6A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D", true, false, history, false, 0,
       false},
      {"a path", "../../x", true, false, history, false, 0, false},
      {"a title", "my session", true, false, history, false, 0, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(home(".claude"));
    std::filesystem::remove(agent_.log_path());
    size_t before = 0;
    if (c.file_before) {
      std::string file = session_file(c.resume);
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::string target = c.as_link ? home("elsewhere.jsonl") : file;
      testing::write_file(target, "{\"uuid\":\"claude-own\",\"type\":\"user\"}\n");
      if (c.as_link) std::filesystem::create_symlink(target, file);
      before = 1;
    }
    auto r = opened(options(), c.resume, c.prior);
    std::string id = r->native_id();
    if (c.resumes_given) {
      EXPECT_EQ(id, c.resume) << c.name;
    } else {
      EXPECT_NE(id, c.resume) << c.name;
      EXPECT_TRUE(is_canonical_uuid(id)) << c.name;
    }
    std::string text = testing::read_file(session_file(id));
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, (c.resumes_given ? before : 0) + c.seeded_records) << c.name;
    if (c.seeded_records > 0 && c.resumes_given) {
      EXPECT_NE(text.find("\"parentUuid\":\"claude-own\""), std::string::npos) << c.name;
    }
    if (c.as_link) {
      EXPECT_EQ(testing::read_file(home("elsewhere.jsonl")),
                "{\"uuid\":\"claude-own\",\"type\":\"user\"}\n")
          << c.name;
    }
    Json argv = started()["argv"];
    EXPECT_EQ(argv[10], c.flag_resume ? "--resume" : "--session-id") << c.name;
    EXPECT_EQ(argv[11], id) << c.name;
    r->close();
  }
}

TEST_F(ClaudeRunnerTest, OpenFailures) {
  // The seed cannot be written: a file stands where claude's folder would be.
  testing::write_file(home(".claude"), "");
  auto r = runner(options());
  auto seeded = r->open("", {transcript_event(kEventStart, "x", "t")});
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error(), "could not seed claude: Not a directory (os error 20)");
  EXPECT_FALSE(r->up());
  EXPECT_TRUE(logged().empty());  // nothing was started

  testing::ScopedEnv no_claude("PATH", "/usr/bin:/bin");
  reset_login_env_for_testing();
  auto missing = runner(options())->open("", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not start claude: ")) << missing.error();
}

TEST_F(ClaudeRunnerTest, MessagesAreConfirmedByTheirRepetition) {
  auto r = opened(options());
  auto sent = r->send("  hi \n");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, SendOutcome::AwaitConfirmation);
  auto events = events_.wait_for(kEventEnd);
  ASSERT_EQ(types(events), (std::vector<std::string>{"_parley_send_confirmed", "text", "end"}));
  EXPECT_EQ(events[0].text, "  hi \n");
  EXPECT_EQ(events_.noted()[0].note, EventNote{.confirmed_as = ConfirmedAs::Start});
  EXPECT_EQ(events[0].extra, Json::object()) << "nothing private inside the event";
  EXPECT_EQ(events[0].native["session_id"], r->native_id());
  EXPECT_EQ(events[1].text, "echo:   hi \n");
  EXPECT_EQ(events[1].model, "fake-model");
  EXPECT_EQ(
      read_lines(1)[0],
      R"({"message":{"content":[{"text":"  hi \n","type":"text"}],"role":"user"},"type":"user"})");

  // A repetition held back until claude answers still comes before the answer; garbled
  // lines in between change nothing.
  ASSERT_TRUE(r->send("hold garbage"));
  EXPECT_TRUE(events_.wait_for_type(kEventEnd, 2));
  events = events_.events();
  ASSERT_EQ(types(events), (std::vector<std::string>{"_parley_send_confirmed", "text", "end",
                                                     "_parley_send_confirmed", "text", "end"}));
  EXPECT_EQ(events[3].text, "hold garbage");
  EXPECT_EQ(events_.noted()[3].note, EventNote{.confirmed_as = ConfirmedAs::Start});
  r->close();
}

TEST_F(ClaudeRunnerTest, FailuresOfTheAgentBecomeErrors) {
  struct Case {
    const char* message;
    std::vector<std::pair<std::string, std::string>> errors;  // kind and message, in order
  };
  const std::vector<Case> cases = {
      {"ratelimit", {{"limit", "rate limited (five_hour)"}, {"limit", "rate limit reached"}}},
      // Reported by claude twice, as an assistant line and in the result: one failure.
      {"apierror", {{"unavailable", "API Error: 529 overloaded"}}},
      {"toolong", {{"context_limit", "Prompt is too long"}}},
      {"stderr", {{"stderr", "Error: the fake failed"}}},
      {"tool", {}},
  };
  for (const Case& c : cases) {
    RecordingSink collected;
    ClaudeCodeRunner r(options(), collected.sink());
    ASSERT_TRUE(r.open("", {}));
    ASSERT_TRUE(r.send(c.message));
    auto events = collected.wait_for(kEventEnd);
    std::vector<std::pair<std::string, std::string>> errors;
    for (const Event& e : events) {
      if (e.type == kEventError) errors.emplace_back(e.kind, e.error);
    }
    // The error reader runs on its own thread: give it a moment for its one line.
    if (std::string(c.message) == "stderr") {
      testing::eventually([&] {
        auto now = collected.events();
        return std::any_of(now.begin(), now.end(),
                           [](const Event& e) { return e.kind == "stderr"; });
      });
      errors.clear();
      for (const Event& e : collected.events()) {
        if (e.type == kEventError) errors.emplace_back(e.kind, e.error);
      }
    }
    EXPECT_EQ(errors, c.errors) << c.message;
    if (std::string(c.message) == "tool") {
      auto call = std::find_if(events.begin(), events.end(),
                               [](const Event& e) { return e.type == kEventToolResult; });
      ASSERT_NE(call, events.end());
      EXPECT_EQ(call->tool, "Bash");
      EXPECT_EQ(call->result, "hi");
    }
    r.close();
  }
}

TEST_F(ClaudeRunnerTest, ACrashIsReportedAndAStopIsNot) {
  auto r = opened(options());
  ASSERT_TRUE(r->send("crash now"));
  auto events = events_.wait_for(kEventError);
  auto crash = std::find_if(events.begin(), events.end(),
                            [](const Event& e) { return e.type == kEventError; });
  ASSERT_NE(crash, events.end());
  EXPECT_EQ(crash->kind, "crash");
  EXPECT_EQ(crash->error, "claude exited with 3");
  testing::eventually([&] { return !r->up(); });
  EXPECT_FALSE(r->up());
  EXPECT_FALSE(r->retune("other", ""));
  r->close();

  RecordingSink quiet;
  ClaudeCodeRunner stopped(options(), quiet.sink());
  ASSERT_TRUE(stopped.open("", {}));
  stopped.close();
  EXPECT_FALSE(stopped.up());
  auto after = stopped.send("x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "claude would not take the message");
  EXPECT_TRUE(quiet.events().empty());
}

TEST_F(ClaudeRunnerTest, InterruptedTurnsEndWithoutAnError) {
  auto r = opened(options());
  ASSERT_TRUE(r->send("slow one"));
  read_lines(1);
  r->interrupt();
  auto events = events_.wait_for(kEventEnd);
  ASSERT_EQ(types(events), (std::vector<std::string>{"_parley_send_confirmed", "end"}));
  EXPECT_EQ(events[1].extra["interrupted"], true);
  EXPECT_EQ(
      read_lines(2)[1],
      R"({"request":{"subtype":"interrupt"},"request_id":"parley-interrupt","type":"control_request"})");

  // A stop in the middle of a turn stops the turn first: claude reports it and leaves at once.
  ASSERT_TRUE(r->send("slow two"));
  read_lines(3);
  auto began = std::chrono::steady_clock::now();
  r->close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  events = events_.events();
  ASSERT_EQ(types(events), (std::vector<std::string>{"_parley_send_confirmed", "end",
                                                     "_parley_send_confirmed", "end"}));
  EXPECT_EQ(events[2].text, "slow two");
  EXPECT_EQ(events[3].extra["interrupted"], true);
}

TEST_F(ClaudeRunnerTest, ControlRequests) {
  RunnerOptions o = options();
  o.model = "a";
  o.effort = "low";
  auto r = opened(o);
  r->interrupt();  // no turn runs: only the line, and the numbering is untouched
  EXPECT_TRUE(r->retune("a", "low"));  // nothing differs: nothing sent
  EXPECT_TRUE(r->retune("b", ""));
  EXPECT_TRUE(r->retune("", "high"));  // an empty model is stored without a request
  auto lines = read_lines(4);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"request":{"subtype":"interrupt"},"request_id":"parley-interrupt","type":"control_request"})",
          R"({"request":{"model":"b","subtype":"set_model"},"request_id":"parley-set_model-1","type":"control_request"})",
          R"({"request":{"settings":{},"subtype":"apply_flag_settings"},"request_id":"parley-apply_flag_settings-2","type":"control_request"})",
          R"({"request":{"settings":{"effortLevel":"high"},"subtype":"apply_flag_settings"},"request_id":"parley-apply_flag_settings-3","type":"control_request"})"}));
  EXPECT_TRUE(events_.events().empty());  // answers make no events
  r->close();

  {
    testing::ScopedEnv late("FAKE_CLAUDE_CONTROL", "late:300");
    auto slow = opened(options());
    EXPECT_TRUE(slow->retune("b", ""));
    slow->close();
  }
  {
    testing::ScopedEnv refused("FAKE_CLAUDE_CONTROL", "error");
    auto no = opened(o);
    EXPECT_FALSE(no->retune("b", "low"));
    // Refused: nothing was stored, so the same change is asked for again.
    EXPECT_FALSE(no->retune("b", "low"));
    no->close();
  }
}

TEST_F(ClaudeRunnerTest, AnUnansweredControlRequestGivesUpAfterFifteenSeconds) {
  testing::ScopedEnv never("FAKE_CLAUDE_CONTROL", "never");
  auto r = opened(options());
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(r->retune("b", ""));
  EXPECT_GE(std::chrono::steady_clock::now() - began, kControlRequestWait);
  EXPECT_TRUE(r->up());
  r->close();
}

// The session waits on its own thread for the answer to a control request, taking nothing in
// meanwhile: claude's output is read on however full its intake is, so that the answer behind
// a flood still comes. Otherwise it is read only as fast as the session takes it in.
TEST_F(ClaudeRunnerTest, AControlAnswerIsReadWhileTheSessionIsFull) {
  testing::ScopedEnv behind("FAKE_CLAUDE_CONTROL", "behind:200");
  auto intake = std::make_shared<IntakeGauge>(20, size_t{1} << 30);
  RecordingSink flooded;
  ClaudeCodeRunner r(options(), flooded.sink({intake, nullptr}));
  ASSERT_TRUE(r.open("", {}));
  EXPECT_TRUE(r.retune("b", ""));
  EXPECT_EQ(flooded.of_type(kEventToolResult).size(), 200u);

  ASSERT_TRUE(r.send("hello"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(flooded.of_type(kEventEnd).empty()) << "read on while the session was full";
  size_t taken = 0;
  auto take_all = [&] {
    size_t now = flooded.events().size();
    for (; taken < now; ++taken) intake->remove(1);
    return !flooded.of_type(kEventEnd).empty();
  };
  EXPECT_TRUE(testing::eventually(take_all, 20s));
  EXPECT_EQ(flooded.texts(), std::vector<std::string>{"echo: hello"});
  r.close();
}

std::vector<std::pair<std::string, std::string>> errors_of(const std::vector<Event>& events) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Event& e : events) {
    if (e.type == kEventError) out.emplace_back(e.kind, e.error);
  }
  return out;
}

TEST_F(ClaudeRunnerTest, AClaudeThatStopsReadingFailsTheWriteAtTheStallLimit) {
  auto r = opened(options());
  ASSERT_TRUE(r->send("deaf from now on"));
  read_lines(1);
  auto sent = r->send(std::string(1 << 20, 'x'));  // far more than a pipe holds
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "claude would not take the message");
  // Claude can take nothing more: a crash, and the child is ended.
  EXPECT_FALSE(r->up());
  testing::eventually([&] { return !events_.events().empty(); });
  EXPECT_EQ(errors_of(events_.events()),
            (std::vector<std::pair<std::string, std::string>>{
                {"crash",
                 "claude stopped reading its input, so it could take no more messages; parley "
                 "stopped it"}}));
  auto began = std::chrono::steady_clock::now();
  r->close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * kClaudeStopGrace + 2s);
  EXPECT_EQ(events_.events().size(), 1u);  // its end is not a second crash
}

TEST_F(ClaudeRunnerTest, AnInterruptDoesNotWaitForAClaudeThatDoesNotRead) {
  auto r = opened(options());
  ASSERT_TRUE(r->send("deaf from now on"));
  read_lines(1);
  // A message that leaves less room in claude's input than an interrupt takes.
  constexpr size_t kPipe = 65536;
  size_t wrapper =
      dump_json(
          Json{{"message", Json{{"content", Json::array({Json{{"text", ""}, {"type", "text"}}})},
                                {"role", "user"}}},
               {"type", "user"}})
          .size() +
      1;
  ASSERT_TRUE(r->send(std::string(kPipe - wrapper - 20, 'x')));
  auto began = std::chrono::steady_clock::now();
  r->interrupt();
  r->close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kClaudeStopGrace);
}

TEST_F(ClaudeRunnerTest, AClaudeThatClosedItsInputIsNotUp) {
  const std::vector<std::pair<std::string, std::string>> crashed = {
      {"crash",
       "claude closed its input but went on running, so it could take no more messages; parley "
       "stopped it"}};
  // Found out when asked whether it is up, or when a message is to be written.
  for (bool asks_up : {true, false}) {
    std::filesystem::remove(agent_.log_path());
    RecordingSink collected;
    ClaudeCodeRunner r(options(), collected.sink());
    ASSERT_TRUE(r.open("", {}));
    ASSERT_TRUE(r.send("closein now"));
    collected.wait_for(kEventEnd);
    ASSERT_TRUE(testing::eventually([&] {
      auto log = logged();
      return std::any_of(log.begin(), log.end(),
                         [](const Json& entry) { return entry.contains("closed"); });
    }));
    if (asks_up) {
      EXPECT_FALSE(r.up());
    }
    auto sent = r.send("anyone there?");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "claude would not take the message");
    EXPECT_FALSE(r.up());
    EXPECT_EQ(errors_of(collected.events()), crashed) << asks_up;
    r.close();
    EXPECT_EQ(errors_of(collected.events()), crashed) << asks_up;  // its end is no second one
  }
}

// A claude whose input goes away at once: closed before the message is written, right after
// it was written (the message is dropped unread, and nothing more comes to write), or by its
// end. Each is one crash, found without waiting for the bound on taking a message; an end is
// told as an end, with its status.
TEST_F(ClaudeRunnerTest, AClaudeWithoutInputIsFoundOutAtOnce) {
  const std::string closed =
      "claude closed its input but went on running, so it could take no more messages; parley "
      "stopped it";
  const std::pair<std::string, std::string> cases[] = {
      {"closein", closed}, {"closeonwrite", closed}, {"exit:1", "claude exited with 1"}};
  for (const auto& [mode, crash] : cases) {
    testing::ScopedEnv at_start("FAKE_CLAUDE_AT_START", mode.c_str());
    RecordingSink collected;
    ClaudeCodeRunner r(options(), collected.sink());
    ASSERT_TRUE(r.open("", {}));
    (void)r.send("hello");  // taken into the pipe, or refused once the input is gone
    EXPECT_TRUE(collected.wait_for_type(kEventError)) << mode;
    EXPECT_FALSE(r.up()) << mode;
    r.close();
    EXPECT_EQ(errors_of(collected.events()),
              (std::vector<std::pair<std::string, std::string>>{{"crash", crash}}))
        << mode;
  }
}

// A claude that prints its init line as it starts, before any message was written to it, has
// begun no turn: the message written after it is watched until claude takes it. Without its
// input (it drops the message unread) that is found out by the look at its input, whether the
// init line is read before or after the message is written; with its input but never taking
// the message, by the bound, counted from the write.
TEST_F(ClaudeRunnerTest, AnInitLineBeforeAnyMessageBeginsNoTurn) {
  struct Case {
    const char* at_start;
    const char* message;
    bool init_read_first;  // made sure of by a control request, answered after the init line
    std::chrono::milliseconds take_limit;
    std::string crash;
  };
  const Case cases[] = {
      // The bound stays far off: only the look at claude's input can find this one.
      {"init+closeonwrite", "hello", false, kClaudeTakeLimit,
       "claude closed its input but went on running, so it could take no more messages; parley "
       "stopped it"},
      {"init", "mute now", true, 300ms,
       "claude did not take the message: in 0.3 s it neither began a turn nor repeated the "
       "message, so parley stopped it"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(agent_.log_path());
    testing::ScopedEnv at_start("FAKE_CLAUDE_AT_START", c.at_start);
    RecordingSink collected;
    ClaudeCodeRunner r(options(), collected.sink());
    ASSERT_TRUE(r.open("", {}));
    r.set_take_limit_for_testing(c.take_limit);
    if (c.init_read_first) {
      ASSERT_TRUE(r.retune("b", "")) << c.at_start;
    }
    ASSERT_TRUE(r.send(c.message)) << c.at_start;
    EXPECT_TRUE(collected.wait_for_type(kEventError, 1, 30s)) << c.at_start;
    EXPECT_FALSE(r.up()) << c.at_start;
    r.close();
    EXPECT_EQ(errors_of(collected.events()),
              (std::vector<std::pair<std::string, std::string>>{{"crash", c.crash}}))
        << c.at_start;
  }
}

TEST_F(ClaudeRunnerTest, AMessageClaudeNeverTakesIsACrash) {
  auto r = opened(options());
  r->set_take_limit_for_testing(300ms);
  ASSERT_TRUE(r->send("mute now"));
  auto events = events_.wait_for(kEventError);
  EXPECT_EQ(errors_of(events),
            (std::vector<std::pair<std::string, std::string>>{
                {"crash",
                 "claude did not take the message: in 0.3 s it neither began a turn nor repeated "
                 "the message, so parley stopped it"}}));
  EXPECT_FALSE(r->up());
  testing::eventually([&] { return logged().size() >= 2; });  // the mute fake read it
  r->close();
  EXPECT_EQ(events_.events().size(), 1u);
}

TEST_F(ClaudeRunnerTest, ASlowModelOrALongTurnIsNotADeadClaude) {
  auto r = opened(options());
  // Bounded from a claude that is up, so that only the turn's length can pass the bound: the
  // model answers after 4 s, far past the bound of 1 s.
  started();
  r->set_take_limit_for_testing(1s);
  // claude begins the turn at once and answers late; the second message is written while that
  // turn runs and goes into the next one, at 4 s. A bound counted from its write would pass
  // at 1.5 s, long before then; counted from the turn's end, claude takes the message at once.
  ASSERT_TRUE(r->send("ponder this"));
  read_lines(1);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(r->send("ponder that"));
  EXPECT_TRUE(events_.wait_for_type(kEventEnd, 2, 30s));
  EXPECT_EQ(events_.texts(), (std::vector<std::string>{"echo: ponder this", "echo: ponder that"}));
  EXPECT_EQ(errors_of(events_.events()), (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_TRUE(r->up());
  r->close();
}

TEST_F(ClaudeRunnerTest, AStopGivesUpWaitingForAControlAnswer) {
  testing::ScopedEnv never("FAKE_CLAUDE_CONTROL", "never");
  auto halted = std::make_shared<std::atomic<bool>>(false);
  RecordingSink collected;
  EventSink sink = collected.sink({nullptr, halted});
  ClaudeCodeRunner r(options(), sink);
  ASSERT_TRUE(r.open("", {}));
  std::thread stop([&] {
    read_lines(1);  // the request is written
    halted->store(true);
  });
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.retune("b", ""));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kControlRequestWait / 3);
  stop.join();
  r.close();
  EXPECT_TRUE(collected.events().empty());
}

TEST_F(ClaudeRunnerTest, SlotsThatDoNothing) {
  ClaudeCodeRunner r(options(), events_.sink());
  EXPECT_EQ(r.name(), "claude-code-cli");
  EXPECT_EQ(r.native_id(), "");
  EXPECT_FALSE(r.attached());
  EXPECT_TRUE(r.native_launch());
  EXPECT_EQ(r.compact(), false);
  EXPECT_TRUE(r.inject({}));
  EXPECT_FALSE(r.inject({new_event(kEventText)}));
  EXPECT_FALSE(r.up());
  EXPECT_FALSE(r.still_up());
  EXPECT_FALSE(r.retune("m", "e"));
  r.interrupt();
  r.close();
  EXPECT_FALSE(r.send("x"));
}

}  // namespace
}  // namespace parley
