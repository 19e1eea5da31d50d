// The daemon's single entry for one parsed request: checks the session id, refuses work
// while the daemon is closing, runs one of the fourteen operations and gives its result value
// or its failure message, which the connection wraps into the reply. Called on the request's
// worker thread (shutdown on the connection's reader thread); holds no state of its own.
#pragma once

#include <expected>
#include <string>

#include "core/shared/json.h"
#include "daemon/client_link.h"
#include "daemon/registry.h"
#include "daemon/wire.h"

namespace parley {

// The operations the daemon speaks, in the order its refusal lists them.
inline constexpr std::string_view kOperations =
    "ping, open, send, set, stop, detach, status, events, sessions, providers, dial, account, "
    "test, shutdown";

std::expected<Json, std::string> dispatch_request(Registry& registry, const wire::Request& request,
                                                  const std::shared_ptr<ClientLink>& link);

// The session-id rules every request that names a session must pass: 1 to 128 bytes of
// ASCII letters, digits, '.', '-' and '_', no separator, no leading or trailing dot, no "..".
std::expected<void, std::string> check_session_id(std::string_view id);

// Whether the text holds a byte outside ASCII letters, digits, '.', '-' and '_'.
bool find_bad_id_char(std::string_view text);

}  // namespace parley
