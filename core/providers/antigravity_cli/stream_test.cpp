// agy's output lines through the output-line callback, its error lines and its exit.
#include "core/providers/antigravity_cli/stream.h"

#include <gtest/gtest.h>

#include "core/providers/fake_agent.h"
#include "core/providers/test_recorder.h"

namespace parley {
namespace {

using testing::RecordingSink;

// An event as the tables write it: the log-line form without "v" and "at".
Json shown(const Event& event) {
  // Removes "v" and "at" so that rows compare only the members they write out.
  Json value = event_to_value(event);
  value.erase("v");
  value.erase("at");
  return value;
}

// One table row: a name printed on failure, the stdout lines fed in order, and the events expected
// from them.
struct Translation {
  const char* name;
  std::vector<std::string> lines;
  // The events are written without provider, model or native. A "step" text adds native
  // step_index, and the string "END" is replaced by the test's `end` event.
  const char* events;  // a JSON array of shown events
};

// Provider, model and native members are written out once here, so that every row shows
// only what it is about.
Json stamped(Json event, const char* step = nullptr) {
  // Every case starts with kInit and the state's model "m1", so every expected row carries id "c1"
  // and model "m1".
  event["provider"] = "antigravity-cli";
  event["model"] = "m1";
  event["native"] = Json{{"conversation_id", "c1"}};
  // stoll turns "2" into the integer 2, which matches the integer that antigravity_step_event
  // stores.
  if (step) event["native"]["step_index"] = std::stoll(step);
  return event;
}

const char* const kInit = R"({"event":"init","conversation_id":"c1"})";

// Wraps the given members, written as JSON text without braces, into a step_update line.
std::string step(const std::string& members) {
  return R"({"event":"step_update","step_update":{)" + members + "}}";
}

// end matches the result line of the "result drops unfinished text" row: 1.5 seconds, status
// SUCCESS and its usage.
TEST(AntigravityStream, Translation) {
  const Json end =
      stamped(Json{{"type", "end"},
                   {"extra", {{"seconds", 1.5}, {"status", "SUCCESS"}, {"usage", {{"in", 3}}}}}});
  const std::vector<Translation> cases = {
      {"three pieces give one trimmed text on the last update",
       {kInit,
        step(
            R"("step_type":"agent_response","step_index":2,"state":"ACTIVE","text_delta":"  Hel")"),
        step(R"("step_type":"agent_response","step_index":2,"state":"ACTIVE","text_delta":"lo ")"),
        step(
            R"("step_type":"agent_response","step_index":2,"state":"DONE","text_delta":"there \n")")},
       R"([{"type":"text","text":"Hello there","step":"2"}])"},
      {"only white space and thinking tokens give one thinking event",
       {kInit,
        step(
            R"("step_type":"agent_response","step_index":0,"state":"DONE","text_delta":" \n\u3000","usage":{"thinking_tokens":5})")},
       R"([{"type":"thinking","step":"0"}])"},
      {"no thinking for a count of 0, a fraction or a text",
       {kInit, step(R"("step_type":"agent_response","step_index":0,"usage":{"thinking_tokens":0})"),
        step(R"("step_type":"agent_response","step_index":1,"usage":{"thinking_tokens":2.5})"),
        step(R"("step_type":"agent_response","step_index":2,"usage":{"thinking_tokens":"9"})")},
       "[]"},
      {"a step without state has ended; thinking comes before text",
       {kInit,
        step(
            R"("step_type":"agent_response","step_index":4,"text_delta":"x","usage":{"thinking_tokens":1})")},
       R"([{"type":"thinking","step":"4"},{"type":"text","text":"x","step":"4"}])"},
      {"tool reported running, then done",
       {kInit,
        step(
            R"("step_type":"tool","step_index":3,"state":"ACTIVE","tool_name":"read","tool_info":{"name":"other","parameters":{"p":"a"}})"),
        step(
            R"("step_type":"tool","step_index":3,"state":"DONE","tool_info":{"name":"read","output":{"lines":2}})")},
       R"([{"type":"tool.call","tool":"read","id":"3","args":{"p":"a"},"step":"3"},
           {"type":"tool.result","tool":"read","id":"3","result":{"lines":2},"step":"3"}])"},
      {"a failed tool: ERROR with an error object without message",
       {kInit,
        step(
            R"("step_type":"tool","step_index":1,"state":"ERROR","tool_info":{"name":"run","output":"ignored","error":{}})")},
       R"([{"type":"tool.call","tool":"run","id":"1","step":"1"},
           {"type":"tool.result","tool":"run","id":"1","ok":false,"step":"1"}])"},
      {"ERROR state alone fails the tool; an error message is its result",
       {kInit,
        step(R"("step_type":"tool","step_index":1,"state":"ERROR","tool_info":{"output":"out"})"),
        step(R"("step_type":"tool","step_index":2,"tool_info":{"error":{"message":"denied"}})")},
       R"([{"type":"tool.call","tool":"tool","id":"1","step":"1"},
           {"type":"tool.result","tool":"tool","id":"1","result":"out","ok":false,"step":"1"},
           {"type":"tool.call","tool":"tool","id":"2","step":"2"},
           {"type":"tool.result","tool":"tool","id":"2","result":"denied","ok":false,"step":"2"}])"},
      {"no index, no name, parameters not an object",
       {kInit, step(R"("step_type":"tool","tool_name":7,"tool_info":{"parameters":[1]})")},
       R"([{"type":"tool.call","tool":"tool","id":"-1"},{"type":"tool.result","tool":"tool","id":"-1"}])"},
      {"indexes that are not signed 64-bit integers share -1",
       {kInit, step(R"("step_type":"tool","step_index":18446744073709551615,"state":"ACTIVE")"),
        step(R"("step_type":"tool","step_index":1.5,"state":"DONE")")},
       R"([{"type":"tool.call","tool":"tool","id":"-1"},{"type":"tool.result","tool":"tool","id":"-1"}])"},
      {"a second finished update of one tool step calls it again",
       {kInit, step(R"("step_type":"tool","step_index":5)"),
        step(R"("step_type":"tool","step_index":5)")},
       R"([{"type":"tool.call","tool":"tool","id":"5","step":"5"},{"type":"tool.result","tool":"tool","id":"5","step":"5"},
           {"type":"tool.call","tool":"tool","id":"5","step":"5"},{"type":"tool.result","tool":"tool","id":"5","step":"5"}])"},
      {"a result drops unfinished text and tools; the step starts afresh",
       {kInit,
        step(R"("step_type":"agent_response","step_index":1,"state":"ACTIVE","text_delta":"lost")"),
        step(R"("step_type":"tool","step_index":2,"state":"ACTIVE")"),
        R"({"event":"result","result":{"status":"SUCCESS","duration_seconds":1.5,"usage":{"in":3}}})",
        step(R"("step_type":"agent_response","step_index":1,"text_delta":"kept")"),
        step(R"("step_type":"tool","step_index":2,"state":"ACTIVE")")},
       R"([{"type":"tool.call","tool":"tool","id":"2","step":"2"},"END",
           {"type":"text","text":"kept","step":"1"},{"type":"tool.call","tool":"tool","id":"2","step":"2"}])"},
      {"a failed turn as text is classified; as an object it is its JSON; none is named",
       {kInit, R"({"event":"result","result":{"status":"ERROR","error":"Rate limit exceeded"}})",
        R"({"event":"result","result":{"status":"ERROR","error":{"code":503,"why":"x"}}})",
        R"({"event":"result","result":{"status":"ERROR","error":null}})",
        R"({"event":"result","result":{"status":"ERROR","error":""}})"},
       R"([{"type":"error","ok":false,"kind":"limit","error":"Rate limit exceeded"},
           {"type":"end","extra":{"seconds":null,"status":"ERROR","usage":null}},
           {"type":"error","ok":false,"kind":"unavailable","error":"{\"code\":503,\"why\":\"x\"}"},
           {"type":"end","extra":{"seconds":null,"status":"ERROR","usage":null}},
           {"type":"error","ok":false,"kind":"crash","error":"agy turn failed"},
           {"type":"end","extra":{"seconds":null,"status":"ERROR","usage":null}},
           {"type":"error","ok":false,"kind":"crash"},
           {"type":"end","extra":{"seconds":null,"status":"ERROR","usage":null}}])"},
      {"a result without its member, or not an object, still ends the turn",
       {kInit, R"({"event":"result"})", R"({"event":"result","result":[1]})",
        R"({"event":"result","result":{"status":"error"}})"},
       R"([{"type":"end","extra":{"seconds":null,"status":null,"usage":null}},
           {"type":"end","extra":{"seconds":null,"status":null,"usage":null}},
           {"type":"end","extra":{"seconds":null,"status":"error","usage":null}}])"},
      {"unreadable lines yield nothing and do not stop the stream",
       {kInit, "not json", "[1,2]", "{\"event\":5}", R"({"event":"mystery","conversation_id":"x"})",
        R"({"event":"step_update","step_update":"text"})", step(R"("step_type":"plan")"),
        step(R"("step_type":3)"), R"({"event":"init","conversation_id":7})", "{\"event\":\"init\"",
        step(R"("step_type":"agent_response","step_index":0,"text_delta":5,"state":"DONE")"),
        step(R"("step_type":"agent_response","step_index":0,"text_delta":"after")")},
       R"([{"type":"text","text":"after","step":"0"}])"},
  };
  for (const Translation& c : cases) {
    // Each row gets a fresh state, sink and start-up signal, so no id or pending step carries over
    // between rows.
    AntigravityStreamState state("m1");
    RecordingSink recorder;
    EventSink sink = recorder.sink();
    AntigravityStartupSignal startup;
    for (const std::string& line : c.lines) antigravity_stdout_line(state, sink, startup, line);
    Json expected = Json::array();
    Json rows = *parse_json(c.events);
    // The row is taken by value, so erasing "step" leaves rows as it was.
    for (Json row : rows) {
      if (row == "END") {
        expected.push_back(end);
        continue;
      }
      std::string at;
      if (row.contains("step")) at = row["step"].get<std::string>();
      row.erase("step");
      // A row without "step" expects no native step_index, as for steps whose index falls back to
      // -1.
      expected.push_back(stamped(row, at.empty() ? nullptr : at.c_str()));
    }
    Json got = Json::array();
    for (const Event& event : recorder.events()) got.push_back(shown(event));
    // c.name tells which row failed.
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(AntigravityStream, TheConversationIdIsTheLatestOneAnyLineCarried) {
  AntigravityStreamState state("m1");
  RecordingSink recorder;
  EventSink sink = recorder.sink();
  auto [sender, receiver] = make_channel<bool>();
  AntigravityStartupSignal startup{sender};
  // Only startup keeps a sender now. Once it sends and resets, the channel reports closed.
  sender.reset();
  antigravity_stdout_line(state, sink, startup, "not json");
  EXPECT_FALSE(receiver.try_recv()) << "no id yet";
  // An empty id clears the id rather than setting it, so the signal stays unfired.
  antigravity_stdout_line(state, sink, startup, R"({"event":"init","conversation_id":""})");
  EXPECT_FALSE(receiver.try_recv()) << "an empty id is no id";
  antigravity_stdout_line(state, sink, startup, R"({"event":"init","conversation_id":"a"})");
  // The non-empty id "a" counts as reported, so the signal fires on this line.
  EXPECT_TRUE(receiver.try_recv());
  antigravity_stdout_line(state, sink, startup,
                          step(R"("conversation_id":"b","step_type":"agent_response")"));
  antigravity_stdout_line(state, sink, startup,
                          R"({"event":"result","result":{"conversation_id":"c"}})");
  RecvStatus status;
  EXPECT_FALSE(receiver.try_recv(&status));
  EXPECT_EQ(status, RecvStatus::closed) << "the signal fires once";
  // Each line's events carry the id that line itself gave, and steps without text give none.
  auto events = recorder.events();
  // The only event is the end from the result line, which carries the id "c" that the line gave.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].native, (Json{{"conversation_id", "c"}}));
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.conversation_id, "c");
}

