#include "core/chat/event_intake.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/chat/context_recovery.h"
#include "core/chat/failover.h"
#include "core/chat/message_queue.h"
#include "core/chat/runner_factory.h"
#include "core/chat/session_status.h"
#include "core/chat/session_store.h"
#include "core/providers/error_classifier.h"

namespace parley {
namespace {

// Late: from another runner epoch than the current one, from another provider than the
// running one, or from another generation of the shared process the runner is attached to.
bool is_late(const SessionState& state, const Event& event, std::optional<uint64_t> epoch,
             std::optional<uint64_t> generation) {
  if (epoch && (!state.slot.turn_epoch || *state.slot.turn_epoch != *epoch)) return true;
  if (!state.slot.runner) return false;
  if (!event.provider.empty() && event.provider != state.slot.runner->name()) return true;
  if (generation) {
    auto attached = state.slot.runner->attached();
    return attached && *attached != *generation;
  }
  return false;
}

std::string notice_key(const Event& event) {
  return event.text + '\x01' + event.provider + '\x01' + dump_json(event.extra);
}

// A confirmation of the front unconfirmed message: logged as the "start" or "injected" it
// confirms, and the message retired. Anything that does not match is dropped.
void confirm(SessionState& state, Event event, std::optional<ConfirmedAs> confirmed_as, bool late) {
  if (late || !confirmed_as) return;
  if (state.queue.unconfirmed.empty() || event.text != state.queue.unconfirmed.front().text) return;
  const PendingMessage front = state.queue.unconfirmed.front();
  event.type = *confirmed_as == ConfirmedAs::Injected ? kEventInjected : kEventStart;
  event = set_extra_text(std::move(event), kExtraMessageId, front.id);
  if (*confirmed_as == ConfirmedAs::Injected) {
    event = set_extra_text(std::move(event), kExtraLanded, kLandedSameTurn);
  } else {
    event.turn = state.turns.turn + 1;
  }
  if (!record_handover(state, std::move(event), front.id)) return;
  confirmed_front(state);
}

void turn_ended(SessionState& state, const Event& end) {
  close_turn(state);
  if (state.recovering.recovery) {
    advance_recovery(state, end);
    return;
  }
  std::optional<ProviderErrorKind> failure = take_turn_failure(state);
  if (!failure) {
    settle_turn(state);
  } else if (*failure == ProviderErrorKind::ContextLimit) {
    begin_compaction(state, true);
  } else if (state.autoremove) {
    provider_failed(state, end.provider, *failure);
  } else {
    settle_turn(state);
  }
}

// During a recovery an auth or crash failure ends the recovery turn's hope: a compaction
// hands off, any other stage gives up.
void recovery_failure(SessionState& state, const Event& error, ProviderErrorKind kind) {
  note_turn_failure(state, kind);
  if (state.recovering.recovery->stage == RecoveryStage::Compacting) {
    hand_off(state);
  } else {
    fail_recovery(state, error.error);
  }
}

void error_reported(SessionState& state, const Event& error) {
  // The provider retries on its own.
  if (extra_flag(error.extra, kExtraWillRetry)) return;
  std::optional<ProviderErrorKind> kind = provider_error_kind(error.kind);
  if (!kind) return;
  switch (*kind) {
    case ProviderErrorKind::Auth:
    case ProviderErrorKind::Crash:
      if (state.recovering.recovery) {
        recovery_failure(state, error, *kind);
      } else if (*kind == ProviderErrorKind::Auth) {
        autoremove_provider(state, error.provider);
      } else {
        provider_failed(state, error.provider, ProviderErrorKind::Crash);
      }
      break;
    case ProviderErrorKind::Limit:
    case ProviderErrorKind::Unavailable:
      if (state.recovering.recovery || state.turns.in_turn) note_turn_failure(state, *kind);
      break;
    case ProviderErrorKind::ContextLimit:
      note_turn_failure(state, *kind);
      break;
  }
}

}  // namespace

bool is_answer_content(std::string_view type) {
  return type == kEventText || type == kEventThinking || type == kEventToolCall ||
         type == kEventToolResult;
}

bool is_turn_content(std::string_view type) {
  return type == kEventStart || type == kEventInjected || is_answer_content(type);
}

bool extra_flag(const Json& extra, std::string_view key) {
  if (!extra.is_object()) return false;
  auto it = extra.find(key);
  return it != extra.end() && it->is_boolean() && it->get<bool>();
}

namespace {

// An event past its lateness test, on its way to the log, with what a confirmation confirms.
struct Taken {
  Event event;
  bool late = false;
  std::optional<ConfirmedAs> confirmed_as;
};

// The steps before an event is logged: context-limit reclassification, the turn of its runner,
// lateness, repeated notices. None when the event is dropped.
std::optional<Taken> take_in(SessionState& state, SessionCommand::ProviderEvent provided) {
  Event& event = provided.event;
  if (!event.extra.is_object()) event.extra = Json::object();

  if (event.type == kEventError) {
    std::string described = event.error + " " + dump_json(event.extra);
    if (classify_provider_error(described) == ProviderErrorKind::ContextLimit) {
      event.kind = error_kind_name(ProviderErrorKind::ContextLimit);
    }
  }

  const std::optional<uint64_t> epoch = provided.epoch;
  if (epoch && event.turn < 0) {
    if (auto it = state.slot.epoch_turns.find(*epoch); it != state.slot.epoch_turns.end()) {
      event.turn = it->second;
    }
  }
  bool late = is_late(state, event, epoch, provided.generation);
  if (late) event.extra[kExtraLate] = true;

  if (event.type == kEventConfig &&
      (event.text == kConfigApproximated || event.text == kConfigUnsupported)) {
    if (!state.seen_notices.insert(notice_key(event)).second) return std::nullopt;
  }
  return Taken{std::move(event), late, provided.confirmed_as};
}

// Whether logging the event is all its intake does, besides memory and the status record:
// what may wait for a shared commit.
bool only_logged(const SessionState& state, const Taken& taken) {
  const std::string& type = taken.event.type;
  if (type == kEventSendConfirmed) return false;
  if (taken.late) return true;
  if (type == kEventEnd) return false;
  return state.stopping || type != kEventError;
}

// What a logged event does to the session.
void react(SessionState& state, const Event& logged, bool late) {
  if (late) {
    // The provider's watermark must stay below late content, so that the next seeding
    // carries it.
    if (is_turn_content(logged.type) && state.slot.runner) {
      hold_watermark_below(state, logged.seq);
    }
    return;
  }

  if (state.stopping) {
    if (logged.type == kEventEnd) abandon_turn(state);
    return;
  }

  const std::string& type = logged.type;
  if (type == kEventEnd) {
    turn_ended(state, logged);
  } else if (is_answer_content(type)) {
    // The provider is producing again after an earlier error.
    clear_turn_failure(state);
    set_busy(state);
  } else if (type == kEventError) {
    error_reported(state, logged);
  }
}

// Commits what is staged, then lets each committed event take effect, in order, as if it had
// been logged alone. False after a failure.
bool settle_staged(SessionState& state, std::vector<bool>& staged_late) {
  if (staged_late.empty()) return true;
  auto committed = commit_events(state);
  if (!committed) return false;
  for (size_t i = 0; i < committed->size(); ++i) {
    const Event& logged = publish_logged(state, std::move((*committed)[i]));
    react(state, logged, staged_late[i]);
    stamp_outbox(state);
  }
  staged_late.clear();
  return !state.failed;
}

// Whether a standard-error line of `turn` is logged: the first kStderrErrorsPerTurn of a turn
// are; the rest are counted. The tally of an earlier turn has been summed up before.
bool stderr_line_logged(SessionState& state, const Event& line, int64_t turn) {
  StderrTally& tally = state.stderr_tally;
  if (turn != tally.turn) tally = StderrTally{.turn = turn};  // the last turn is summed up
  if (tally.logged < kStderrErrorsPerTurn) {
    ++tally.logged;
    return true;
  }
  if (tally.unlogged++ == 0) {
    tally.provider = line.provider;
    tally.model = line.model;
  }
  return false;
}

}  // namespace

bool sum_up_stderr(SessionState& state) {
  // Lines of the same turn that come after the sum (standard error is not ordered with the
  // turn's end) are counted for the next one.
  StderrTally tally = state.stderr_tally;
  state.stderr_tally.unlogged = 0;
  if (tally.unlogged == 0) return true;
  Event sum = error_event(
      kErrorKindStderr,
      fmt::format("{} more error line(s) on {}'s standard error in this turn were not logged",
                  tally.unlogged, tally.provider.empty() ? "the agent" : tally.provider));
  sum.provider = tally.provider;
  sum.model = tally.model;
  sum.turn = tally.turn;
  sum.extra = Json{{kExtraUnlogged, tally.unlogged}};
  return append_event(state, std::move(sum)).has_value();
}

void intake_provider_event(SessionState& state, SessionCommand::ProviderEvent event) {
  std::vector<SessionCommand::ProviderEvent> one;
  one.push_back(std::move(event));
  intake_provider_events(state, std::move(one));
}

void intake_provider_events(SessionState& state,
                            std::vector<SessionCommand::ProviderEvent> events) {
  std::vector<bool> staged_late;  // one per staged event
  for (SessionCommand::ProviderEvent& event : events) {
    if (state.failed) return;
    std::optional<Taken> taken = take_in(state, std::move(event));
    if (!taken) continue;
    const Event& e = taken->event;
    bool stderr_line = e.type == kEventError && e.kind == kErrorKindStderr;
    int64_t turn = e.turn >= 0 ? e.turn : state.turns.turn;
    // What a turn did not log of the agent's standard error is summed up before its end, or
    // before the first line of a later turn.
    if (state.stderr_tally.unlogged > 0 && ((e.type == kEventEnd && !taken->late) ||
                                            (stderr_line && turn != state.stderr_tally.turn))) {
      if (!settle_staged(state, staged_late) || !sum_up_stderr(state)) return;
    }
    if (stderr_line && !stderr_line_logged(state, e, turn)) continue;
    if (only_logged(state, *taken)) {
      stage_event(state, std::move(taken->event));
      staged_late.push_back(taken->late);
      continue;
    }
    if (!settle_staged(state, staged_late)) return;
    if (taken->event.type == kEventSendConfirmed) {
      confirm(state, std::move(taken->event), taken->confirmed_as, taken->late);
    } else if (auto logged = append_event(state, std::move(taken->event))) {
      react(state, *logged, taken->late);
    }
    stamp_outbox(state);
  }
  settle_staged(state, staged_late);
}

}  // namespace parley
