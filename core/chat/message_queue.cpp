#include "core/chat/message_queue.h"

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

bool runner_up(const SessionState& state) {
  return state.runner && state.runner->up();
}

// A refused message: the context limit starts (or feeds) a recovery; anything else is
// reported. The message stays at the front of `pending`.
void refused(SessionState& state, const std::string& error) {
  std::string provider = state.runner ? state.runner->name() : "";
  if (classify_provider_error(error) == ProviderErrorKind::ContextLimit) {
    Event limit = error_event(ProviderErrorKind::ContextLimit, error);
    limit.provider = provider;
    if (!append_event(state, std::move(limit))) return;
    if (!state.recovery) {
      if (state.in_turn) {
        state.turn_failure = ProviderErrorKind::ContextLimit;
      } else {
        begin_compaction(state, false);
      }
    } else {
      state.turn_failure = ProviderErrorKind::ContextLimit;
      advance_recovery(state, new_event(kEventEnd));
    }
    return;
  }
  if (!state.recovery) {
    provider_crashed(state, fmt::format("{} would not take the message: {}", provider, error));
  } else {
    fail_recovery(state, error);
  }
}

}  // namespace

std::string new_message_id() {
  return random_uuid();
}

std::expected<void, std::string> accept_message(SessionState& state, std::string text) {
  PendingMessage message{new_message_id(), std::move(text)};
  if (auto saved = add_pending(state.meta, message); !saved) {
    persistence_failed(state, "saving an accepted user message", saved.error());
    return std::unexpected("saving an accepted user message: " + saved.error());
  }
  state.pending.push_back(std::move(message));
  set_busy(state);
  return {};
}

bool settings_changed(SessionState& state) {
  if (!state.running_launch) return false;
  auto pick = resolve_session_ask(state);
  if (!pick) return true;
  return launch_settings(state, *pick) != *state.running_launch;
}

void resume_or_deliver(SessionState& state) {
  if (!runner_up(state)) {
    if (!start_provider(state, "no provider is running")) return;
  } else if (!state.in_turn && settings_changed(state)) {
    // A running turn is never cut short for a settings change.
    if (!start_provider(state, "settings changed")) return;
  }
  deliver_next(state);
}

void deliver_next(SessionState& state) {
  if (!runner_up(state) || settings_changed(state)) {
    if (state.pending.empty()) return;
    // Only the settings changed: the restart happens between turns or on the next message.
    if (runner_up(state)) return;
    provider_crashed(
        state, fmt::format("nothing is running; {} message(s) still queued", state.pending.size()));
    return;
  }
  while (!state.pending.empty() && !state.failed) {
    PendingMessage message = state.pending.front();
    // During a recovery only its own message may go out, and nothing while compacting.
    if (state.recovery && (state.recovery->stage == RecoveryStage::Compacting ||
                           state.recovery->message_id != message.id)) {
      return;
    }
    if (!state.runner) return;
    bool was_in_turn = state.in_turn;
    auto outcome = state.runner->send(message.text);
    if (!outcome) {
      refused(state, outcome.error());
      return;
    }
    if (*outcome == SendOutcome::AwaitConfirmation) {
      state.unconfirmed.push_back(std::move(message));
      state.pending.pop_front();
      state.in_turn = true;
      set_busy(state);
      continue;
    }
    Event event = new_event(was_in_turn ? kEventInjected : kEventStart);
    event.text = message.text;
    event = set_extra_text(std::move(event), "message_id", message.id);
    if (was_in_turn) {
      event = set_extra_text(std::move(event), "landed",
                             *outcome == SendOutcome::SameTurn ? "same_turn" : "next_turn");
    } else {
      event.turn = state.turn + 1;
    }
    if (!record_handover(state, std::move(event), message.id)) return;
    if (*outcome == SendOutcome::NextTurn && was_in_turn) ++state.owed_turns;
    state.pending.pop_front();
    state.turn_logged = true;
    state.in_turn = true;
    set_busy(state);
  }
}

bool end_turn(SessionState& state, std::string_view provider, const Json& extra) {
  if (auto runner = std::move(state.runner)) {
    if (state.in_turn) runner->interrupt();
    runner->close();
  }
  state.turn_epoch.reset();
  requeue_unconfirmed(state);
  state.owed_turns = 0;
  if (state.in_turn && state.turn_logged) {
    state.in_turn = false;
    state.turn_logged = false;
    Event end = new_event(kEventEnd);
    end.provider = std::string(provider);
    if (extra.is_object()) end.extra = extra;
    if (!append_event(state, std::move(end))) return false;
  }
  state.in_turn = false;
  // The record names a provider only while its runner is live.
  publish_status(state);
  set_waiting(state);
  return true;
}

void settle_turn(SessionState& state) {
  if (state.owed_turns > 0) {
    --state.owed_turns;
    state.turn_logged = true;
    state.in_turn = true;
    set_busy(state);
    return;
  }
  if (state.runner) {
    int64_t position = state.watermark_override.value_or(last_logged_seq(state));
    if (auto saved = set_provider_synced(state.meta, state.runner->name(), position); !saved) {
      persistence_failed(state, "saving a provider watermark", saved.error());
      return;
    }
  }
  if (!state.unconfirmed.empty()) {
    state.in_turn = true;
    set_busy(state);
    return;
  }
  if (settings_changed(state)) {
    set_busy(state);
    if (!start_provider(state, "settings changed")) return;
  }
  deliver_next(state);
  if (!state.in_turn && state.pending.empty() && state.unconfirmed.empty() && !state.failed) {
    set_waiting(state);
  }
}

bool record_handover(SessionState& state, Event event, const std::string& message_id) {
  auto logged = append_event(state, std::move(event));
  if (!logged) return false;
  state.turn = std::max(state.turn, logged->turn);
  if (state.turn_epoch) state.epoch_turns[*state.turn_epoch] = state.turn;
  return retire_pending_message(state, message_id);
}

}  // namespace parley
