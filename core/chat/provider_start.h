// Getting a provider running before a turn: the session's ask resolved into a pick, and the
// runner kept and retuned, set aside, taken back, released (a native session whose prompts
// were fixed when it opened, and have changed), switched, opened anew (resuming the stored native
// session) or reseeded when the stored native session is lost. start_provider reports a failure and
// fails over. Session thread only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/chat/session_state.h"
#include "core/choose/ask.h"

namespace parley {

// Prepares the provider; on failure reports "could not start a provider ({reason}): {error}"
// and, with autoremove on, tries the next provider. True when a provider is running.
bool start_provider(SessionState& state, std::string_view reason);

// One attempt at having the pick's provider running with the session's settings.
std::expected<void, std::string> prepare_provider(SessionState& state);

// The session's ask resolved against its usable providers.
std::expected<Pick, std::string> resolve_session_ask(const SessionState& state);

}  // namespace parley
