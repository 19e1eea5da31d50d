/*
 * Keeps the session's queue of user messages and the turn flags in `state.queue` and
 * `state.turns`. An accepted message is written to the metadata first, then pushed onto `pending`.
 * deliver_next hands pending messages to the runner in order: each goes to `unconfirmed` when the
 * provider must confirm it, or else is logged as "start" or "injected" and retired. settle_turn
 * runs after a provider's end, and end_turn when the engine ends a turn itself; each either
 * continues delivery or marks the session waiting. A refused send leaves its message at the front
 * of `pending` and goes either to context recovery or to a crash report.
 */
#include "core/chat/message_queue.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/chat/context_recovery.h"
#include "core/chat/failover.h"
#include "core/chat/provider_start.h"
#include "core/chat/runner_factory.h"
#include "core/chat/session_status.h"
#include "core/chat/session_store.h"
#include "core/providers/error_classifier.h"
#include "core/shared/uuid.h"

namespace parley {
namespace {

// A slot without a runner counts as down, so callers never reach through a null runner.
bool runner_up(const SessionState& state) {
  return state.slot.runner && state.slot.runner->up();
}

// A refused message: the context limit starts (or feeds) a recovery; anything else is
// reported. The message stays at the front of `pending`.
void refused(SessionState& state, const std::string& error) {
  // A write that gave up because the session is being stopped: the stop takes it from here.
  if (halted(state)) return;
  // The name is empty when no runner is installed.
  std::string provider = state.slot.runner ? state.slot.runner->name() : "";
  if (classify_provider_error(error) == ProviderErrorKind::ContextLimit) {
    Event limit = error_event(ProviderErrorKind::ContextLimit, error);
    limit.provider = provider;
    // If the limit event cannot be logged, handling ends here and no recovery is started or fed.
    if (!append_event(state, std::move(limit))) return;
    // With no recovery running, a limit hit mid-turn is only noted for the turn's end to act on,
    // while between turns a compaction starts at once. With a recovery running, the attempt counts
    // as failed, and a made-up "end" event moves the recovery on as if the turn had ended.
    if (!state.recovering.recovery) {
      if (state.turns.in_turn) {
        note_turn_failure(state, ProviderErrorKind::ContextLimit);
      } else {
        begin_compaction(state, false);
      }
    } else {
      note_turn_failure(state, ProviderErrorKind::ContextLimit);
      advance_recovery(state, new_event(kEventEnd));
    }
    return;
  }
  // Any other error is a provider crash outside a recovery, with the provider's name in the text,
  // or fails the running recovery with the raw error.
  if (!state.recovering.recovery) {
    provider_crashed(state, fmt::format("{} would not take the message: {}", provider, error));
  } else {
    fail_recovery(state, error);
  }
}

}  // namespace

uint64_t queued_count(const SessionState& state) {
  return state.queue.pending.size() + state.queue.unconfirmed.size();
}

// Popping from the back and pushing to the front keeps the order: unconfirmed [u1,u2] with pending
// [p1] gives pending [u1,u2,p1].
void requeue_unconfirmed(SessionState& state) {
  while (!state.queue.unconfirmed.empty()) {
    state.queue.pending.push_front(std::move(state.queue.unconfirmed.back()));
    state.queue.unconfirmed.pop_back();
  }
}

// Callers must make sure `unconfirmed` is non-empty; confirmations are matched only against its
// front message.
void confirmed_front(SessionState& state) {
  state.queue.unconfirmed.pop_front();
  mark_turn_logged(state);
}

void clear_queue(SessionState& state) {
  state.queue.pending.clear();
  state.queue.unconfirmed.clear();
}

void mark_turn_logged(SessionState& state) {
  state.turns.turn_logged = true;
  state.turns.in_turn = true;
  set_busy(state);
}

// `turn_logged` is left as it was, so a turn whose start was already logged stays logged.
void mark_turn_awaited(SessionState& state) {
  state.turns.in_turn = true;
  set_busy(state);
}

void close_turn(SessionState& state) {
  state.turns.turn_logged = false;
  state.turns.in_turn = false;
}

// Unlike close_turn, this also zeroes `owed_turns`, so settle_turn has nothing left to resume.
void abandon_turn(SessionState& state) {
  close_turn(state);
  state.turns.owed_turns = 0;
}

void owe_turn(SessionState& state) {
  ++state.turns.owed_turns;
}

bool take_owed_turn(SessionState& state) {
  if (state.turns.owed_turns == 0) return false;
  --state.turns.owed_turns;
  return true;
}

void note_turn_failure(SessionState& state, ProviderErrorKind kind) {
  state.turns.turn_failure = kind;
}

// std::exchange leaves the field empty, so each failure is taken at most once.
std::optional<ProviderErrorKind> take_turn_failure(SessionState& state) {
  return std::exchange(state.turns.turn_failure, std::nullopt);
}

void clear_turn_failure(SessionState& state) {
  state.turns.turn_failure.reset();
}

std::string new_message_id() {
  return random_uuid();
}

// The metadata write comes first: when it fails, the message is never queued in memory, and the
// caller gets the same context as the report.
std::expected<void, std::string> accept_message(SessionState& state, std::string text) {
  PendingMessage message{new_message_id(), std::move(text)};
  if (auto saved = add_pending(state.meta, message); !saved) {
    persistence_failed(state, "saving an accepted user message", saved.error());
    return std::unexpected("saving an accepted user message: " + saved.error());
  }
  state.queue.pending.push_back(std::move(message));
  set_busy(state);
  return {};
}

// With no running launch there is nothing to compare, so the answer is false. An ask that cannot
// be resolved gives true, which forces a start attempt that then reports the resolution error.
bool settings_changed(SessionState& state) {
  if (!state.slot.running_launch) return false;
  auto pick = resolve_session_ask(state);
  if (!pick) return true;
  return launch_settings(state, *pick) != *state.slot.running_launch;
}

// A failed start returns without delivering; start_provider has already reported the failure or
// the stop.
void resume_or_deliver(SessionState& state) {
  if (!runner_up(state)) {
    if (!start_provider(state, "no provider is running")) return;
  } else if (!state.turns.in_turn && settings_changed(state)) {
    // A running turn is never cut short for a settings change.
    if (!start_provider(state, "settings changed")) return;
  }
  deliver_next(state);
}

void deliver_next(SessionState& state) {
  // If the runner is down and messages wait, this is reported as a crash, for example "nothing is
  // running; 2 message(s) still queued". If it is down and the queue is empty, nothing happens.
  if (!runner_up(state) || settings_changed(state)) {
    if (state.queue.pending.empty()) return;
    // Only the settings changed: the restart happens between turns or on the next message.
    if (runner_up(state)) return;
    provider_crashed(state, fmt::format("nothing is running; {} message(s) still queued",
                                        state.queue.pending.size()));
    return;
  }
  while (!state.queue.pending.empty() && !state.failed && !halted(state)) {
    // The front is copied rather than popped, so a refused or unlogged message stays first in
    // `pending`.
    PendingMessage message = state.queue.pending.front();
    // During a recovery only its own message may go out, and nothing while compacting.
    if (state.recovering.recovery &&
        (state.recovering.recovery->stage == RecoveryStage::Compacting ||
         state.recovering.recovery->message_id != message.id)) {
      return;
    }
    if (!state.slot.runner) return;
    // This is read before the send because the outcome handling changes it. It decides between
    // "start" and "injected".
    bool was_in_turn = state.turns.in_turn;
    auto outcome = state.slot.runner->send(message.text);
    if (!outcome) {
      refused(state, outcome.error());
      return;
    }
    // An awaited message is not logged or retired yet. The turn counts as awaited until
    // confirmed_front logs it.
    if (*outcome == SendOutcome::AwaitConfirmation) {
      state.queue.unconfirmed.push_back(std::move(message));
      state.queue.pending.pop_front();
      mark_turn_awaited(state);
      continue;
    }
    Event event = new_event(was_in_turn ? kEventInjected : kEventStart);
    event.text = message.text;
    event = set_extra_text(std::move(event), kExtraMessageId, message.id);
    if (was_in_turn) {
      event = set_extra_text(std::move(event), kExtraLanded,
                             *outcome == SendOutcome::SameTurn ? kLandedSameTurn : kLandedNextTurn);
    } else {
      // This proposes the next turn number; record_handover keeps whichever is larger, this or the
      // logged event's turn.
      event.turn = state.turns.turn + 1;
    }
    // If logging fails, the loop stops with the message still pending, and it is popped only
    // afterwards.
    if (!record_handover(state, std::move(event), message.id)) return;
    // The provider will run one more turn after the current one; settle_turn uses this up instead
    // of delivering.
    if (*outcome == SendOutcome::NextTurn && was_in_turn) owe_turn(state);
    state.queue.pending.pop_front();
    mark_turn_logged(state);
  }
}

bool end_turn(SessionState& state, std::string_view provider, const Json& extra) {
  // This is computed before the steps below clear the flags. A turn that only awaited
  // confirmations logs no "end".
  bool started = state.turns.in_turn && state.turns.turn_logged;
  close_runner(state);
  requeue_unconfirmed(state);
  abandon_turn(state);
  if (started) {
    Event end = new_event(kEventEnd);
    end.provider = std::string(provider);
    if (extra.is_object()) end.extra = extra;
    if (!append_event(state, std::move(end))) return false;
  }
  // The record names a provider only while its runner is live.
  publish_status(state);
  set_waiting(state);
  return true;
}

void settle_turn(SessionState& state) {
  // An owed turn keeps the session in a turn: no watermark is stored and nothing is delivered
  // until its own end.
  if (take_owed_turn(state)) {
    mark_turn_logged(state);
    return;
  }
  if (state.slot.runner) {
    // `watermark_override`, when set, replaces the last logged sequence number.
    int64_t position = state.slot.watermark_override.value_or(last_logged_seq(state));
    if (!store_watermark(state, state.slot.runner->name(), position)) return;
  }
  if (!state.queue.unconfirmed.empty()) {
    mark_turn_awaited(state);
    return;
  }
  if (settings_changed(state)) {
    // Busy is set before the restart, so the status stays busy while the provider starts.
    set_busy(state);
    if (!start_provider(state, "settings changed")) return;
  }
  deliver_next(state);
  // Waiting is set only when nothing runs, nothing is queued and the session has not failed.
  if (!state.turns.in_turn && state.queue.pending.empty() && state.queue.unconfirmed.empty() &&
      !state.failed) {
    set_waiting(state);
  }
}

bool record_handover(SessionState& state, Event event, const std::string& message_id) {
  auto logged = append_event(state, std::move(event));
  if (!logged) return false;
  // std::max keeps the counter from going backwards when the logged event carries a lower turn.
  state.turns.turn = std::max(state.turns.turn, logged->turn);
  bind_epoch_to_turn(state);
  // The message leaves the metadata only after its event is logged. If retiring fails, the event
  // stays logged and the result is false.
  return retire_pending_message(state, message_id);
}

}  // namespace parley
