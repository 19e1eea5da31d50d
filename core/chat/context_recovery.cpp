/*
 * Runs a session's context recovery as a stage machine. begin_compaction records Compacting and
 * asks the runner to compact. hand_off builds a prompt from the transcript since the last
 * boundary. begin_turn queues a recovery prompt and delivers it. advance_recovery picks the next
 * stage when a recovery turn ends, and fail_recovery abandons the recovery. Every step first
 * writes the new record with persist_context_recovery and stops at once if that write fails, so
 * nothing is delivered or settled before its record is stored. The steps share state.recovering
 * (stage, message id, retry text, history_start, compaction deadline), state.queue.pending and the
 * installed runner.
 */
#include "core/chat/context_recovery.h"

#include "core/chat/event_intake.h"
#include "core/chat/message_queue.h"
#include "core/chat/provider_start.h"
#include "core/chat/runner_factory.h"
#include "core/chat/session_status.h"
#include "core/chat/session_store.h"
#include "core/providers/transcript.h"

namespace parley {
namespace {

// The reason logged when a recovery turn ends interrupted, or with a failed or interrupted status,
// instead of with a provider error.
constexpr std::string_view kDidNotComplete = "recovery turn did not complete";

std::string installed_provider(const SessionState& state) {
  // Gives an empty name when no runner is installed.
  return state.slot.runner ? state.slot.runner->name() : "";
}

bool runner_up(const SessionState& state) {
  return state.slot.runner && state.slot.runner->up();
}

// The recovery is over: the record goes, and the turn settles as any other.
void finish(SessionState& state) {
  // The record is cleared first. If the runner is still up the turn settles directly; otherwise
  // the provider is restarted and the turn settles only if that start succeeds.
  if (!persist_context_recovery(state, std::nullopt, std::nullopt, std::nullopt)) return;
  if (runner_up(state)) {
    settle_turn(state);
  } else if (start_provider(state, "resuming recovered session")) {
    settle_turn(state);
  }
}

// The next queued message becomes the recovery turn of stage `stage`.
bool persist_next_message(SessionState& state, RecoveryStage stage, std::string retry) {
  // The precondition is that queue.pending is not empty; both callers check it first. The message
  // stays queued, and the record only names its id so that resume_or_deliver sends it as the
  // recovery turn.
  Recovery next{stage, state.queue.pending.front().id, std::move(retry)};
  return persist_context_recovery(state, std::move(next), std::nullopt, std::nullopt);
}

enum class Ended { Completed, Failed, Interrupted, StatusFailed, StatusInterrupted };

// Checks in priority order: a provider failure first, then the interrupted flag, then the status
// text. For example, an end carrying both the interrupted flag and a failed status classifies as
// Interrupted.
Ended classify_end(const std::optional<ProviderErrorKind>& failure, const Event& end) {
  if (failure) return Ended::Failed;
  if (extra_flag(end.extra, kExtraInterrupted)) return Ended::Interrupted;
  std::optional<std::string> status = json_text_member(end.extra, kExtraStatus);
  if (status == kEndStatusFailed) return Ended::StatusFailed;
  if (status == kEndStatusInterrupted) return Ended::StatusInterrupted;
  return Ended::Completed;
}

}  // namespace

namespace {

// The turn content logged since the last hand-off.
std::vector<Event> turn_history(const SessionState& state) {
  // history_start is the first seq after the last hand-off, so the history covers only what the
  // current native session has seen.
  int64_t from = state.recovering.history_start;
  return history_since(logged_events_since(state, from), from);
}

}  // namespace

void begin_compaction(SessionState& state, bool with_turn_texts) {
  std::string retry;
  // Joins the texts of the current turn's start and injected events with blank lines. For example,
  // "one" followed by an injected "more" gives "one\n\nmore". Without turn texts the retry stays
  // empty, so a completed compaction moves on to the queue or settles.
  if (with_turn_texts) {
    for (const Event& e : turn_history(state)) {
      if (e.turn != state.turns.turn || (e.type != kEventStart && e.type != kEventInjected))
        continue;
      if (!retry.empty()) retry += "\n\n";
      retry += e.text;
    }
  }
  // The message id is empty because compaction queues no message of its own.
  Recovery compacting{RecoveryStage::Compacting, "", std::move(retry)};
  if (!persist_context_recovery(state, std::move(compacting), std::nullopt, std::nullopt)) return;
  clear_turn_failure(state);
  if (state.slot.runner) {
    auto started = state.slot.runner->compact();
    // The deadline is set only when compact() succeeds and reports true. No runner, an error or
    // false all lead to an immediate hand-off.
    if (started && *started) {
      state.recovering.compaction_deadline =
          std::chrono::steady_clock::now() + state.knobs.compaction_time_limit;
      mark_turn_awaited(state);
      append_event(state, config_event(kConfigContextCompaction));
      return;
    }
  }
  hand_off(state);
}

void hand_off(SessionState& state) {
  std::vector<Event> spoken;
  // Only the user's prompts, injected messages and the provider's text go into the transcript; all
  // other event types are dropped.
  for (Event& e : turn_history(state)) {
    if (e.type == kEventStart || e.type == kEventInjected || e.type == kEventText) {
      spoken.push_back(std::move(e));
    }
  }
  std::string transcript = render_transcript_block(spoken, state.recovery_texts.transcript_header);
  // When nothing was said since the boundary, the transcript is empty and the prompt is the limit
  // message alone, with no leading blank lines.
  std::string prompt = transcript.empty()
                           ? state.recovery_texts.limit_message
                           : transcript + "\n\n" + state.recovery_texts.limit_message;
  begin_turn(state, RecoveryStage::Handoff, std::move(prompt), true);
}

void begin_turn(SessionState& state, RecoveryStage stage, std::string prompt, bool fresh) {
  if (fresh) {
    // A fresh turn first ends the current turn with the context-limit flag, then closes the parked
    // runners before the new prompt is queued. If ending the turn fails, nothing is recorded or
    // queued.
    if (!end_turn(state, installed_provider(state), Json{{kExtraContextLimit, true}})) return;
    close_parked_runners(state);
  }
  PendingMessage message{new_message_id(), prompt};
  // The prompt is kept as retry text only for Retrying, so that a restart can replay it; every
  // other stage stores an empty retry.
  Recovery next{stage, message.id, stage == RecoveryStage::Retrying ? std::move(prompt) : ""};
  std::optional<int64_t> start;
  // For a fresh turn, history_start moves to one past the last logged seq, so the next transcript
  // starts after this hand-off.
  if (fresh) start = last_logged_seq(state) + 1;
  if (!persist_context_recovery(state, std::move(next), start, std::move(message))) return;
  clear_turn_failure(state);
  set_busy(state);
  resume_or_deliver(state);
}

void advance_recovery(SessionState& state, const Event& end) {
  // take_turn_failure consumes the failure, so it is read exactly once here. Stage and retry are
  // copied out before any call below can replace the record.
  close_turn(state);
  std::optional<ProviderErrorKind> failure = take_turn_failure(state);
  Ended ended = classify_end(failure, end);
  const RecoveryStage stage = state.recovering.recovery->stage;
  std::string retry = state.recovering.recovery->retry;

  // From Compacting, any end other than Completed hands off. A completed compaction replays the
  // retry text in the same native session (fresh is false), or else makes the next queued message
  // a Retrying turn, or else clears the record and settles.
  if (stage == RecoveryStage::Compacting) {
    if (ended != Ended::Completed) return hand_off(state);
    if (!retry.empty()) return begin_turn(state, RecoveryStage::Retrying, std::move(retry), false);
    if (!state.queue.pending.empty()) {
      if (!persist_next_message(state, RecoveryStage::Retrying, "")) return;
      return resume_or_deliver(state);
    }
    if (!persist_context_recovery(state, std::nullopt, std::nullopt, std::nullopt)) return;
    return settle_turn(state);
  }

  if (ended == Ended::Failed) {
    // Only a context limit during Retrying hands off again. Any other failure, or a context limit
    // in any other stage, gives up with the failure's kind name as the reason.
    if (stage == RecoveryStage::Retrying && *failure == ProviderErrorKind::ContextLimit) {
      return hand_off(state);
    }
    return fail_recovery(state, std::string(error_kind_name(*failure)));
  }
  if (ended != Ended::Completed) return fail_recovery(state, std::string(kDidNotComplete));

  // Handoff is followed by a second fresh native session that carries the new-session message.
  // Continuing and Resuming take one queued message per turn, carrying the retry text along, and
  // finish when the queue is empty. The Compacting case was fully handled above, so its branch
  // here does nothing.
  switch (stage) {
    case RecoveryStage::Retrying:
      return finish(state);
    case RecoveryStage::Handoff:
      return begin_turn(state, RecoveryStage::Continuing, state.recovery_texts.new_session_message,
                        true);
    case RecoveryStage::Continuing:
    case RecoveryStage::Resuming:
      if (state.queue.pending.empty()) return finish(state);
      if (!persist_next_message(state, RecoveryStage::Resuming, std::move(retry))) return;
      return resume_or_deliver(state);
    case RecoveryStage::Compacting:
      break;
  }
}

void fail_recovery(SessionState& state, const std::string& reason) {
  std::string provider = installed_provider(state);
  // The order matters: the turn ends flagged context_recovery_failed, the record is removed, and
  // only then is the context_limit error, tagged recovery_failed and the provider's name, logged
  // and the status published. If either of the first two steps fails, nothing after it is done.
  if (!end_turn(state, provider, Json{{kExtraContextRecoveryFailed, true}})) return;
  if (!persist_context_recovery(state, std::nullopt, std::nullopt, std::nullopt)) return;
  Event gave_up = error_event(ProviderErrorKind::ContextLimit, reason);
  gave_up.provider = provider;
  gave_up = event_with_extra(std::move(gave_up), kExtraRecoveryFailed, true);
  append_event(state, std::move(gave_up));
  publish_status(state);
}

}  // namespace parley
