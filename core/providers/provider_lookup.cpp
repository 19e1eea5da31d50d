/*
 * Resolves a provider id to an account: the driver's factory first, then a new test account,
 * otherwise null.
 */
#include "core/providers/provider_lookup.h"

#include "core/providers/drivers.h"
#include "core/providers/test_provider.h"

namespace parley {

std::shared_ptr<ProviderAccount> provider_by_name(std::string_view id) {
  if (const DriverEntry* driver = find_driver(id)) return driver->make_account();
  if (is_test_provider(id)) return std::make_shared<TestAccount>(std::string(id));
  return nullptr;
}

}  // namespace parley
