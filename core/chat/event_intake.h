// Provider event intake: what each event a runner produces means for its session. Decides
// whether the event is late (from a runner the session no longer uses), drops repeated
// notices and matches confirmations of delivered messages, removes the private bookkeeping
// keys, logs the event, and drives the turn: its end, failure classes, failover and context
// recovery. Session thread only.
#pragma once

#include <string_view>
#include <vector>

#include "core/chat/session_state.h"

namespace parley {

// Takes one provider event in (by value).
void intake_provider_event(SessionState& state, Event event);

// Takes provider events in, in order, as one event at a time would, except that the events
// whose intake only logs them (and changes nothing outside the session's memory but the
// status) share one write and one sync of the log; what depends on them happens after it.
void intake_provider_events(SessionState& state, std::vector<Event> events);

// True for what a provider answers within a turn: "text", "thinking", "tool.call",
// "tool.result".
bool is_answer_content(std::string_view type);

// True for the turn-content types: the answer content, "start" and "injected".
bool is_turn_content(std::string_view type);

// Whether `key` holds the JSON boolean true (a missing key or another value does not count).
bool extra_flag(const Json& extra, std::string_view key);

}  // namespace parley
