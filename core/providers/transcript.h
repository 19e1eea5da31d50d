// Turns a run of a session's logged events into a plain two-role transcript, and renders it as
// one block of text under a header. Used when a conversation moves to another provider or a
// fresh native session: the engine's hand-off, the drivers' seeding and the test provider.
// Pure functions of their arguments: no state, no locks, no input or output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/session/event.h"
#include "core/shared/json.h"

namespace parley {

// One line of a transcript. In a list made by transcript_lines no text is empty and no two
// neighbouring lines have the same role.
struct TranscriptLine {
  std::string text;  // may hold several messages joined by "\n"
  std::string role;  // "user" or "assistant"

  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
};

// "start" and "injected" give user lines; "text", "tool.call" and "tool.result" give assistant
// lines; every other type is skipped. Neighbours of one role merge with "\n".
std::vector<TranscriptLine> transcript_lines(const std::vector<Event>& events);

// The header, "\n\n", and the lines as "USER: ..." / "ASSISTANT: ..." joined by "\n\n";
// the empty text when the events give no lines.
std::string render_transcript_block(const std::vector<Event>& events, std::string_view header);

// A JSON value as transcript text: null is empty, a string is trimmed of white space,
// anything else is its compact JSON text.
std::string value_text(const Json& value);

}  // namespace parley
