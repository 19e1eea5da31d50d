// Provider event intake: what each event a runner produces means for its session. Decides
// whether the event is late (from a runner the session no longer uses), drops repeated
// notices and matches confirmations of delivered messages, removes the private bookkeeping
// keys, logs the event, and drives the turn: its end, failure classes, failover and context
// recovery. Session thread only.
#pragma once

#include <string_view>

#include "core/chat/session_state.h"

namespace parley {

// Takes one provider event in (by value).
void intake_provider_event(SessionState& state, Event event);

// True for what a provider answers within a turn: "text", "thinking", "tool.call",
// "tool.result".
bool is_answer_content(std::string_view type);

// True for the turn-content types: the answer content, "start" and "injected".
bool is_turn_content(std::string_view type);

// Whether `key` holds the JSON boolean true (a missing key or another value does not count).
bool extra_flag(const Json& extra, std::string_view key);

}  // namespace parley
