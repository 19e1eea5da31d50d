// The translation of claude's output lines into events, as tables: each case feeds lines to
// the output callback (with some messages awaiting their repetition) and lists the events
// that come out, without their time stamps.
#include "core/providers/claude_code_cli/stream.h"

#include <gtest/gtest.h>

#include <sstream>

namespace parley {
namespace {

// One row of a table: the texts already written before any line arrives, the lines fed in order,
// and the expected event summaries in order. Rows built with four braces leave `interrupting`
// false.
struct Case {
  const char* name;
  // Pushed into pending_echoes oldest first. A repetition can only confirm the front text, so
  // order matters; the "repetitions confirm the oldest text only" row relies on this.
  std::vector<std::string> pending;  // texts written and not yet repeated
  std::vector<std::string> lines;
  // Compared as a whole vector, so count and order both count. An empty vector means the lines
  // must hand the sink no event at all.
  std::vector<std::string> events;  // compact JSON of each event, without "v" and "at"
  // Copied into ClaudeShared::interrupting before the first line, as if the runner had asked
  // claude to stop the turn. Only the first error_during_execution result then ends as
  // "interrupted"; the second in that row is a plain failure again.
  bool interrupting = false;
};

// What a confirmation confirms, beside the event, shows as its "note".
std::string summary(const Event& event, const EventNote& note = {}) {
  // Drops "at" (the time stamp) and "v" so the expected strings stay fixed from run to run. The
  // expected strings list their keys in sorted order, which is what dump_json gives here.
  Json value = event_to_value(event);
  value.erase("at");
  value.erase("v");
  // The "note" member appears only when the sink was told what a confirmation confirmed, so
  // ordinary events have no "note" key. Start maps to "start" and every other value to "injected".
  if (note.confirmed_as) {
    value["note"]["confirmed_as"] = *note.confirmed_as == ConfirmedAs::Start ? "start" : "injected";
  }
  return dump_json(value);
}

// Holds a fresh ClaudeShared and ControlWaiters for each case, so no state leaks between table
// rows. The state outlives each feed call, so several feeds on one Translation act like one stream
// (StateKeptAcrossLines relies on this).
class Translation {
 public:
  // Seeds pending texts and the interrupting flag, and sets the model to "configured", the name
  // stamped on events until a line names another. take_by stays unset, so tests that check the
  // bound call await_take themselves.
  explicit Translation(const Case& c) {
    for (const auto& text : c.pending) shared_.pending_echoes.push_back(text);
    shared_.interrupting = c.interrupting;
    shared_.model = "configured";
  }

  // Hands the lines one at a time, in order, to the output callback, just as the output-reader
  // thread would, and returns every event the sink received. No lock is taken here:
  // claude_stdout_line takes shared.lock itself, so callers must not hold it while feeding.
  std::vector<std::string> feed(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // The sink captures `out` by reference and lives only for this call. Each event is summarised
    // together with its note as it arrives, so the order of the output is the order of the sink
    // calls.
    EventSink sink([&](Event event, EventNote note) { out.push_back(summary(event, note)); });
    for (const auto& line : lines) claude_stdout_line(waiters_, shared_, sink, line);
    return out;
  }

  // Lets tests read and change the state between feeds. They read fields without the lock because
  // no other thread touches this ClaudeShared.
  ClaudeShared& shared() { return shared_; }
  ControlWaiters& waiters() { return waiters_; }

