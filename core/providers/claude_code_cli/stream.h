// The translation of a running `claude`'s output into the system's events: the callbacks the
// runner gives to its child (output lines and the exit; its error lines follow the drivers'
// standard-error rule, driver_edge.h), the conversation state they keep current, and the
// reader of claude's JSON-lines files.
//
// Threads: the output callback runs on the child's output-reader thread, the error callback
// on its error-reader thread, the exit callback on its exit watcher; the three may run at the
// same time. The output callback holds ClaudeShared::lock while it handles one line, sink
// calls included (the sink never calls back into the runner); it takes the waiters' lock only
// before, never together with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/providers/claude_code_cli/control.h"
#include "core/providers/exit_phases.h"
#include "core/providers/provider.h"
#include "core/session/event.h"
#include "core/shared/json.h"

namespace parley {

// How long a message written while claude is between turns may go without a sign that claude
// took it: a turn beginning (claude prints its "init" line as soon as it reads a message, long
// before the model answers and before the message is repeated) or the repetition itself. What
// claude prints while no message waits is no such sign. A working claude shows it within
// seconds, also while it starts; past this the agent is taken for dead. Messages written
// during a turn wait for that turn, however long it runs; the bound starts again at its end.
inline constexpr std::chrono::seconds kClaudeTakeLimit{90};

// The runner's view of the conversation, shared by the runner, its output callback and its
// watch (watch.h).
struct ClaudeShared {
  std::mutex lock;  // guards every field below
  // The exact texts of the messages written and not yet repeated by claude, oldest first.
  std::deque<std::string> pending_echoes;
  // Claude has begun a turn (its "init" line, or any line of a turn, that came while a message
  // waited or a confirmed turn ran) that no "result" ended.
  bool turn_open = false;
  // Of the turn begun by claude's last "init" line that came while a message waited (an init
  // line with nothing pending changes neither), until that turn's "result": whether it began
  // with texts pending, and whether one was confirmed since.
  bool turn_took_pending = false;
  bool taken_this_turn = false;
  // The kind and text of the API error an assistant line of the current turn reported.
  std::optional<std::pair<std::string, std::string>> turn_api_error;
  // By when claude must show that it took a message written while no turn was open; none
  // while no message waits that way. The watch wakes on `watch_wake` when it is set, and when
  // a message is written: it looks at claude's input while any text is pending.
  std::optional<std::chrono::steady_clock::time_point> take_by;
  std::chrono::milliseconds take_limit = kClaudeTakeLimit;  // only tests change it
  std::condition_variable watch_wake;
  std::string session_id;  // as claude's last "system"/"init" line gave it, once found usable
  std::optional<std::string> refused_id;  // the last unusable one, reported once
  std::string model;  // stamped on events: the configured one until claude names one
  bool turn_in_flight = false;
  // The runner asked claude to stop the running turn, and that turn has not ended yet: its
  // "error_during_execution" result is the end of a stop, not a failure.
  bool interrupting = false;
  std::map<std::string, std::string> tool_names;  // by tool-use id, until its result
};

// A message has been written: the watch looks at claude's input until claude repeats it, and
// unless a turn is open, claude must show within kClaudeTakeLimit that it took it. Called with
// `shared.lock` held.
void await_take(ClaudeShared& shared);

// claude_stdout_line: a control response goes to its waiter; any other line becomes zero or
// more events handed to `sink` in order. A line that cannot be used changes nothing.
void claude_stdout_line(ControlWaiters& waiters, ClaudeShared& shared, const EventSink& sink,
                        std::string_view line);

// claude_exit_callback: an exit that nobody caused or told of already is a crash.
void claude_exit_callback(ExitPhases& exit, const EventSink& sink, int32_t code);

// The text of message content: a string as it is; an array's block texts joined with "\n",
// empty ones left out, trimmed of white space at both ends; anything else as one block.
// An absent (null pointer) or null value is the empty text.
std::string content_text(const Json* value);

// The text of one content block: null is empty, a string itself, a text block (or an object
// whose only member is "text") its "text", anything else its compact JSON.
std::string text_block_text(const Json& value);

// The error event of an API failure reported in `line`: the message is `text`, else the first
// usable detail, else `fallback`; classified from the message and the details.
Event claude_api_error(const std::string& model, const Json& line, const std::string& text,
                       std::string_view fallback);

// next_json_line: the next line of `in` that parses as JSON (lines that do not are skipped).
// None at the end, on a read error, or at a line that is not valid UTF-8.
std::optional<Json> next_json_line(std::istream& in);

}  // namespace parley
