// What an `agy` child says, turned into the session's events: the callbacks that the
// Antigravity runner gives its child. The output-line callback reads agy's JSON lines (an
// "init", numbered "step_update" steps, a "result" per turn), keeps agy's conversation id and
// tells the runner's start-up wait once it is known; the exit callback reports an end of agy
// that nobody asked for. Its error lines follow the drivers' standard-error rule
// (driver_edge.h).
//
// Threads: the output callback runs on the child's stdout reader, the error callback on its
// stderr reader, the exit callback on its exit watcher. AntigravityStreamState is shared by
// the runner and the output callback under its one lock, which the callback holds while it
// translates one line and never while it hands events to the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/exit_phases.h"
#include "core/providers/provider.h"
#include "core/session/event.h"
#include "core/shared/channel.h"
#include "core/shared/json.h"

namespace parley {

// The state of one runner's conversation as agy's lines tell it.
struct AntigravityStreamState {
  explicit AntigravityStreamState(std::string runner_model) : model(std::move(runner_model)) {}
  AntigravityStreamState(const AntigravityStreamState&) = delete;
  AntigravityStreamState& operator=(const AntigravityStreamState&) = delete;

  const std::string model;  // the runner's model; stamps every event

  std::mutex lock;              // guards everything below
  std::string conversation_id;  // the latest usable one agy reported; empty until then
  // agy reported an id that parley cannot use (said once): the conversation stands, but
  // cannot be resumed by a later agy.
  bool unusable_id = false;
  std::map<int64_t, std::string> step_texts;  // agent_response text gathered per step index
  std::set<int64_t> called_steps;             // tool steps whose call is out, result still due
};

// The output callback's way to wake the runner's start-up wait: fired at most once.
struct AntigravityStartupSignal {
  Sender<bool> sender;
  bool signalled = false;
};

// An event of `type` stamped with the provider, the state's model and, when known, the
// native "conversation_id". The caller holds the state's lock.
Event antigravity_event(const AntigravityStreamState& state, std::string_view type);

// antigravity_event plus the native "step_index" when the index is 0 or more.
Event antigravity_step_event(const AntigravityStreamState& state, std::string_view type,
                             int64_t step_index);

// Takes the value's "conversation_id" when it is a text that can go where the id goes (a
// word of agy's command line, the session's metadata); an empty text clears the id. The first
// id refused adds its report to `out`. The caller holds the state's lock.
void antigravity_conversation_id(AntigravityStreamState& state, const Json& value,
                                 std::vector<Event>& out);

// Whether agy has reported its conversation id, usable or not. The caller holds the lock.
bool antigravity_id_reported(const AntigravityStreamState& state);

// The events of a "result" line (its "result" member, or null): an "error" when the status is
// "ERROR", then the "end". Forgets the turn's unfinished steps. The caller holds the lock.
std::vector<Event> antigravity_turn_end(AntigravityStreamState& state, const Json& result);

// The output-line callback: translates one line, hands its events to the sink in order, then
// fires the start-up signal once the conversation id is known.
void antigravity_stdout_line(AntigravityStreamState& state, const EventSink& sink,
                             AntigravityStartupSignal& startup, std::string_view line);

// The exit callback: a "crash" event "agy exited with {code}" when the child was running and
// its loss was not reported yet; nothing while the runner stops it; during start-up only the
// code is noted, for `open` (which starts the child's phases at Starting).
void antigravity_exit_callback(ExitPhases& exit, const EventSink& sink, int32_t code);

}  // namespace parley
