// The daemon's single entry for one parsed request: checks the session id, refuses work
// while the daemon is closing, runs one of the fourteen operations and gives its result value
// or its failure message, which the connection wraps into the reply. Called on the request's
// worker thread (shutdown on the connection's reader thread); holds no state of its own.
#pragma once

#include <expected>
#include <string>

#include "core/shared/json.h"
#include "daemon/client_link.h"
#include "daemon/live_sessions.h"
#include "daemon/wire.h"

namespace parley {

std::expected<Json, std::string> dispatch_request(Registry& registry, const wire::Request& request,
                                                  const std::shared_ptr<ClientLink>& link);

}  // namespace parley