 private:
  // The callback routes control_response lines to these waiters instead of making events (see
  // ControlResponsesGoToTheirWaiter).
  ControlWaiters waiters_;
  ClaudeShared shared_;
};

// Builds a user line marked isReplay, the form in which claude repeats a written message. Its
// session "S", uuid "U" and timestamp "T" show up in the confirmation's "native" member.
// content_json is spliced in raw, so callers pass either a quoted JSON string or an array of
// blocks.
std::string echo_of(const std::string& content_json) {
  return R"({"type":"user","isReplay":true,"session_id":"S","uuid":"U","timestamp":"T","message":{"role":"user","content":)" +
         content_json + "}}";
}

// After this line, events carry model "M" and session "S" in "native", in place of "configured". A
// session_id such as "../x" or "" is refused instead (see the session id row).
const std::string kInit = R"({"type":"system","subtype":"init","session_id":"S","model":"M"})";

// Each row runs on its own Translation. So "repetitions confirm the oldest text only" traces
// cleanly: with P then Q pending, the first echo of Q confirms nothing; P then confirms as start,
// because no turn is open; Q, now at the front, confirms as injected.
TEST(ClaudeStream, LinesBecomeEvents) {
  // Joined repetitions must match each text in turn. For A, "B\n" and C, the blocks "A\n", "B\n\n"
  // and "C" hold each text followed by a newline, except the last. A wrong block (X) confirms none
  // of them, and a repetition that starts past the oldest text (B, C while A waits) confirms
  // nothing.
  const std::vector<Case> cases = {
      {"assistant blocks in order, each with the message id",
       {},
       {kInit,
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"A"},{"type":"thinking","thinking":"hm"},{"type":"tool_use","id":"T","name":"N","input":{"k":1}},{"type":"text","text":"B"}]}})"},
       {R"({"model":"M","native":{"message_id":"m1","session_id":"S"},"provider":"claude-code-cli","text":"A","type":"text"})",
        R"({"model":"M","native":{"message_id":"m1","session_id":"S"},"provider":"claude-code-cli","type":"thinking"})",
        R"({"args":{"k":1},"id":"T","model":"M","native":{"message_id":"m1","session_id":"S","tool_use_id":"T"},"provider":"claude-code-cli","tool":"N","type":"tool.call"})",
        R"({"model":"M","native":{"message_id":"m1","session_id":"S"},"provider":"claude-code-cli","text":"B","type":"text"})"}},
      {"empty text, other blocks as JSON, a bare text member; the message's model wins",
       {},
       {R"({"type":"assistant","message":{"model":"opus","content":[{"type":"text","text":""},{"type":"image","source":{"x":1}},{"text":"only"},7,{}]}})"},
       {R"({"model":"opus","provider":"claude-code-cli","text":"{\"source\":{\"x\":1},\"type\":\"image\"}","type":"text"})",
        R"({"model":"opus","provider":"claude-code-cli","text":"only","type":"text"})",
        R"({"model":"opus","provider":"claude-code-cli","text":"7","type":"text"})",
        R"({"model":"opus","provider":"claude-code-cli","text":"{}","type":"text"})"}},
      {"an API error line is one error event of its text blocks",
       {},
       {R"({"type":"assistant","isApiErrorMessage":true,"message":{"id":"m2","content":[{"type":"text","text":"X"},{"type":"thinking"},{"type":"tool_use","id":"t"},{"type":"text","text":"Y"}]}})",
        R"({"type":"assistant","is_api_error_message":"true","message":{"content":[]}})"},
       {R"({"error":"X\nY","kind":"crash","model":"configured","native":{"message_id":"m2"},"ok":false,"provider":"claude-code-cli","type":"error"})"}},
      {"an API error without text or details",
       {},
       {R"({"type":"assistant","message":{"isApiErrorMessage":true}})"},
       {R"({"error":"Claude returned an API error","kind":"crash","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})"}},
      {"a bare success result is only the end",
       {},
       {R"({"type":"result","subtype":"success"})"},
       {R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})"}},
      {"results that report failures",
       {},
       {R"({"type":"result","subtype":"error_max_turns","num_turns":9})",
        R"({"type":"result","subtype":"success","terminal_reason":"prompt_too_long"})",
        R"({"type":"result","subtype":"error_during_execution","result":"R","errors":["E","F"]})",
        R"({"type":"result"})",
        R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 401 invalid x-api-key","api_error_status":401})"},
       {R"({"error":"error_max_turns","extra":{"subtype":"error_max_turns"},"kind":"crash","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":9,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})",
        R"({"error":"prompt_too_long","extra":{"subtype":"success","terminal_reason":"prompt_too_long"},"kind":"context_limit","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})",
        R"({"error":"R\nE\nF","extra":{"subtype":"error_during_execution"},"kind":"crash","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})",
        R"({"error":"unknown error","kind":"crash","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})",
        R"({"error":"API Error: 401 invalid x-api-key","extra":{"api_error_status":401,"subtype":"success"},"kind":"auth","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})"}},
      {"the turn the runner interrupted ends without an error, marked interrupted",
       {},
       {R"({"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming","stop_reason":null})",
        R"({"type":"result","subtype":"error_during_execution","is_error":true})"},
       {R"({"extra":{"cost_usd":null,"interrupted":true,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})",
        R"({"error":"error_during_execution","extra":{"subtype":"error_during_execution"},"kind":"crash","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})"},
       true},
      {"repetitions confirm the oldest text only, start then injected",
       {"P", "Q"},
       {echo_of(R"([{"type":"text","text":"Q"}])"), echo_of(R"([{"type":"text","text":"P"}])"),
        echo_of(R"([{"type":"text","text":"Q"}])")},
       {R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"P","type":"_parley_send_confirmed"})", R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"injected"},"provider":"claude-code-cli","text":"Q","type":"_parley_send_confirmed"})"}},
      {"a result between two repetitions makes the second a start",
       {"P", "Q"},
       {echo_of(R"("P")"), R"({"type":"result","subtype":"success"})", echo_of(R"("Q")")},
       {R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"P","type":"_parley_send_confirmed"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})",
        R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"Q","type":"_parley_send_confirmed"})"}},
      {"white space at the ends of a message is part of what is compared",
       {"  hi \n", "   ", "next"},
       {echo_of(R"([{"type":"text","text":"  hi \n"}])"),
        echo_of(R"([{"text":"   ","type":"text"}])"),
        echo_of(R"([{"type":"text","text":"next"}])")},
       {R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"  hi \n","type":"_parley_send_confirmed"})",
        R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"injected"},"provider":"claude-code-cli","text":"   ","type":"_parley_send_confirmed"})",
        R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"injected"},"provider":"claude-code-cli","text":"next","type":"_parley_send_confirmed"})"}},
      {"claude's own notes in user lines confirm nothing",
       {"P"},
       {echo_of(R"("[Request interrupted by user]")"), echo_of(R"("<local-command-stdout>x")"),
        R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})"},
       {}},
      {"messages that read like claude's notes are repeated like any other",
       {"[Request interrupted by user]", "<local-command-stdout>x"},
       {echo_of(R"([{"type":"text","text":"[Request interrupted by user]"}])"),
        echo_of(R"("<local-command-stdout>x")")},
       {R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"[Request interrupted by user]","type":"_parley_send_confirmed"})",
        R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"injected"},"provider":"claude-code-cli","text":"<local-command-stdout>x","type":"_parley_send_confirmed"})"}},
      {"messages that waited for a turn are repeated together",
       {"A", "B\n", "C"},
       {echo_of(
           R"([{"type":"text","text":"A\n"},{"type":"text","text":"B\n\n"},{"type":"text","text":"C"}])")},
       {R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"A","type":"_parley_send_confirmed"})",
        R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"injected"},"provider":"claude-code-cli","text":"B\n","type":"_parley_send_confirmed"})",
        R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"injected"},"provider":"claude-code-cli","text":"C","type":"_parley_send_confirmed"})"}},
      {"a repetition of several messages must match each of them",
       {"A", "B", "C"},
       {echo_of(R"([{"type":"text","text":"A\n"},{"type":"text","text":"X"}])"),
        echo_of(R"([{"type":"text","text":"A\n"},{"type":"text","text":"B\n"}])"),
        echo_of(R"([{"type":"text","text":"B"},{"type":"text","text":"C"}])")},
       {}},
      {"a message claude takes without repeating it",
       {"[Request interrupted by user]", "next"},
       {kInit,
        R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"ok"}]}})",
        R"({"type":"result","subtype":"success"})", kInit, echo_of(R"("next")")},
       {R"({"model":"M","native":{"session_id":"S"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"[Request interrupted by user]","type":"_parley_send_confirmed"})",
        R"({"model":"M","native":{"message_id":"m","session_id":"S"},"provider":"claude-code-cli","text":"ok","type":"text"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"M","native":{"session_id":"S"},"provider":"claude-code-cli","type":"end"})", R"({"model":"M","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"next","type":"_parley_send_confirmed"})"}},
      {"only a turn that began with it pending takes it so, and only such a text",
       {"[Request interrupted by user]"},
       {R"({"type":"assistant","message":{"content":[]}})"},
       {}},
      {"an answer before any repetition confirms no other message",
       {"P"},
       {kInit, R"({"type":"assistant","message":{"content":[]}})",
        R"({"type":"result","subtype":"success"})"},
       {R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"M","native":{"session_id":"S"},"provider":"claude-code-cli","type":"end"})"}},
      {"one failure reported by an assistant line and its result is one error",
       {},
       {R"({"type":"assistant","isApiErrorMessage":true,"message":{"content":[{"type":"text","text":"API Error: 529 overloaded"}]}})",
        R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 529 overloaded"})",
        R"({"type":"assistant","isApiErrorMessage":true,"message":{"content":[{"type":"text","text":"API Error: 529 overloaded"}]}})",
        R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 529 overloaded","terminal_reason":"prompt_too_long"})"},
       // The second time the result tells more (the context limit): both count.
       {R"({"error":"API Error: 529 overloaded","kind":"unavailable","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})",
        R"({"error":"API Error: 529 overloaded","kind":"unavailable","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"error":"API Error: 529 overloaded","extra":{"subtype":"success","terminal_reason":"prompt_too_long"},"kind":"context_limit","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"extra":{"cost_usd":null,"stop_reason":null,"turns":null,"usage":null},"model":"configured","provider":"claude-code-cli","type":"end"})"}},
      {"a session id that cannot be used is reported once and not kept",
       {"P"},
       {kInit, R"({"type":"system","subtype":"init","session_id":"../x","model":"M"})",
        R"({"type":"system","subtype":"init","session_id":"../x","model":"M"})",
        R"({"type":"user","isReplay":true,"session_id":"../x","message":{"content":"P"}})",
        R"({"type":"system","subtype":"init","session_id":"","model":"M"})"},
       {R"({"error":"claude gave a session id that parley cannot use (it holds a path separator); it was not kept","extra":{"notice":true},"kind":"parley","ok":false,"provider":"claude-code-cli","type":"error"})",
        R"({"model":"M","native":{"session_id":"S"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"P","type":"_parley_send_confirmed"})",
        R"({"error":"claude gave a session id that parley cannot use (it is empty); it was not kept","extra":{"notice":true},"kind":"parley","ok":false,"provider":"claude-code-cli","type":"error"})"}},
      {"tool results, named by their calls once",
       {},
       {kInit,
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":"not an object"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":" out "}],"is_error":true},{"type":"tool_result","tool_use_id":"t9","content":"x","is_error":"true"},{"type":"text","text":"ignored"}]}})",
        R"({"type":"user","isReplay":true,"message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})"},
       {R"({"id":"t1","model":"M","native":{"session_id":"S","tool_use_id":"t1"},"provider":"claude-code-cli","tool":"Bash","type":"tool.call"})",
        R"({"id":"t1","model":"M","native":{"session_id":"S","tool_use_id":"t1"},"ok":false,"provider":"claude-code-cli","result":"out","tool":"Bash","type":"tool.result"})",
        R"({"id":"t9","model":"M","native":{"session_id":"S","tool_use_id":"t9"},"provider":"claude-code-cli","result":"x","type":"tool.result"})",
        R"({"id":"t1","model":"M","native":{"session_id":"S","tool_use_id":"t1"},"provider":"claude-code-cli","result":"","type":"tool.result"})"}},
      {"rate limits: only a rejection is an error", {}, {R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","rateLimitType":"five_hour"}})", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"seven_day","resetsAt":9}})"}, {R"j({"error":"rate limited (?)","extra":{"status":"rejected"},"kind":"limit","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})j", R"j({"error":"rate limited (seven_day)","extra":{"rateLimitType":"seven_day","resetsAt":9,"status":"rejected"},"kind":"limit","model":"configured","ok":false,"provider":"claude-code-cli","type":"error"})j"}},
      {"lines that cannot be used change nothing",
       {"P"},
       {"not json", "[1,2]", R"({"type":5})", R"({"type":"stream_event"})", R"({"no":"type"})",
        R"({"type":"system","subtype":"status","session_id":"other","model":"x"})",
        R"({"type":"control_response","response":{"request_id":"nobody","subtype":"success"}})",
        R"({"type":"assistant","message":"not an object"})", echo_of(R"("P")")},
       {R"({"model":"configured","native":{"session_id":"S","timestamp":"T","uuid":"U"},"note":{"confirmed_as":"start"},"provider":"claude-code-cli","text":"P","type":"_parley_send_confirmed"})"}},
  };
  // Every row runs even after one fails, and a failing comparison names its row through c.name.
  for (const Case& c : cases) {
    Translation t(c);
    EXPECT_EQ(t.feed(c.lines), c.events) << c.name;
  }
}

