/*
 * Each event is first reduced by spoken to a role and a text, with types that have no role giving
 * a null role. transcript_lines then drops entries with no role or no text and merges neighbours
 * of one role. render_transcript_block lays those lines out under a header. value_text turns JSON
 * results and multi-argument tool inputs into text.
 */
#include "core/providers/transcript.h"

#include "core/shared/text.h"

namespace parley {
namespace {

// The input of a tool call: a single argument's value as JSON (null as nothing), else the
// whole argument object.
std::string tool_input(const Json& args) {
  // With exactly one argument only its value is shown. For example {"input":"ls"} gives "\"ls\"",
  // because dump_json keeps the quotes, and {"a":null} gives nothing. Any other args go through
  // value_text, so an empty object shows as "{}".
  if (args.is_object() && args.size() == 1) {
    const Json& only = args.begin().value();
    return only.is_null() ? std::string() : dump_json(only);
  }
  return value_text(args);
}

struct Spoken {
  const char* role = nullptr;  // null: the event is not part of a transcript
  std::string text;
};

Spoken spoken(const Event& e) {
  if (e.type == kEventStart || e.type == kEventInjected) return {"user", e.text};
  if (e.type == kEventText) return {"assistant", e.text};
  if (e.type == kEventToolCall)
    return {"assistant", "[" + e.tool + ": " + tool_input(e.args) + "]"};
  if (e.type == kEventToolResult) {
    std::string text = "[";
    // A result with no tool name is labelled "tool", so result("", null, false) gives "[tool
    // result failed: ]".
    text += e.tool.empty() ? "tool" : e.tool;
    text += " result";
    if (!e.ok) text += " failed";
    text += ": ";
    text += value_text(e.result);
    text += "]";
    return {"assistant", std::move(text)};
  }
  return {};
}

}  // namespace

std::string value_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(trim_white_space(value.get_ref<const std::string&>()));
  return dump_json(value);
}

std::vector<TranscriptLine> transcript_lines(const std::vector<Event>& events) {
  std::vector<TranscriptLine> lines;
  for (const Event& e : events) {
    Spoken s = spoken(e);
    // Skipping empty texts here, before the merge check, keeps an empty text from splitting two
    // lines of one role: "a", "", "b" become "a\nb".
    if (!s.role || s.text.empty()) continue;
    if (!lines.empty() && lines.back().role == s.role) {
      lines.back().text += '\n';
      lines.back().text += s.text;
    } else {
      lines.push_back({std::move(s.text), s.role});
    }
  }
  return lines;
}

std::string render_transcript_block(const std::vector<Event>& events, std::string_view header) {
  std::vector<TranscriptLine> lines = transcript_lines(events);
  // With no lines the header is dropped too, so the caller gets the empty string rather than a
  // bare header.
  if (lines.empty()) return {};
  std::string out(header);
  for (const TranscriptLine& line : lines) {
    out += "\n\n";
    out += line.role == "user" ? "USER" : "ASSISTANT";
    out += ": ";
    out += line.text;
  }
  return out;
}

}  // namespace parley
