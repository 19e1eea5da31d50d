/*
 * Exercises the test provider through its runners and registry: the reply grammar (echo,
 * "[recall]", tool markers), resume ids, the four knobs, a state shared by two runners, the
 * factory and registry, the account, and concurrent use. The fixture registers "t1" and forgets
 * every provider after each test, so every test starts on a fresh state with default knobs. Each
 * runner comes from the factory, which also replaces the shared state's sink and model.
 */
#include "core/providers/test_provider.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/providers/test_recorder.h"

namespace parley {
namespace {

using testing::RecordingSink;

// A registered test provider for one test, forgotten again afterwards.
class TestProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { register_test_providers({"t1"}); }
  void TearDown() override { forget_all_test_providers(); }

  // Each call goes through the factory, so it also installs this sink and model on the shared "t1"
  // state, for runners made earlier as well.
  std::unique_ptr<TestRunner> runner(const std::string& session, RecordingSink& sink,
                                     std::string model = "m1") {
    RunnerOptions options;
    options.model = std::move(model);
    options.effort = "high";
    return make_test_runner("t1", session, options, sink.sink());
  }
};

// Copies all four knobs, changes the one the member pointer names, and writes all four back.
void set_knob(TestRunner& runner, bool TestKnobs::*knob, bool value) {
  TestKnobs knobs = test_knobs(*runner.state());
  knobs.*knob = value;
  set_test_knobs(*runner.state(), knobs);
}

Event said(std::string_view type, std::string text) {
  Event e = new_event(type);
  e.text = std::move(text);
  return e;
}

TEST_F(TestProviderTest, AnswersATurnWithThinkingEchoAndEnd) {
  RecordingSink sink;
  auto r = runner("s", sink);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->open("", {}));
  EXPECT_EQ(r->native_id(), "t1-s");
  EXPECT_TRUE(r->native_launch());
  EXPECT_EQ(r->send("hello"), SendOutcome::SameTurn);

  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "thinking");
  EXPECT_EQ(events[1].type, "text");
  EXPECT_EQ(events[1].text, "echo: hello");
  EXPECT_EQ(events[2].type, "end");
  EXPECT_EQ(events[2].extra, (Json{{"stop", "complete"}}));
  for (const Event& e : events) {
    EXPECT_EQ(e.provider, "t1");
    EXPECT_EQ(e.model, "m1");
    // Nothing in the test provider sets native or turn on an event.
    EXPECT_TRUE(e.native.empty());
    EXPECT_EQ(e.turn, -1);
  }
  EXPECT_FALSE(r->state()->resumed);
  EXPECT_EQ(r->state()->effort, "high");
  EXPECT_EQ(r->name(), "t1");
  EXPECT_FALSE(r->attached());
  EXPECT_EQ(r->compact(), false);
}

TEST_F(TestProviderTest, RecallRepeatsWhatWasHeard) {
  RecordingSink sink;
  auto r = runner("s", sink);
  ASSERT_TRUE(r->open("", {}));
  ASSERT_TRUE(r->send("say [recall] now"));
  // The recall reply is built before the message is recorded, so nothing had been heard yet.
  EXPECT_EQ(sink.texts(), (std::vector<std::string>{"nothing yet"}));

  // Reopening clears sent, so "say [recall] now" from the first open no longer counts.
  ASSERT_TRUE(r->open("", {}));
  sink.clear();
  ASSERT_TRUE(r->send("one"));
  ASSERT_TRUE(r->send("two"));
  ASSERT_TRUE(r->send("[recall]"));
  EXPECT_EQ(sink.texts(), (std::vector<std::string>{"echo: one", "echo: two", "one | two"}));

  // History given at open comes first, as its transcript lines.
  sink.clear();
  ASSERT_TRUE(r->open("", {said("start", "a"), said("thinking", "x"), said("text", "b")}));
  ASSERT_TRUE(r->send("[recall]"));
  EXPECT_EQ(sink.texts(), (std::vector<std::string>{"a | b"}));
  // The recall message itself shows up now, because it was recorded after its reply was built.
  EXPECT_EQ(test_heard(*r->state()), (std::vector<std::string>{"a", "b", "[recall]"}));
}

