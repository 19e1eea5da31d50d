/*
 * Helpers the session thread uses on its SessionState: the queued-message count, closing parked
 * runners, putting unconfirmed messages back in front of the pending ones, and two ways to end the
 * session after a failure that share one shutdown.
 */
#include "core/chat/session_state.h"

#include <fmt/format.h>

namespace parley {

uint64_t queued_count(const SessionState& state) {
  return state.pending.size() + state.unconfirmed.size();
}

void close_parked_runners(SessionState& state) {
  for (auto& [name, parked] : state.parked_runners) {
    if (parked.runner) parked.runner->close();
  }
  state.parked_runners.clear();
}

// Moves from the back of unconfirmed to the front of pending, which keeps the order. For example,
// unconfirmed [m1, m2] and pending [m3] become pending [m1, m2, m3].
void requeue_unconfirmed(SessionState& state) {
  while (!state.unconfirmed.empty()) {
    state.pending.push_front(std::move(state.unconfirmed.back()));
    state.unconfirmed.pop_back();
  }
}

namespace {

// The shutdown both endings share; `message` is the error event's text.
void stop_after_failure(SessionState& state, std::string message) {
  // Repeat calls do nothing, so the first failure's message is the one logged.
  if (state.failed) return;
  state.stopping = true;
  state.failed = true;
  // Read before running_launch is reset, so the error event can still name the provider and model
  // that were running.
  std::string provider = state.running_launch ? state.running_launch->provider : "";
  std::string model = state.running_launch ? state.running_launch->model : "";
  if (auto runner = std::move(state.runner)) {
    // A turn in progress is interrupted before the runner is closed.
    if (state.in_turn) runner->interrupt();
    runner->close();
  }
  close_parked_runners(state);
  state.running_launch.reset();
  state.turn_epoch.reset();
  state.turn_logged = false;
  state.in_turn = false;
  state.pending.clear();
  state.unconfirmed.clear();
  state.owed_turns = 0;

  Event failure = error_event(kErrorKindParley, std::move(message));
  failure.provider = std::move(provider);
  failure.model = std::move(model);
  failure.session = state.id;
  failure.turn = state.turn;
  state.outbox.push_back(std::move(failure));

  // Clears what the record shows about a provider and the queue, matching the emptied slot and
  // queues.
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

}  // namespace parley