// Traces state across feeds. With "a" and "b" pending, kInit and an echo of "a" set the session to
// S and start a turn, confirm "a" and leave "b" waiting. A later init replaces both the session
// and the model, then a tool_use is remembered by its id, and a result ends the turn.
TEST(ClaudeStream, StateKeptAcrossLines) {
  Case c{"state", {"a", "b"}, {}, {}};
  Translation t(c);
  t.feed({kInit, echo_of(R"("a")")});
  EXPECT_TRUE(t.shared().turn_in_flight);
  EXPECT_EQ(t.shared().session_id, "S");
  // Only the front text was consumed; "b" stays for a later repetition.
  EXPECT_EQ(t.shared().pending_echoes, std::deque<std::string>{"b"});
  t.feed(
      {R"({"type":"system","subtype":"init","session_id":"S2","model":""})",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"x","name":"Read"}]}})"});
  EXPECT_EQ(t.shared().session_id, "S2");
  // An empty model name from an init line still replaces the configured one.
  EXPECT_EQ(t.shared().model, "");
  // A tool_use without an "input" member is still recorded. at() throws if the id were missing,
  // which fails the test.
  EXPECT_EQ(t.shared().tool_names.at("x"), "Read");
  t.feed({R"({"type":"result","subtype":"success"})"});
  // The success result clears turn_in_flight, which the earlier echo had set.
  EXPECT_FALSE(t.shared().turn_in_flight);
}