TEST_F(TestProviderTest, ToolMarkersGiveCallsAndResults) {
  RecordingSink sink;
  auto r = runner("s", sink);
  ASSERT_TRUE(r->open("", {}));
  ASSERT_TRUE(r->send("first"));
  sink.clear();
  // This is the second message since the open, so its number is 2 and the ids read "t1-s-2-ls" and
  // "t1-s-2-grep".
  ASSERT_TRUE(r->send("run [tool:ls] and [tool:grep] please"));

  auto events = sink.events();
  std::vector<std::string> types;
  for (const Event& e : events) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"thinking", "tool.call", "tool.result", "tool.call",
                                             "tool.result", "text", "end"}));
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[1].tool, "ls");
  EXPECT_EQ(events[1].id, "t1-s-2-ls");
  EXPECT_EQ(events[1].args, (Json{{"input", "ls"}}));
  EXPECT_EQ(events[2].id, "t1-s-2-ls");
  EXPECT_EQ(events[2].result, Json("ran ls"));
  EXPECT_TRUE(events[2].ok);
  EXPECT_EQ(events[3].id, "t1-s-2-grep");
  EXPECT_EQ(events[4].result, Json("ran grep"));
  EXPECT_EQ(events[5].text, "echo: run [tool:ls] and [tool:grep] please");
}

TEST(TestToolNames, Table) {
  // The search is case-sensitive and a name ends at the first "]". A space right after the colon
  // rejects the name, as does an empty name.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"[tool:ls]", {"ls"}},
      {"[tool: ls]", {}},
      {"[tool:]", {}},
      {"[tool:a b]", {}},
      {"[tool:a\u00a0b]", {}},  // Unicode white space counts too
      {"[tool:ls", {}},
      {"[tool:ls]]", {"ls"}},
      {"[tool:[tool:y]", {"[tool:y", "y"}},
      {"x [tool:a] y [tool:b-c.d] z", {"a", "b-c.d"}},
      {"[TOOL:ls]", {}},
  };
  for (const auto& [message, names] : cases) {
    EXPECT_EQ(test_tool_names(message), names) << message;
  }
}

TEST_F(TestProviderTest, ResumeIds) {
  struct Case {
    std::string resume;
    std::string native;
    bool resumed;
  };
  // Every case makes a new runner, but all of them share the "t1" state, and each open overwrites
  // it.
  const std::vector<Case> cases = {
      {"", "t1-s", false},    {"gone-123", "t1-s", false},    {"gone-", "t1-s", false},
      {"gone", "gone", true}, {"native-7", "native-7", true},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    auto r = runner("s", sink);
    ASSERT_TRUE(r->open(c.resume, {}));
    EXPECT_EQ(r->native_id(), c.native) << c.resume;
    EXPECT_EQ(r->state()->resumed, c.resumed) << c.resume;
  }
}

TEST_F(TestProviderTest, DeferHoldsHistoryUntilTheNextSend) {
  RecordingSink sink;
  auto r = runner("s", sink);
  set_knob(*r, &TestKnobs::defer, true);
  ASSERT_TRUE(r->open("", {said("start", "a"), said("text", "b")}));
  // History was given while defer was on, so the launch is deferred.
  EXPECT_FALSE(r->native_launch());
  ASSERT_TRUE(r->send("next"));
  EXPECT_TRUE(r->native_launch());

  EXPECT_TRUE(r->inject({}));
  EXPECT_TRUE(r->native_launch());  // an empty inject never defers
  EXPECT_TRUE(r->inject({said("start", "c")}));
  EXPECT_FALSE(r->native_launch());
  EXPECT_EQ(test_heard(*r->state()), (std::vector<std::string>{"a", "b", "c", "next"}));

  // Without defer, history at open is taken natively.
  set_knob(*r, &TestKnobs::defer, false);
  // With defer off, neither the history at open nor the inject below sets deferred.
  ASSERT_TRUE(r->open("", {said("start", "a")}));
  EXPECT_TRUE(r->native_launch());
  EXPECT_TRUE(r->inject({said("start", "b")}));
  EXPECT_TRUE(r->native_launch());
  r->close();
  EXPECT_FALSE(r->inject({}));  // answers whether it is up
}

