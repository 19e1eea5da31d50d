#include "daemon/idle_reaper.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/providers/auth_cache.h"
#include "core/providers/drivers.h"
#include "core/providers/probe.h"
#include "core/shared/login_env.h"
#include "core/shared/platform.h"
#include "core/shared/text.h"
#include "daemon/log.h"

namespace parley {
namespace {

bool chosen(LiveEntry& entry, uint64_t idle_limit) {
  return read_snapshot(entry.handle).status == kStatusStopped || is_cold(entry, idle_limit);
}

// Whether the login environment and the provider probe are due again.
bool refresh_due() {
  std::optional<double> age = oldest_auth_status_age();
  return !age || !std::isfinite(*age) || *age > kRefreshAgeSeconds;
}

}  // namespace

uint64_t parse_idle_limit(std::optional<std::string_view> text) {
  if (!text) return kDefaultIdleSeconds;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultIdleSeconds;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultIdleSeconds;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kDefaultIdleSeconds;
    value = value * 10 + digit;
  }
  return value;
}

size_t reap_sessions(Registry& registry, uint64_t idle_limit) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(registry.live_lock);
    for (auto& [id, entry] : registry.live) {
      if (chosen(*entry, idle_limit)) ids.push_back(id);
    }
  }
  // Each is taken out under its gate and told to stop; all are waited for afterwards, with no
  // gate held, their agents' graces side by side.
  std::vector<StopInFlight> stops;
  for (const std::string& id : ids) {
    // A session whose gate is held is in use (an `open` starting its agent, a `set` waiting on
    // it), not idle: it is looked at again at the next pass. Waiting for the gate here would
    // leave the stops begun so far unfinished, and every request for those sessions with them.
    GateHold gate(registry, id, std::try_to_lock);
    if (!gate.held()) continue;
    auto entry = find_live(registry, id);
    if (!entry || !chosen(*entry, idle_limit)) continue;
    if (auto stop = take_out_session(registry, id, entry.get())) stops.push_back(std::move(stop));
  }
  for (auto& stop : stops) stop.finish();
  return stops.size();
}

void idle_reaper(std::shared_ptr<Registry> registry) {
  try {
    const char* env = std::getenv("PARLEY_IDLE_SECS");
    std::optional<std::string_view> text;
    if (env && is_valid_utf8(env)) text = env;
    const uint64_t idle_limit = parse_idle_limit(text);
    for (;;) {
      std::this_thread::sleep_for(kReaperTick);
      if (registry->closing) return;
      if (size_t n = reap_sessions(*registry, idle_limit); n > 0) {
        stop_unused_shared_agents();
        // The allocator keeps what the sessions held; without this the daemon stays at its peak.
        release_free_memory();
        log_line(fmt::format("let {} cold session(s) go", n));
      }
      if (refresh_due()) {
        capture_login_env();
        probe_providers();
      }
    }
  } catch (...) {
    // Sessions are then only let go by `stop` and at shutdown.
  }
}

}  // namespace parley
