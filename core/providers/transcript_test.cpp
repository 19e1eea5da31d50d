/*
 * Table-driven tests pin the transcript rules: which event types count, how neighbours merge, and
 * how tool calls, tool results and JSON values are shown. The small builders stamp events through
 * new_event and set only the members a case needs. Each table row names itself so that a failing
 * row can be told apart.
 */
#include "core/providers/transcript.h"

#include <gtest/gtest.h>

namespace parley {
namespace {

// Only type and text are set, so the event has whatever defaults new_event leaves for the other
// members.
Event ev(std::string_view type, std::string text = "") {
  Event e = new_event(type);
  e.text = std::move(text);
  return e;
}

Event call(std::string tool, Json args) {
  Event e = new_event("tool.call");
  e.tool = std::move(tool);
  e.args = std::move(args);
  return e;
}

// ok defaults to true, so only cases that pass false exercise the " failed" marker.
Event result(std::string tool, Json value, bool ok = true) {
  Event e = new_event("tool.result");
  e.tool = std::move(tool);
  e.result = std::move(value);
  e.ok = ok;
  return e;
}

// name is streamed into the failure message, and lines is compared as a whole list through
// TranscriptLine's defaulted operator==.
struct LinesCase {
  const char* name;
  std::vector<Event> events;
  std::vector<TranscriptLine> lines;
};

TEST(TranscriptLines, Table) {
  const std::vector<LinesCase> cases = {
      {"nothing", {}, {}},
      {"only other types",
       {ev("thinking", "hm"), ev("end"), ev("config", "launch"), ev("usage"), ev("error", "x")},
       {}},
      {"start and injected merge into one user line",
       {ev("start", "one"), ev("injected", "two")},
       {{"one\ntwo", "user"}}},
      {"an empty text leaves no trace between its neighbours",
       {ev("text", "a"), ev("text", ""), ev("text", "b")},
       {{"a\nb", "assistant"}}},
      {"a tool call and its result merge with the texts around them",
       {ev("text", "looking"), call("ls", {{"input", "ls"}}), result("ls", "ran ls"),
        ev("text", "done")},
       {{"looking\n[ls: \"ls\"]\n[ls result: ran ls]\ndone", "assistant"}}},
      {"roles alternate",
       {ev("start", "q"), ev("thinking", "..."), ev("text", "a"), ev("start", "q2")},
       {{"q", "user"}, {"a", "assistant"}, {"q2", "user"}}},
      {"a failed result without tool name or value",
       {result("", nullptr, false)},
       {{"[tool result failed: ]", "assistant"}}},
      {"a call with no arguments shows the empty object",
       {call("ls", Json::object())},
       {{"[ls: {}]", "assistant"}}},
      {"a call with an empty tool name keeps it empty",
       {call("", {{"a", 1}})},
       {{"[: 1]", "assistant"}}},
      {"a single null argument shows nothing",
       {call("t", {{"a", nullptr}})},
       {{"[t: ]", "assistant"}}},
      {"several arguments show the whole object in key order",
       {call("t", {{"b", 2}, {"a", "x y"}})},
       {{"[t: {\"a\":\"x y\",\"b\":2}]", "assistant"}}},
      {"a string result is trimmed, a text is not",
       {result("t", " \n out \t"), ev("text", "  keep  ")},
       {{"[t result: out]\n  keep  ", "assistant"}}},
      {"a structured result is compact JSON",
       {result("t", Json{{"z", {1, 2}}, {"a", true}})},
       {{"[t result: {\"a\":true,\"z\":[1,2]}]", "assistant"}}},
  };
  // A mismatch in one row is reported with its name and does not stop the remaining rows from
  // running.
  for (const LinesCase& c : cases) {
    EXPECT_EQ(transcript_lines(c.events), c.lines) << c.name;
  }
}

TEST(ValueText, Table) {
  EXPECT_EQ(value_text(nullptr), "");
  EXPECT_EQ(value_text("\u00a0 a b \n"), "a b");  // Unicode white space, not only ASCII
  EXPECT_EQ(value_text(1.5), "1.5");
  EXPECT_EQ(value_text(false), "false");
  // Non-string values are compact JSON with no spaces, and a null inside an array stays "null"
  // rather than becoming empty.
  EXPECT_EQ(value_text(Json::array({"a", nullptr})), "[\"a\",null]");
}

TEST(RenderTranscriptBlock, HeaderOnlyWithLines) {
  // Both empty and all-skipped inputs must give the empty string, with no header.
  EXPECT_EQ(render_transcript_block({}, "H"), "");
  EXPECT_EQ(render_transcript_block({ev("thinking", "x"), ev("text", "")}, "H"), "");
  EXPECT_EQ(render_transcript_block({ev("start", "hi")}, "H"), "H\n\nUSER: hi");
  // A newline inside one text stays within its ASSISTANT line, and only whole lines are separated
  // by "\n\n".
  EXPECT_EQ(
      render_transcript_block({ev("start", "q"), ev("text", "a\nb"), ev("start", "r")}, "Earlier:"),
      "Earlier:\n\nUSER: q\n\nASSISTANT: a\nb\n\nUSER: r");
}

}  // namespace
}  // namespace parley