// Whether claude has shown that it took what was written: a turn's init line or any line of a
// turn does; a result with messages still waiting starts the bound again, for the next turn.
TEST(ClaudeStream, SignsThatClaudeTookAMessage) {
  Case c{"signs", {"a"}, {}, {}};
  Translation t(c);
  ClaudeShared& shared = t.shared();
  {
    // await_take requires shared.lock to be held. The guard's scope ends before the next feed,
    // because claude_stdout_line locks the same non-recursive std::mutex.
    std::lock_guard guard(shared.lock);
    await_take(shared);
  }
  // With "a" pending and no turn open, await_take must have set a deadline; ASSERT stops the test
  // before later checks read a missing one.
  ASSERT_TRUE(shared.take_by);
  // A status line, a stream_event and claude's own local-command note (which matches no pending
  // text anyway) are not signs that a turn began. The deadline stays.
  t.feed({R"({"type":"system","subtype":"status"})", R"({"type":"stream_event"})",
          echo_of(R"("<local-command-stdout>Set model to x</local-command-stdout>")")});
  EXPECT_TRUE(shared.take_by);  // not a sign that a turn began
  // An init line while "a" waits opens the turn and clears the deadline.
  t.feed({kInit});
  EXPECT_FALSE(shared.take_by);
  EXPECT_TRUE(shared.turn_open);
  {
    // Written during a turn: it waits for that turn, however long it runs.
    std::lock_guard guard(shared.lock);
    // A text written while the turn is open gets no deadline; it waits for the turn's end however
    // long it runs.
    shared.pending_echoes.push_back("b");
    await_take(shared);
  }
  EXPECT_FALSE(shared.take_by);
  // The echo confirms "a". The result closes the turn, and since "b" still waits, the deadline
  // starts again for the next turn.
  t.feed({echo_of(R"("a")"), R"({"type":"result","subtype":"success"})"});
  EXPECT_FALSE(shared.turn_open);
  EXPECT_TRUE(shared.take_by);  // "b" goes into the next turn, which must begin
  // An assistant line that comes while "b" waits counts as a line of a turn, so it is a sign by
  // itself, even without an init line.
  t.feed({R"({"type":"assistant","message":{"content":[]}})"});
  EXPECT_FALSE(shared.take_by);
  // The echo empties pending_echoes, so the closing result has nothing left to bind and no
  // deadline is set.
  t.feed({echo_of(R"("b")"), R"({"type":"result","subtype":"success"})"});
  EXPECT_FALSE(shared.take_by);  // nothing waits any more
}

