// Provider event intake: what each event a runner produces means for its session. Decides,
// from the bookkeeping the event came with (its runner's epoch, the generation of the shared
// process it reports on), whether the event is late (from a runner the session no longer
// uses), drops repeated notices and matches confirmations of delivered messages, logs the
// event, and drives the turn: its end, failure classes, failover and context recovery.
// Session thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/session_state.h"

namespace parley {

// Takes one provider event in (by value).
void intake_provider_event(SessionState& state, SessionCommand::ProviderEvent event);

// Takes provider events in, in order, as one event at a time would, except that the events
// whose intake only logs them (and changes nothing outside the session's memory but the
// status) share one write and one sync of the log; what depends on them happens after it.
void intake_provider_events(SessionState& state, std::vector<SessionCommand::ProviderEvent> events);

// How many error lines of an agent's standard error one turn logs; later ones are counted and
// summed up in one event when the turn ends or the session stops (an agent that prints without
// end on its standard error must not fill the log with it).
inline constexpr uint64_t kStderrErrorsPerTurn = 50;

// Logs the sum of the standard-error lines of the tallied turn that were not logged since the
// last sum, if any. Gives false after a failed append.
bool sum_up_stderr(SessionState& state);

// True for what a provider answers within a turn: kEventText, kEventThinking, kEventToolCall,
// kEventToolResult.
bool is_answer_content(std::string_view type);

// True for the turn-content types: the answer content, kEventStart and kEventInjected.
bool is_turn_content(std::string_view type);

// Whether `key` holds the JSON boolean true (a missing key or another value does not count).
bool extra_flag(const Json& extra, std::string_view key);

}  // namespace parley
