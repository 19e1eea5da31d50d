// The session thread's writes to its status record: the whole record recomputed from the
// state (publish_status), and the status word changed together with `in_turn` and `queued`.
// Session thread only; each write takes the record's lock once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/chat/session_state.h"

namespace parley {

// The active providers, in preference order, without those left out for this failover pass.
std::vector<std::string> active_providers(const SessionState& state);

// Recomputes ask, providers, cwd, the running launch's provider (only while a runner is
// live), model and effort, `in_turn` and `queued`. Leaves session, status and seq alone.
void publish_status(SessionState& state);

// Sets the status word and refreshes `in_turn` and `queued`, in one write.
void set_status_word(SessionState& state, std::string_view word);

// The busy and waiting updates of the turn bookkeeping.
inline void set_busy(SessionState& state) {
  set_status_word(state, kStatusBusy);
}
inline void set_waiting(SessionState& state) {
  set_status_word(state, kStatusWaiting);
}

}  // namespace parley