// What claude prints while nothing was written to it (an init line as it starts, stray lines
// of a turn) has taken no message: one written afterwards is still bound, and its own init
// line is what begins the turn.
TEST(ClaudeStream, LinesWithNothingSentBeginNoTurn) {
  // With nothing pending, claude's start-up init line and stray turn lines must not open a turn,
  // or a message written later would skip its deadline.
  Case c{"nothing sent", {}, {}, {}};
  Translation t(c);
  ClaudeShared& shared = t.shared();
  t.feed({kInit, R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})",
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"T"}]}})"});
  EXPECT_FALSE(shared.turn_open);
  // The session id is taken from any usable init line, whether or not a message waits.
  EXPECT_EQ(shared.session_id, "S");  // still taken from the init line
  {
    std::lock_guard guard(shared.lock);
    // Written after those stray lines: no turn is open, so await_take sets a deadline.
    shared.pending_echoes.push_back("a");
    await_take(shared);
  }
  EXPECT_TRUE(shared.take_by);
  // Only this init line, which comes while "a" waits, opens the turn and clears the deadline.
  t.feed({kInit});
  EXPECT_TRUE(shared.turn_open);
  EXPECT_FALSE(shared.take_by);
}

TEST(ClaudeStream, ControlResponsesGoToTheirWaiter) {
  Case c{"control", {}, {}, {}};
  Translation t(c);
  // Registers a waiter for the request id and returns its receiving end. The callback delivers a
  // control response by matching its request_id.
  Receiver<Json> gone = t.waiters().expect("id-0");
  Receiver<Json> waiting = t.waiters().expect("id-1");
  // Closing the receiver makes the later delivery to id-0 fail without any event or error.
  gone.close();  // this requester has given up
  // Each answer goes to the waiter of its id (a send to one that gave up fails quietly); a
  // second answer for an id finds nobody and, as a control response, makes no event either.
  auto events =
      t.feed({R"({"type":"control_response","response":{"request_id":"id-0","subtype":"success"}})",
              R"({"type":"control_response","response":{"request_id":"id-1","subtype":"error"}})",
              R"({"type":"control_response","response":{"request_id":"id-1","subtype":"again"}})"});
  // Control responses never become events, whether they were delivered, refused by a closed
  // receiver, or matched no waiter.
  EXPECT_TRUE(events.empty());
  // id-1 receives exactly the first answer ("error"). The repeat ("again") finds no waiter,
  // because delivery removed it.
  auto got = waiting.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["subtype"], "error");
  EXPECT_FALSE(waiting.try_recv());
  // Each delivered response removes its waiter, the closed one for id-0 included, so nothing stays
  // registered.
  EXPECT_TRUE(t.waiters().empty());
}

