#include "core/chat/session_store.h"

#include <fmt/format.h>

namespace parley {

std::optional<Event> append_event(SessionState& state, Event event) {
  if (event.session.empty()) event.session = state.id;
  if (event.provider.empty() && state.runner) {
    event.provider = state.runner->name();
    if (event.model.empty() && state.running_launch) event.model = state.running_launch->model;
  }
  if (event.turn < 0) event.turn = state.turn;
  if (auto written = append_to_log(state.log, std::move(event)); !written) {
    persistence_failed(state, "appending the session event log", written.error());
    return std::nullopt;
  }
  const Event& stored = state.log.events.back();
  if (state.status) {
    bool in_turn = state.in_turn;
    uint64_t queued = queued_count(state);
    state.status->write([&](Snapshot& s) {
      s.seq = stored.seq;
      s.in_turn = in_turn;
      s.queued = queued;
    });
  }
  state.outbox.push_back(stored);
  return stored;
}

std::expected<void, std::string> persist_setting(SessionState& state, std::string_view key,
                                                 Json value, std::string_view step) {
  Json values = Json::object();
  values[key] = std::move(value);
  if (auto saved = set_settings(state.meta, values); !saved) {
    persistence_failed(state, step, saved.error());
    return std::unexpected(fmt::format("{}: {}", step, saved.error()));
  }
  return {};
}

bool retire_pending_message(SessionState& state, std::string_view message_id) {
  if (auto saved = remove_pending(state.meta, {std::string(message_id)}); !saved) {
    persistence_failed(state, "retiring a delivered user message", saved.error());
    return false;
  }
  return true;
}

bool persist_context_recovery(SessionState& state, std::optional<Recovery> recovery,
                              std::optional<int64_t> history_start,
                              std::optional<PendingMessage> front) {
  // A hand-off after a retry that had its own text drops the retried message: the retry
  // replaced it, and the hand-off must not deliver it a second time.
  std::optional<std::string> retried;
  if (recovery && recovery->stage == RecoveryStage::Handoff && state.recovery &&
      state.recovery->stage == RecoveryStage::Retrying && !state.recovery->retry.empty()) {
    retried = state.recovery->message_id;
  }
  if (auto saved = write_context_recovery(state.meta, recovery, history_start, retried, front);
      !saved) {
    persistence_failed(state, "saving context recovery", saved.error());
    return false;
  }
  if (retried) {
    auto is_retried = [&](const PendingMessage& m) { return m.id == *retried; };
    std::erase_if(state.pending, is_retried);
    std::erase_if(state.unconfirmed, is_retried);
  }
  bool compacting = recovery && recovery->stage == RecoveryStage::Compacting;
  state.recovery = std::move(recovery);
  if (!compacting) state.compaction_deadline.reset();
  if (history_start) state.history_start = *history_start;
  if (front) state.pending.push_front(std::move(*front));
  return true;
}

}  // namespace parley
