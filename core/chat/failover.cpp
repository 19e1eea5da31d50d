/*
 * Handles a provider's failure or lost login on the session thread. Each path first ends the turn;
 * with autoremove on it then takes the provider out, logs provider_removed and starts the next
 * provider, delivering queued messages. A failure removes the provider only for the current pass,
 * through failed_this_pass, while a lost login removes it from the persisted active providers.
 * When nothing usable is left, one crash error is logged and the session is set waiting. After a
 * pass of failures failed_this_pass is also cleared, so the next message tries every provider
 * again.
 */
#include "core/chat/failover.h"

#include <algorithm>

#include "core/chat/message_queue.h"
#include "core/chat/provider_start.h"
#include "core/chat/runner_factory.h"
#include "core/chat/session_status.h"
#include "core/chat/session_store.h"
#include "core/providers/auth_cache.h"
#include "core/session/meta_keys.h"

namespace parley {
namespace {

// The provider an event names, or the running runner's when it names none.
std::string failing_name(const SessionState& state, std::string_view provider) {
  // A provider named by the event wins; otherwise the running runner's name is used, or empty when
  // no runner is running.
  if (!provider.empty()) return std::string(provider);
  return state.slot.runner ? state.slot.runner->name() : "";
}

bool is_active(const SessionState& state, const std::string& name) {
  return std::find(state.active_providers.begin(), state.active_providers.end(), name) !=
         state.active_providers.end();
}

}  // namespace

void provider_failed(SessionState& state, std::string_view provider, ProviderErrorKind kind) {
  std::string name = failing_name(state, provider);
  std::string_view kind_name = error_kind_name(kind);
  // Every step returns as soon as one fails, so a failed log write stops the failover there.
  if (!end_turn(state, name, Json{{kExtraFailed, std::string(kind_name)}})) return;
  if (!state.autoremove) return;
  // True only when a usable provider remains. It is false when the provider is not active, already
  // failed this pass, or the exhaustion was already reported.
  if (!remove_provider(state, name, kind_name)) return;
  if (start_provider(state, "provider failed")) deliver_next(state);
}

void autoremove_provider(SessionState& state, std::string_view provider) {
  std::string name = failing_name(state, provider);
  if (!end_turn(state, name, Json{{kExtraUnauthenticated, name}})) return;
  if (!state.autoremove || !is_active(state, name)) return;
  std::vector<std::string> kept;
  for (const std::string& p : state.active_providers) {
    if (p != name) kept.push_back(p);
  }
  // Persisted before the in-memory list changes, so a failed save leaves the session as it was.
  if (!persist_setting(state, meta_keys::kActiveProviders, Json(kept),
                       "saving an automatically-removed provider")) {
    return;
  }
  state.active_providers = std::move(kept);
  // The removal is permanent, so any pass marker for it is dropped too.
  state.failed_this_pass.erase(name);
  forget_auth_status(name);
  if (!provider_removed_event(state, name, kRemovedUnauthenticated)) return;
  if (!all_providers_exhausted(state)) return;
  if (start_provider(state, "provider lost its login")) deliver_next(state);
}

bool remove_provider(SessionState& state, std::string_view provider, std::string_view why) {
  std::string name(provider);
  if (!is_active(state, name)) return false;
  // insert().second is false when the provider already failed this pass, so a repeated report for
  // it does nothing.
  if (!state.failed_this_pass.insert(name).second) return false;
  if (!provider_removed_event(state, name, why)) return false;
  return all_providers_exhausted(state);
}

bool provider_removed_event(SessionState& state, std::string_view provider, std::string_view why) {
  close_parked_runner(state, provider);
  Event removed = config_event(kConfigProviderRemoved);
  removed.provider = std::string(provider);
  removed.extra = Json{{kExtraWhy, std::string(why)}, {kExtraLeft, active_providers(state)}};
  bool logged = append_event(state, std::move(removed)).has_value();
  publish_status(state);
  return logged;
}

bool all_providers_exhausted(SessionState& state) {
  // active_providers(state) is what remains usable. An empty stored list means every provider lost
  // its login; otherwise all of them failed this pass.
  if (!active_providers(state).empty()) return true;
  if (state.active_providers.empty()) {
    provider_crashed(state, "every provider is unauthenticated; log one back in and send again");
    return false;
  }
  // Clearing the pass lets the next message retry every provider.
  state.failed_this_pass.clear();
  publish_status(state);
  provider_crashed(state, "every provider failed; send again to try them all once more");
  return false;
}

void provider_crashed(SessionState& state, std::string_view message) {
  if (!append_event(state, error_event(ProviderErrorKind::Crash, std::string(message)))) return;
  set_waiting(state);
}

}  // namespace parley
