/*
 * Holds the fixed table of drivers and the lookups over it. Each row's factory functions are
 * template instances that build that driver's account or runner. The two stop functions walk the
 * rows in order and call only the hooks that are set.
 */
#include "core/providers/drivers.h"

#include "core/providers/antigravity_cli/account.h"
#include "core/providers/antigravity_cli/runner.h"
#include "core/providers/claude_code_cli/account.h"
#include "core/providers/claude_code_cli/runner.h"
#include "core/providers/codex_app_server/account.h"
#include "core/providers/codex_app_server/app_server_table.h"
#include "core/providers/codex_app_server/runner.h"

namespace parley {
namespace {

template <class Account>
std::shared_ptr<ProviderAccount> account_of() {
  return std::make_shared<Account>();
}

template <class Runner>
std::unique_ptr<ProviderRunner> runner_of(const RunnerOptions& options, EventSink sink) {
  return std::make_unique<Runner>(options, std::move(sink));
}

// Row order is the probe order, and only the Codex row has shutdown and idle hooks.
const DriverEntry kDrivers[] = {
    {kClaudeCode, account_of<ClaudeCodeAccount>, runner_of<ClaudeCodeRunner>, nullptr, nullptr},
    {kCodex, account_of<CodexAccount>, runner_of<CodexRunner>, stop_every_app_server,
     [] { stop_unused_app_servers(); }},
    {kAntigravity, account_of<AntigravityAccount>, runner_of<AntigravityRunner>, nullptr, nullptr},
};

}  // namespace

std::span<const DriverEntry> driver_table() {
  return kDrivers;
}

const DriverEntry* find_driver(std::string_view id) {
  // A linear scan compares the provider id with == and returns the first row that matches.
  for (const DriverEntry& driver : kDrivers) {
    if (driver.agent.provider == id) return &driver;
  }
  return nullptr;
}

void stop_shared_agents() {
  for (const DriverEntry& driver : kDrivers) {
    // A row with a null hook is skipped, and the hooks run in table order.
    if (driver.at_shutdown) driver.at_shutdown();
  }
}

void stop_unused_shared_agents() {
  for (const DriverEntry& driver : kDrivers) {
    if (driver.when_idle) driver.when_idle();
  }
}

}  // namespace parley