// An id that could not go on agy's command line or into the session's metadata is not kept:
// it is reported once, the start-up still learns that agy has spoken, and a usable id is kept.
TEST(AntigravityStream, AnIdParleyCannotUseIsNotKept) {
  // The second member is the reason text expected inside the refusal message for that id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("c1\0x", 4), "it holds a control character"},
      {std::string(300, 'c'), "it is 300 bytes long, more than 256"},
      {"--model=x", "it begins with '-'"},
      {"../c1", "it holds a path separator"},
  };
  for (const auto& [bad, why] : cases) {
    AntigravityStreamState state("m1");
    RecordingSink recorder;
    auto [sender, receiver] = make_channel<bool>();
    AntigravityStartupSignal startup{sender};
    sender.reset();
    // Builds a finished agent_response at index 0 with text "hi", so each line adds exactly one
    // text event.
    auto carrying = [&](const std::string& id) {
      Json line = {{"event", "step_update"},
                   {"step_update",
                    {{"conversation_id", id},
                     {"step_type", "agent_response"},
                     {"step_index", 0},
                     {"text_delta", "hi"}}}};
      return dump_json(line);
    };
    antigravity_stdout_line(state, recorder.sink(), startup,
                            dump_json(Json{{"event", "init"}, {"conversation_id", bad}}));
    // A refused id still sets unusable_id, which counts as reported, so the start-up signal fires.
    EXPECT_TRUE(receiver.try_recv()) << why << ": agy has answered its start";
    antigravity_stdout_line(state, recorder.sink(), startup, carrying(bad));
    auto events = recorder.events();
    // Two events: the refusal from the init line and the text from the step. The same bad id on
    // the step gives no second refusal.
    ASSERT_EQ(events.size(), 2u) << why;
    EXPECT_EQ(shown(events[0]), (Json{{"type", "error"},
                                      {"ok", false},
                                      {"kind", "parley"},
                                      {"error", "agy gave a session id that parley cannot use (" +
                                                    why + "); it was not kept"},
                                      {"extra", {{"notice", true}}},
                                      {"provider", "antigravity-cli"}}));
    EXPECT_EQ(events[1].type, "text") << "said once, not for every line that carries it";
    // native has no conversation_id, because the refused id was never kept.
    EXPECT_EQ(events[1].native, (Json{{"step_index", 0}}));
    {
      std::lock_guard guard(state.lock);
      EXPECT_EQ(state.conversation_id, "");
    }
    // A usable id that comes later is kept, and a bad one after it does not replace it.
    antigravity_stdout_line(state, recorder.sink(), startup, carrying("c2"));
    antigravity_stdout_line(state, recorder.sink(), startup, carrying(bad));
    // Two more text events and no new refusal.
    EXPECT_EQ(recorder.events().size(), 4u) << why;
    // The last event still carries c2, because the bad id after it is refused and does not replace
    // it.
    EXPECT_EQ(recorder.events().back().native,
              (Json{{"conversation_id", "c2"}, {"step_index", 0}}));
  }
}