TEST(ClaudeStream, Exits) {
  std::vector<std::string> out;
  // The note is ignored: exit events carry none.
  EventSink sink([&](Event event, EventNote) { out.push_back(summary(event)); });
  // Fresh phases: nobody caused or reported this exit, so code 3 becomes a crash event "claude
  // exited with 3".
  ExitPhases running;
  claude_exit_callback(running, sink, 3);
  ExitPhases stopped;
  // stopping() marks the exit as caused, so the exit with -1 adds nothing; `out` holds exactly one
  // event.
  stopped.stopping();
  claude_exit_callback(stopped, sink, -1);
  EXPECT_EQ(
      out,
      (std::vector<std::string>{
          R"({"error":"claude exited with 3","kind":"crash","ok":false,"provider":"claude-code-cli","type":"error"})"}));
}

TEST(ClaudeStream, ContentTexts) {
  // In the array case, the leading space of " a" and the trailing spaces of "d  " are gone. The
  // null block and the text block whose "text" is 5 contribute nothing, since they come out empty
  // and empty texts are left out. An image block appears as its compact JSON, and 3 appears as
  // "3".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", ""},
      {R"("  as is ")", "  as is "},
      {R"([" a",{"type":"text","text":"b"},{"text":"c"},{"type":"text","text":5},null,{"type":"image"},3,"d  "])",
       "a\nb\nc\n{\"type\":\"image\"}\n3\nd"},
      {R"({"type":"text","text":"t"})", "t"},
      {R"({"other":1})", R"({"other":1})"},
      {"true", "true"},
  };
  for (const auto& [input, text] : cases) {
    // Every input here is valid JSON, so the parsed optional is dereferenced directly.
    Json value = *parse_json(input);
    EXPECT_EQ(content_text(&value), text) << input;
  }
  // A null pointer gives the empty text, the same as a JSON null.
  EXPECT_EQ(content_text(nullptr), "");
}

TEST(ClaudeStream, JsonLinesFileReader) {
  // The blank line and "  plain text" are skipped as non-JSON. " {\"a\":1} \r" still parses
  // despite its spaces and carriage return. The quoted string is JSON too. The next byte line is
  // not UTF-8, so reading stops there and {"after":"bad"} is never returned.
  std::istringstream in("\n  plain text\n {\"a\":1} \r\n\"second\"\n\xff\n{\"after\":\"bad\"}\n");
  EXPECT_EQ(next_json_line(in), (Json{{"a", 1}}));
  EXPECT_EQ(next_json_line(in), Json("second"));
  EXPECT_EQ(next_json_line(in), std::nullopt);  // reading stops at the line that is not UTF-8
  // A last line without a trailing newline is still read; the call after it reaches the end and
  // gives none.
  std::istringstream last("{\"no\":\"newline\"}");
  EXPECT_EQ(next_json_line(last), (Json{{"no", "newline"}}));
  EXPECT_EQ(next_json_line(last), std::nullopt);
}

}  // namespace
}  // namespace parley
