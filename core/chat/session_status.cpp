/*
 * Fills the session's status record from the session state on the session thread. Each function
 * first gathers its values into locals and then applies them in a single write callback, so
 * readers never see part of an update.
 */
#include "core/chat/session_status.h"

#include <algorithm>

#include "core/chat/message_queue.h"

namespace parley {

std::vector<std::string> active_providers(const SessionState& state) {
  std::vector<std::string> usable;
  for (const std::string& name : state.active_providers) {
    // Providers that failed in the current failover pass are skipped, and the rest keep the order
    // of state.active_providers.
    if (!state.failed_this_pass.contains(name)) usable.push_back(name);
  }
  return usable;
}

void publish_status(SessionState& state) {
  std::string provider, model, effort;
  if (state.slot.running_launch) {
    provider = state.slot.running_launch->provider;
    model = state.slot.running_launch->model;
    effort = state.slot.running_launch->effort;
  }
  std::string runner_name = state.slot.runner ? state.slot.runner->name() : "";
  // With no runner, or a runner with an empty name, the provider is blanked while the launch's
  // model and effort are still published.
  if (runner_name.empty()) provider.clear();
  Ask ask = state.ask;
  std::vector<std::string> providers = active_providers(state);
  std::string cwd = state.launch.cwd;
  bool in_turn = state.turns.in_turn;
  uint64_t queued = queued_count(state);
  state.status->write([&](Snapshot& s) {
    s.ask = std::move(ask);
    s.providers = std::move(providers);
    s.cwd = std::move(cwd);
    s.provider = std::move(provider);
    s.model = std::move(model);
    s.effort = std::move(effort);
    s.in_turn = in_turn;
    s.queued = queued;
  });
}

void set_status_word(SessionState& state, std::string_view word) {
  bool in_turn = state.turns.in_turn;
  uint64_t queued = queued_count(state);
  state.status->write([&](Snapshot& s) {
    // "stopped" is final: nothing brings a stopped session back.
    if (s.status != kStatusStopped) s.status = std::string(word);
    s.in_turn = in_turn;
    s.queued = queued;
  });
}

}  // namespace parley
