// Failover and provider removal: with autoremove on, a failing provider is left out for the
// current pass and the next one started, a provider that lost its login is removed from the
// session's settings for good, and when nothing is left the user is told in one sentence and
// the messages wait. With autoremove off a failure only ends the turn. Session thread only.
#pragma once

#include <string_view>

#include "core/chat/session_state.h"

namespace parley {

// A provider failed with `kind` (Crash, Limit, Unavailable): ends the turn and, with
// autoremove on, leaves it out for the pass and starts another.
void provider_failed(SessionState& state, std::string_view provider, ProviderErrorKind kind);

// A provider reported an authentication error: ends the turn and, with autoremove on, removes
// it from the session's active providers (persisted) and starts another.
void autoremove_provider(SessionState& state, std::string_view provider);

// Leaves the provider out for the pass: true when a usable provider is left.
bool remove_provider(SessionState& state, std::string_view provider, std::string_view why);

// Closes the provider's parked runner and logs "provider_removed": true when logged.
bool provider_removed_event(SessionState& state, std::string_view provider, std::string_view why);

// True while a usable provider is left; otherwise reports the exhaustion and gives false.
bool all_providers_exhausted(SessionState& state);

// Logs a "crash" error with the message and marks the session waiting.
void provider_crashed(SessionState& state, std::string_view message);

}  // namespace parley
