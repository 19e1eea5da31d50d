// Context recovery: when a provider runs out of context the session first asks the runner to
// compact and replays the interrupted turn; failing that, it hands the conversation to a
// fresh native session (the transcript and the limit message), starts one more fresh native
// session with the new-session message, and then works through the queued messages. Every
// step is persisted (context_recovery_state, history_start), so a restart resumes it.
// Session thread only.
#pragma once

#include <string>

#include "core/chat/session_state.h"

namespace parley {

// Starts a recovery: persists Compacting (with the current turn's user texts when
// `with_turn_texts`) and asks the runner to compact; hands off at once when it cannot.
void begin_compaction(SessionState& state, bool with_turn_texts);

// Hands the conversation to a fresh native session: the transcript since the last hand-off
// and the limit message as the first message.
void hand_off(SessionState& state);

// Persists the next recovery turn (its prompt queued first) and gets it delivered; `fresh`
// cuts the current turn and starts a new native session.
void begin_turn(SessionState& state, RecoveryStage stage, std::string prompt, bool fresh);

// The recovery turn ended with `end`: moves the recovery on, finishes it or gives it up.
void advance_recovery(SessionState& state, const Event& end);

// Gives the recovery up: ends the turn, removes the record, logs the "context_limit" error.
void fail_recovery(SessionState& state, const std::string& reason);

}  // namespace parley
