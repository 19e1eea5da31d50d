// The operations that reach into model choice and the provider framework rather than into a
// session: `providers` (who is installed and logged in), `dial` (the pick of every
// intelligence level), `account` (one provider's login and usage) and `test` (the built-in
// test providers). Each runs on its request's worker thread and gives the result value or
// the failure message of the reply.
#pragma once

#include <expected>
#include <string>

#include "core/shared/json.h"
#include "daemon/wire.h"

namespace parley {

std::expected<Json, std::string> op_providers(const wire::Request& request);
std::expected<Json, std::string> op_dial(const wire::Request& request);
std::expected<Json, std::string> op_account(const wire::Request& request);
std::expected<Json, std::string> op_test(const wire::Request& request);

}  // namespace parley