TEST_F(TestProviderTest, SendNeedsARunningProvider) {
  RecordingSink sink;
  auto r = runner("s", sink);
  // A state starts with up false, so sending before any open fails.
  EXPECT_EQ(r->send("x").error(), "t1 is not running; start it first");
  ASSERT_TRUE(r->open("", {}));
  EXPECT_TRUE(r->up());
  r->close();
  EXPECT_FALSE(r->up());
  EXPECT_FALSE(r->still_up());
  EXPECT_EQ(r->send("x").error(), "t1 is not running; start it first");
  // Failed sends record nothing and emit nothing.
  EXPECT_TRUE(r->state()->sent.empty());
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(TestProviderTest, OpenFailsWhenNotStartableAndChangesNothing) {
  RecordingSink sink;
  auto r = runner("s", sink);
  ASSERT_TRUE(r->open("", {}));
  ASSERT_TRUE(r->send("kept"));
  r->close();
  set_knob(*r, &TestKnobs::startable, false);
  // Refused before the state lock is taken, so the native id and the messages from the earlier
  // open are kept.
  EXPECT_EQ(r->open("other", {}).error(), "t1 would not start");
  EXPECT_FALSE(r->up());
  EXPECT_EQ(r->native_id(), "t1-s");
  EXPECT_EQ(r->state()->sent, (std::vector<std::string>{"kept"}));
}

TEST_F(TestProviderTest, AutoreplyOffOnlyRecords) {
  RecordingSink sink;
  auto r = runner("s", sink);
  set_knob(*r, &TestKnobs::autoreply, false);
  ASSERT_TRUE(r->open("", {}));
  EXPECT_EQ(r->send("quiet"), SendOutcome::SameTurn);
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(r->state()->sent, (std::vector<std::string>{"quiet"}));
  // The quiet message still counts as heard, because it was recorded.
  EXPECT_EQ(test_heard(*r->state()), (std::vector<std::string>{"quiet"}));
}

TEST_F(TestProviderTest, Retune) {
  RecordingSink sink;
  auto r = runner("s", sink);
  // Before any open: stored and counted, but not applied to a live conversation.
  EXPECT_FALSE(r->retune("m2", "low"));
  EXPECT_EQ(r->state()->model, "m2");
  EXPECT_EQ(r->state()->retuned, 1u);

  ASSERT_TRUE(r->open("", {}));
  // open zeroes the counter but keeps the model m2 stored by the earlier retune.
  EXPECT_EQ(r->state()->retuned, 0u);
  EXPECT_TRUE(r->retune("m3", ""));
  ASSERT_TRUE(r->send("x"));
  // test_emit stamps each event with the state's current model, which retune has just changed.
  EXPECT_EQ(sink.events().back().model, "m3");

  set_knob(*r, &TestKnobs::tunable, false);
  EXPECT_FALSE(r->retune("m4", ""));
  EXPECT_EQ(r->state()->model, "m3");
  EXPECT_EQ(r->state()->retuned, 1u);
}

// The second factory call replaced the shared sink and model. The first runner's answer therefore
// goes to the second sink, stamped m2, and its native id is the second open's "t1-s2".
TEST_F(TestProviderTest, TheRunnerMadeLastGetsEveryAnswer) {
  RecordingSink first_sink, second_sink;
  auto first = runner("s1", first_sink);
  ASSERT_TRUE(first->open("", {}));
  auto second = runner("s2", second_sink, "m2");
  ASSERT_TRUE(second->open("", {}));
  ASSERT_TRUE(first->send("from the first"));

  EXPECT_TRUE(first_sink.events().empty());
  EXPECT_EQ(second_sink.texts(), (std::vector<std::string>{"echo: from the first"}));
  // The state is shared: the second open's native id and model serve the first runner too.
  EXPECT_EQ(first->native_id(), "t1-s2");
  EXPECT_EQ(second_sink.events().front().model, "m2");
  EXPECT_EQ(first->state(), second->state());
}

TEST_F(TestProviderTest, RegistryAndFactory) {
  RecordingSink sink;
  EXPECT_FALSE(make_test_runner("nobody", "s", {}, sink.sink()));
  EXPECT_FALSE(is_test_provider("nobody"));
  EXPECT_TRUE(is_test_provider("t1"));
  EXPECT_FALSE(is_test_provider("t"));
  EXPECT_FALSE(find_test_state("t1"));  // registering makes no state

  // The duplicate collapses, and the names come back sorted alongside "t1".
  register_test_providers({"b", "a", "b"});
  EXPECT_EQ(registered_test_names(), (std::vector<std::string>{"a", "b", "t1"}));

  auto r = runner("s", sink);
  auto state = find_test_state("t1");
  EXPECT_EQ(state, r->state());
  EXPECT_EQ(test_state_for("t1"), state);
  EXPECT_FALSE(find_test_state("a"));
  EXPECT_TRUE(test_state_for("a"));  // made on first use, registered or not
  EXPECT_TRUE(find_test_state("a"));

  forget_all_test_providers();
  EXPECT_TRUE(registered_test_names().empty());
  EXPECT_FALSE(find_test_state("t1"));
  // The runner keeps its old state; the name gets a fresh one on its next use.
  ASSERT_TRUE(r->open("", {}));
  auto fresh = test_state_for("t1");
  EXPECT_NE(fresh, r->state());
  EXPECT_FALSE(fresh->up);
  EXPECT_EQ(fresh->knobs, TestKnobs{});
}

TEST(TestAccount, AnswersWithoutAnyProgram) {
  TestAccount account("t9");
  EXPECT_EQ(account.name(), "t9");
  EXPECT_EQ(account.program(), "python3");
  EXPECT_TRUE(account.installed());
  EXPECT_EQ(account.auth_status(), "authenticated");
  EXPECT_EQ(account.start_auth(), "the test provider needs no login");
  EXPECT_EQ(account.finish_auth("code"), "authenticated");
  // Both limit windows report null for reset and used.
  EXPECT_EQ(dump_json(account.limits()),
            R"({"5h":{"reset":null,"used":null},"7d":{"reset":null,"used":null}})");
}

// The session thread sends while request workers emit scripted events and a second session's
// factory swaps the sink: every event reaches one of the sinks, stamped with the provider.
TEST_F(TestProviderTest, ConcurrentUseFromSessionAndWorkers) {
  RecordingSink a, b;
  auto r = runner("s", a);
  ASSERT_TRUE(r->open("", {}));
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) test_emit(*r->state(), said("text", "scripted"));
  });
  std::thread swapper([&] {
    for (int i = 0; i < 50; ++i) {
      // Odd rounds install sink a and even rounds install b. The last round, 49, is odd, so a
      // stays installed afterwards.
      auto other = runner(i % 2 ? "s" : "s2", i % 2 ? a : b);
      (void)other->up();
      (void)test_heard(*other->state());
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(r->send("m"));
  swapper.join();
  stop = true;
  worker.join();
  size_t total = a.events().size() + b.events().size();
  // Each of the 50 sends emits thinking, text and end into whichever sink is current, so there are
  // at least 150 events between the two sinks. The worker adds more on top.
  EXPECT_GE(total, 150u);
  for (const Event& e : a.events()) EXPECT_EQ(e.provider, "t1");
}

}  // namespace
}  // namespace parley
