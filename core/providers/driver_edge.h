// What every agent driver does the same way at its edge with the agent's program, built once:
// who the agent is, its command line, tying a child's output and input to the session's sink,
// deciding whether an id the agent reported can be kept, and which lines of its standard
// error are errors. The events a driver builds are in driver_events.h, the phases of its
// child's end in exit_phases.h, the matching of answers to requests in reply_waiters.h.
// Any thread; only ended_within, and a write that fails, wait (briefly) for a child's end.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/exit_phases.h"
#include "core/providers/provider.h"
#include "core/session/event.h"
#include "core/shared/process.h"

namespace parley {

// Who a driver talks to: its provider id, and the agent's program as its messages name it.
struct AgentName {
  std::string_view provider;
  std::string_view program;
};

// The longest native id (session, thread or conversation id) a driver keeps.
inline constexpr size_t kNativeIdMaxBytes = 256;

// Ties a per-session child to its session: its output readers read no more while the session's
// intake is full, and a write held up by a child that does not read gives up once the session
// is being stopped. While `awaited` answers true (the driver waits on the session thread for
// an answer on the child's output) the readers read on all the same: the thread that would
// empty the intake is the one waiting.
void bind_to_sink(SpawnSpec& spec, const EventSink& sink, std::function<bool()> awaited = nullptr);

// How long a driver that finds an agent's input gone waits for the agent's exit to be seen: a
// child that has just ended fails writes too (its exit watcher looks every few milliseconds),
// and then its exit, with its status, is the news.
inline constexpr std::chrono::milliseconds kAgentExitSettle{500};

// Whether `child` is seen to have ended within `limit`.
bool ended_within(const ProcessHandle& child, std::chrono::milliseconds limit);

// How a line written to an agent's input went: whether it was written, and, when it was not,
// whether the writer took the agent's end as its own (`exit` said lost) before the input
// closed. An agent that leaves as soon as its input closes must not have that end taken for a
// crash of its own: the failed write is the news. Nothing is claimed while the session is
// being stopped, whose stop ends the agent anyway, nor for an agent seen to end within
// kAgentExitSettle (the write failed because it died: its exit is the news).
struct AgentWrite {
  bool written = false;
  bool claimed = false;
};
AgentWrite write_to_agent(ProcessHandle& child, std::string_view line, ExitPhases& exit,
                          const EventSink& sink);

// Appends `flag` and `value` as two words of a command line, when `value` is not empty. The
// value stays one word whatever it holds.
void append_flag(std::vector<std::string>& argv, std::string_view flag, std::string_view value);

// Whether an id an agent gave can go wherever the driver puts it (an argument word, a part of
// a path, a JSON string): 1 to kNativeIdMaxBytes bytes of UTF-8 without control characters,
// not beginning with '-', holding no '/' or '\', and not "." or "..". The error says why not.
std::expected<void, std::string> check_native_id(std::string_view id);

// The report of an id that was not kept: an error of kind "parley" from the agent's provider,
// saying that its program gave an id it cannot use, and why.
Event unusable_native_id_event(const AgentName& agent, std::string_view why);

// The standard-error rule: a line of an agent's standard error that begins with the word
// "error" (in any case) becomes an error event of kind "stderr" from the agent's provider,
// carrying the line unchanged; every other line is no event.
std::optional<Event> stderr_error(const AgentName& agent, std::string_view line);

// The standard-error callback of a child: each line that the rule makes an error goes to `sink`.
void forward_stderr_line(const EventSink& sink, const AgentName& agent, std::string_view line);

}  // namespace parley
