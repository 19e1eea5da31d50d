// Provider lookup by id: a driver's id gives that driver's account (its row in the driver
// table, drivers.h), any other id a registered test provider's or nothing. The drivers' ids are
// matched first, so a test provider registered under one is never returned. Called from any
// thread (request workers, probe threads, the authentication-status cache).
#pragma once

#include <memory>
#include <string_view>

#include "core/providers/provider.h"

namespace parley {

// A new shared account for the id, or null when nothing serves it.
std::shared_ptr<ProviderAccount> provider_by_name(std::string_view id);

}  // namespace parley
