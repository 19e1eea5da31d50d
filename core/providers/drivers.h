// The driver table: one row per agent driver, the one place that knows which drivers this
// daemon has. A row names the driver's agent (its provider id and program), makes its
// account and its runners, and holds its hooks for the daemon's end and for the idle reaper
// (the processes a driver shares between sessions are stopped there). The provider lookup, the
// probe, the session engine's runner factory and the daemon reach the drivers only through
// it: adding a driver is its folder and its row. Immutable; any thread.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/providers/driver_edge.h"
#include "core/providers/provider.h"

namespace parley {

struct DriverEntry {
  AgentName agent;  // the provider id and the program
  std::shared_ptr<ProviderAccount> (*make_account)();
  // A runner of one session, made with a copy of its options and its sink; it starts nothing.
  std::unique_ptr<ProviderRunner> (*make_runner)(const RunnerOptions& options, EventSink sink);
  // At the daemon's end, after every session stopped: stops whatever the driver shares between
  // sessions, telling them of nothing. Null: nothing to stop.
  void (*at_shutdown)();
  // After the idle reaper let sessions go: stops what the driver shares that no session uses
  // any more. Null: nothing to stop.
  void (*when_idle)();
};

// Every row, in the order the probe asks the drivers.
std::span<const DriverEntry> driver_table();

// The row of the provider id (compared byte for byte); null when no driver serves it.
const DriverEntry* find_driver(std::string_view id);

// Whether a driver serves the provider id.
inline bool is_driver_id(std::string_view id) {
  return find_driver(id) != nullptr;
}

// Every driver's shutdown hook, one after the other.
void stop_shared_agents();

// Every driver's idle hook, one after the other.
void stop_unused_shared_agents();

}  // namespace parley