TEST(AntigravityStream, EventsBeforeAnyIdCarryNoNativeId) {
  // An empty model stays empty on the events.
  AntigravityStreamState state("");
  RecordingSink recorder;
  AntigravityStartupSignal startup;
  // Index -3 is negative, so no step_index is added. With no id seen yet, native stays an empty
  // object.
  antigravity_stdout_line(
      state, recorder.sink(), startup,
      step(R"("step_type":"agent_response","step_index":-3,"text_delta":"hi")"));
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].native, Json::object());
  EXPECT_EQ(events[0].model, "");
  EXPECT_EQ(events[0].provider, "antigravity-cli");
}

TEST(AntigravityStream, AnExitIsACrashOnlyWhileRunning) {
  // Running expects one crash, and Stopping expects nothing.
  for (ExitPhases::Phase phase : {ExitPhases::Phase::Running, ExitPhases::Phase::Stopping}) {
    const bool crash = phase == ExitPhases::Phase::Running;
    ExitPhases exit(phase);
    RecordingSink recorder;
    // The code -1 appears in the crash message as "agy exited with -1".
    antigravity_exit_callback(exit, recorder.sink(), -1);
    auto events = recorder.events();
    ASSERT_EQ(events.size(), crash ? 1u : 0u);
    if (crash) {
      EXPECT_EQ(shown(events[0]), (Json{{"type", "error"},
                                        {"ok", false},
                                        {"kind", "crash"},
                                        {"error", "agy exited with -1"},
                                        {"provider", "antigravity-cli"}}));
    }
  }
}

}  // namespace
}  // namespace parley
