/*
 * Writes a session's event log and metadata through the core/session helpers and makes each
 * successful change in the session's memory too. Any failed write ends in stop_after_failure,
 * which runs only once per session. Events take the path stage_event, then commit_events, then
 * publish_logged; append_event chains these three, and stamp_outbox later attaches a status
 * snapshot to outbox entries. The shared pieces are state.log, state.meta, state.status and
 * state.outbox.
 */
#include "core/chat/session_store.h"

#include <fmt/format.h>

#include "core/chat/message_queue.h"
#include "core/chat/runner_factory.h"
#include "core/providers/driver_edge.h"

namespace parley {
namespace {

// The shutdown both endings share; `message` is the error event's text.
void stop_after_failure(SessionState& state, std::string message) {
  // The `failed` flag turns every later report into a no-op, so a session emits at most one
  // failure event.
  if (state.failed) return;
  state.stopping = true;
  state.failed = true;
  Event failure = error_event(kErrorKindParley, std::move(message));
  // The provider and model are read here, before empty_slot below clears the running launch; in
  // the other order they would be empty.
  if (const auto& launch = state.slot.running_launch) {
    failure.provider = launch->provider;
    failure.model = launch->model;
  }
  failure.session = state.id;
  failure.turn = state.turns.turn;
  if (state.status) state.status->set_failure(failure.error);

  empty_slot(state);
  abandon_turn(state);
  clear_queue(state);
  // The failure goes straight to the outbox and never through the log, so it keeps seq -1.
  state.outbox.push_back(LoggedEvent{std::move(failure), nullptr});

  // This write comes after the teardown. Once the word is "stopped", set_status_word leaves it
  // alone, so later updates cannot bring the session back.
  if (state.status) {
    state.status->write([](Snapshot& s) {
      s.status = kStatusStopped;
      s.provider.clear();
      s.model.clear();
      s.effort.clear();
      s.in_turn = false;
      s.queued = 0;
    });
  }
}

}  // namespace

void persistence_failed(SessionState& state, std::string_view what, std::string_view error) {
  stop_after_failure(state, fmt::format("session persistence failed while {}: {}", what, error));
}

void program_fault(SessionState& state, std::string_view what) {
  stop_after_failure(state, fmt::format("{}: {}", kProgramFault, what));
}

const Event& stage_event(SessionState& state, Event event) {
  if (event.session.empty()) event.session = state.id;
  // Only fields that are unset get filled. The model is taken from the launch only when the
  // provider came from the runner, so an event with its own provider keeps an empty model.
  if (event.provider.empty() && state.slot.runner) {
    event.provider = state.slot.runner->name();
    if (event.model.empty() && state.slot.running_launch)
      event.model = state.slot.running_launch->model;
  }
  // A negative turn counts as unset.
  if (event.turn < 0) event.turn = state.turns.turn;
  return stage_to_log(state.log, std::move(event));
}

std::optional<std::vector<Event>> commit_events(SessionState& state) {
  auto committed = commit_log(state.log);
  if (!committed) {
    persistence_failed(state, "appending the session event log", committed.error());
    return std::nullopt;
  }
  return std::move(*committed);
}

std::vector<Event> logged_events_since(const SessionState& state, int64_t from) {
  // When `from` is past the last logged seq, the file is not read at all; for example, last_seq 5
  // and from 6 give an empty list.
  if (from > state.log.last_seq) return {};
  return events_since(read_event_log(state.id).events, from);
}

const Event& publish_logged(SessionState& state, Event logged) {
  // Without a status record, the event only goes to the outbox.
  if (state.status) {
    bool in_turn = state.turns.in_turn;
    uint64_t queued = queued_count(state);
    state.status->write([&](Snapshot& s) {
      s.seq = logged.seq;
      s.in_turn = in_turn;
      s.queued = queued;
    });
  }
  state.outbox.push_back(LoggedEvent{std::move(logged), nullptr});
  return state.outbox.back().event;
}

void stamp_outbox(SessionState& state) {
  std::shared_ptr<const Snapshot> now;
  // Walks backward from the newest entry and stops at the first one already stamped, so only the
  // trailing unstamped entries get stamped. They all share one snapshot, read lazily, and nothing
  // is read if no entry is unstamped.
  for (auto it = state.outbox.rbegin(); it != state.outbox.rend() && !it->after; ++it) {
    if (!now)
      now = std::make_shared<const Snapshot>(state.status ? state.status->read() : Snapshot());
    it->after = now;
  }
}

std::optional<Event> append_event(SessionState& state, Event event) {
  stage_event(state, std::move(event));
  auto committed = commit_events(state);
  if (!committed) return std::nullopt;
  for (const Event& logged : *committed) publish_logged(state, logged);
  // Events staged earlier commit together with this one; the last committed event is the one just
  // staged.
  return std::move(committed->back());
}

std::expected<void, std::string> persist_setting(SessionState& state, std::string_view key,
                                                 Json value, std::string_view step) {
  Json values = Json::object();
  // A one-key object, so set_settings receives just this setting.
  values[key] = std::move(value);
  if (auto saved = set_settings(state.meta, values); !saved) {
    persistence_failed(state, step, saved.error());
    // The caller gets "{step}: {error}", the same text that follows "while" in the failure event.
    return std::unexpected(fmt::format("{}: {}", step, saved.error()));
  }
  return {};
}

bool store_native_id(SessionState& state, std::string_view provider, std::string_view id) {
  // An id that fails check_native_id is stored as empty, the same as clearing it, rather than
  // refusing the write.
  std::string kept = id.empty() || check_native_id(id) ? std::string(id) : std::string();
  if (auto saved = set_provider_session_id(state.meta, provider, kept); !saved) {
    persistence_failed(state, "saving a provider session id", saved.error());
    return false;
  }
  return true;
}

bool store_watermark(SessionState& state, std::string_view provider, int64_t seq) {
  if (auto saved = set_provider_synced(state.meta, provider, seq); !saved) {
    persistence_failed(state, "saving a provider watermark", saved.error());
    return false;
  }
  return true;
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
  // The retried message is dropped only on a move to Handoff from Retrying with non-empty retry
  // text. A retry with empty text keeps its message.
  if (recovery && recovery->stage == RecoveryStage::Handoff && state.recovering.recovery &&
      state.recovering.recovery->stage == RecoveryStage::Retrying &&
      !state.recovering.recovery->retry.empty()) {
    retried = state.recovering.recovery->message_id;
  }
  // Memory changes only after this write succeeds, so a failure leaves the recovery, the queues
  // and the deadline untouched.
  if (auto saved = write_context_recovery(state.meta, recovery, history_start, retried, front);
      !saved) {
    persistence_failed(state, "saving context recovery", saved.error());
    return false;
  }
  if (retried) {
    auto is_retried = [&](const PendingMessage& m) { return m.id == *retried; };
    // The retried message is removed from both in-memory queues, matching the removal written to
    // the file.
    std::erase_if(state.queue.pending, is_retried);
    std::erase_if(state.queue.unconfirmed, is_retried);
  }
  bool compacting = recovery && recovery->stage == RecoveryStage::Compacting;
  state.recovering.recovery = std::move(recovery);
  // Compacting keeps the deadline; any other stage, or no recovery at all, clears it.
  if (!compacting) state.recovering.compaction_deadline.reset();
  if (history_start) state.recovering.history_start = *history_start;
  // The front message goes ahead of everything already pending.
  if (front) state.queue.pending.push_front(std::move(*front));
  return true;
}

}  // namespace parley
