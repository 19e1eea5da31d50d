#include "core/chat/session_thread.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/chat/context_recovery.h"
#include "core/chat/event_intake.h"
#include "core/chat/message_queue.h"
#include "core/chat/provider_start.h"
#include "core/chat/runner_factory.h"
#include "core/chat/session_status.h"
#include "core/chat/session_store.h"
#include "core/session/session_meta.h"
#include "core/shared/overloaded.h"

namespace parley {
namespace {

void set_thread_name(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.c_str());
#else
  // Linux allows 15 bytes; a longer name is refused, so it is cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

// A command the thread has taken off its channel: a provider event no longer counts in the
// session's intake.
void took(SessionState& state, const SessionCommand& command) {
  if (const auto* event = std::get_if<SessionCommand::ProviderEvent>(&command.kind)) {
    if (state.intake) state.intake->remove(event->weight);
  }
}

std::vector<SessionCommand> drain_commands(SessionState& state) {
  std::vector<SessionCommand> commands = state.commands.drain();
  for (const SessionCommand& command : commands) took(state, command);
  return commands;
}

bool is_provider_event(const SessionCommand& command) {
  return std::holds_alternative<SessionCommand::ProviderEvent>(command.kind);
}

// The provider events queued right behind `first`, taken with it for one shared write and sync
// of the log: never more than a batch, and never past another kind of command.
std::vector<SessionCommand::ProviderEvent> provider_event_batch(
    SessionState& state, SessionCommand::ProviderEvent first) {
  std::vector<SessionCommand::ProviderEvent> events;
  size_t bytes = first.weight;
  events.push_back(std::move(first));
  while (events.size() < kIntakeBatchEvents && bytes < kIntakeBatchBytes) {
    auto next = state.commands.try_recv_if(is_provider_event);
    if (!next) break;
    took(state, *next);
    auto& taken = std::get<SessionCommand::ProviderEvent>(next->kind);
    bytes += taken.weight;
    events.push_back(std::move(taken));
  }
  return events;
}

void run_settings(SessionState& state, SessionCommand::Settings& command) {
  ReplyResult result;
  for (Setting& setting : command.settings) {
    result = apply_session_setting(state, std::move(setting));
    if (!result) break;
  }
  command.settings.clear();
  hand_over_outbox(state);
  answer(command.reply, std::move(result));
}

// What the commands still waiting are answered once a failure ended the session: the
// failure's own words.
std::string failure_text(const SessionState& state) {
  std::string failure = state.status ? state.status->failure() : std::string();
  return failure.empty() ? std::string(kProgramFault) : failure;
}

void run_open(SessionState& state, Reply* reply) {
  startup_scan(state);
  hand_over_outbox(state);
  if (!reply) return;
  if (state.failed) {
    answer(*reply, std::unexpected(failure_text(state)));
  } else {
    answer(*reply, {});
  }
}

void run_send(SessionState& state, SessionCommand::Send& command) {
  auto accepted = accept_message(state, std::move(command.text));
  hand_over_outbox(state);
  bool ok = accepted.has_value();
  answer(command.reply, std::move(accepted));
  if (ok && !state.failed) {
    // Start or restart the provider when needed, then deliver.
    resume_or_deliver(state);
    hand_over_outbox(state);
  }
}

// Answers a command that reached a stopping session with what it will not get. Provider
// events are the caller's to take in; the other commands are dropped.
void refuse_while_stopping(SessionCommand& command) {
  std::visit(Overloaded{
                 [](SessionCommand::Open& c) {
                   answer(c.reply, std::unexpected("session stopped before provider launch"));
                 },
                 [](SessionCommand::Send& c) {
                   answer(c.reply, std::unexpected("session stopped before accepting the message"));
                 },
                 [](SessionCommand::Settings& c) {
                   answer(c.reply, std::unexpected("session stopped before saving settings"));
                 },
                 [](auto&) {},
             },
             command.kind);
}

// What a stopping session keeps of the runner it had installed.
struct ClosedRunner {
  std::string name;
  std::string native;  // asked before it closed
};

// Closes the session's runners, the installed one first (interrupted when a turn runs) and then
// the parked ones, on a thread of their own, while this thread goes on taking what they still
// send, a batch at a time, each batch handed over as after a command. The output readers of an
// agent read nothing while the intake is full: were nobody taking events during the close, an
// agent blocked on its full output could not see its input close, would never leave by itself
// and would have its last words cut off at the end of every grace. After a failed write what
// arrives is only counted out of the intake.
std::optional<ClosedRunner> close_runners_taking_events(SessionState& state) {
  std::unique_ptr<ProviderRunner> runner = std::move(state.slot.runner);
  std::vector<std::unique_ptr<ProviderRunner>> parked;
  for (auto& [name, entry] : state.slot.parked_runners) {
    if (entry.runner) parked.push_back(std::move(entry.runner));
  }
  state.slot.parked_runners.clear();
  if (!runner && parked.empty()) return std::nullopt;

  const bool interrupt = state.turns.in_turn;
  std::optional<ClosedRunner> closed;
  std::exception_ptr fault;
  auto close_all = [&, wake = state.command_sender] {
    try {
      if (runner) {
        if (interrupt) runner->interrupt();
        closed = ClosedRunner{runner->name(), runner->native_id()};
        runner->close();
        runner.reset();
      }
      for (auto& r : parked) {
        r->close();
        r.reset();
      }
    } catch (...) {
      fault = std::current_exception();
    }
    wake.send(SessionCommand{SessionCommand::RunnersClosed{}});
  };
  std::thread closer;
  try {
    closer = std::thread(close_all);
  } catch (...) {
    close_all();  // no thread to spare: the close waits here, and what it left is taken after
  }

  // The closing thread uses the runners on this stack until it says it is done: whatever
  // fails here, the loop goes on until then, and only then is the failure passed on (ending
  // this session alone). Once something has failed, what the runners send is only counted out
  // of the intake, so that none of them waits on a full one.
  std::exception_ptr taking_fault;
  for (;;) {
    // The state holds a sender of its own, so the channel never reads as closed.
    std::optional<SessionCommand> command = state.commands.recv();
    if (!command) break;
    took(state, *command);
    if (std::holds_alternative<SessionCommand::RunnersClosed>(command->kind)) break;
    if (taking_fault) continue;
    try {
      if (auto* event = std::get_if<SessionCommand::ProviderEvent>(&command->kind)) {
        auto batch = provider_event_batch(state, std::move(*event));
        if (!state.failed) intake_provider_events(state, std::move(batch));
        hand_over_outbox(state);
      } else if (!state.failed) {
        refuse_while_stopping(*command);
      }
    } catch (...) {
      taking_fault = std::current_exception();
    }
  }
  if (closer.joinable()) closer.join();
  if (taking_fault) std::rethrow_exception(taking_fault);
  if (fault) std::rethrow_exception(fault);
  return closed;
}

// The stop sequence. Commands that arrive after the queue was drained are released
// unanswered with the channel when the state goes.
void stop_sequence(SessionState& state) {
  state.stopping = true;
  std::optional<ClosedRunner> closed = close_runners_taking_events(state);
  if (state.failed) return;
  if (closed && !closed->native.empty() && !store_native_id(state, closed->name, closed->native)) {
    return;
  }

  // Provider events still queued are taken in, consecutive ones together a batch at a time,
  // each batch handed over as after a command.
  std::vector<SessionCommand::ProviderEvent> events;
  auto take_events = [&] {
    if (!events.empty() && !state.failed) intake_provider_events(state, std::move(events));
    events.clear();
    hand_over_outbox(state);
  };
  for (SessionCommand& command : drain_commands(state)) {
    if (auto* event = std::get_if<SessionCommand::ProviderEvent>(&command.kind)) {
      events.push_back(std::move(*event));
      if (events.size() >= kIntakeBatchEvents) take_events();
      continue;
    }
    take_events();
    // The remaining drained commands are released unanswered once a failure stops the stop.
    if (state.failed) return;
    refuse_while_stopping(command);
  }
  take_events();
  if (state.failed) return;

  state.slot.turn_epoch.reset();
  if (!sum_up_stderr(state)) return;
  if (state.turns.in_turn && state.turns.turn_logged) {
    Event end = new_event(kEventEnd);
    if (state.slot.running_launch) {
      end.provider = state.slot.running_launch->provider;
      end.model = state.slot.running_launch->model;
    }
    end = event_with_extra(std::move(end), kExtraInterrupted, true);
    end = event_with_extra(std::move(end), kExtraStopped, true);
    if (!append_event(state, std::move(end))) return;
  }
  abandon_turn(state);
  // Still in the metadata's pending list: the next load delivers them again.
  requeue_unconfirmed(state);
  if (!append_event(state, config_event(kConfigStop))) return;
  set_status_word(state, kStatusStopped);
}

// Runs one command; true when the session ends with it.
bool run_command(SessionState& state, SessionCommand& command) {
  return std::visit(Overloaded{
                        [&](SessionCommand::Startup&) {
                          run_open(state, nullptr);
                          return false;
                        },
                        [&](SessionCommand::Open& c) {
                          run_open(state, &c.reply);
                          return false;
                        },
                        [&](SessionCommand::Send& c) {
                          run_send(state, c);
                          return false;
                        },
                        [&](SessionCommand::ProviderEvent& c) {
                          intake_provider_events(state, provider_event_batch(state, std::move(c)));
                          return false;
                        },
                        [&](SessionCommand::Settings& c) {
                          run_settings(state, c);
                          return false;
                        },
                        [&](SessionCommand::Stop&) {
                          stop_sequence(state);
                          return true;
                        },
                        [](SessionCommand::RunnersClosed&) { return false; },
                    },
                    command.kind);
}

// Runs `step`, turning an exception (a fault of this program, not of a file) into the end of
// the session: nothing is written after it and every waiting caller is answered.
template <class F>
void guarded(SessionState& state, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    program_fault(state, e.what());
  } catch (...) {
    program_fault(state, "unknown exception");
  }
}

bool compacting(const SessionState& state) {
  return state.recovering.recovery && state.recovering.recovery->stage == RecoveryStage::Compacting;
}

void command_loop(SessionState& state) {
  for (;;) {
    std::optional<SessionCommand> command;
    if (compacting(state)) {
      // An unset deadline (after a restart) has passed already.
      auto now = std::chrono::steady_clock::now();
      RecvStatus status = RecvStatus::timeout;
      if (state.recovering.compaction_deadline && *state.recovering.compaction_deadline > now) {
        command = state.commands.recv_until(*state.recovering.compaction_deadline, &status);
      }
      if (!command && status == RecvStatus::timeout) {
        guarded(state, [&] { hand_off(state); });
        hand_over_outbox(state);
        if (state.failed) break;
        continue;
      }
    } else {
      command = state.commands.recv();
    }
    // The state holds a sender of its own, so the channel never reads as closed.
    if (!command) return;
    took(state, *command);
    bool ended = false;
    guarded(state, [&] { ended = run_command(state, *command); });
    command.reset();
    hand_over_outbox(state);
    if (ended) return;
    if (state.failed) break;
  }
  answer_leftover_commands(state, failure_text(state));
  hand_over_outbox(state);
}

void run_session_body(SessionState& state) {
  if (state.load_error) {
    std::string error = std::move(*state.load_error);
    state.load_error.reset();
    persistence_failed(state, "opening durable session state", error);
    hand_over_outbox(state);
    answer_leftover_commands(state, "session persistence failed: " + error);
    return;
  }
  set_waiting(state);
  state.command_sender.send(SessionCommand{SessionCommand::Startup{}});
  command_loop(state);
}

}  // namespace

void hand_over_outbox(SessionState& state) {
  if (state.outbox.empty()) return;
  stamp_outbox(state);
  std::vector<LoggedEvent> events(std::make_move_iterator(state.outbox.begin()),
                                  std::make_move_iterator(state.outbox.end()));
  state.outbox.clear();
  try {
    state.subscriber(std::move(events));
  } catch (...) {
    // The subscriber only queues frames; a failure there is the listeners' loss alone.
  }
}

void answer_leftover_commands(SessionState& state, std::string_view text) {
  for (SessionCommand& command : drain_commands(state)) {
    std::visit(
        Overloaded{
            [&](SessionCommand::Open& c) { answer(c.reply, std::unexpected(std::string(text))); },
            [&](SessionCommand::Send& c) { answer(c.reply, std::unexpected(std::string(text))); },
            [&](SessionCommand::Settings& c) {
              answer(c.reply, std::unexpected(std::string(text)));
            },
            [](auto&) {},
        },
        command.kind);
  }
}

void startup_scan(SessionState& state) {
  if (state.started) return;
  state.started = true;
  if (!state.recovering.recovery) {
    if (!state.slot.runner || !state.slot.runner->up() || settings_changed(state)) {
      if (!start_provider(state, "starting up")) return;
    }
    if (state.failed) return;
    deliver_next(state);
    return;
  }
  // The daemon stopped while a context recovery was under way.
  const std::string message_id = state.recovering.recovery->message_id;
  if (state.recovering.recovery->stage == RecoveryStage::Compacting) {
    hand_off(state);
    return;
  }
  auto deliver_recovery_message = [&] {
    if (start_provider(state, "resuming context recovery")) deliver_next(state);
  };
  for (const PendingMessage& m : state.queue.pending) {
    if (m.id == message_id) return deliver_recovery_message();
  }
  const std::vector<Event> events = logged_events_since(state, state.recovering.history_start);
  size_t first = 0;
  size_t start = events.size();
  for (size_t i = first; i < events.size(); ++i) {
    if (json_text_member(events[i].extra, kExtraMessageId) == message_id) {
      start = i;
      break;
    }
  }
  if (start == events.size()) return deliver_recovery_message();
  const Event& s = events[start];
  size_t end = events.size();
  for (size_t i = start + 1; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.turn == s.turn && e.type == kEventEnd && !extra_flag(e.extra, kExtraLate)) {
      end = i;
      break;
    }
  }
  if (end == events.size() || extra_flag(events[end].extra, kExtraInterrupted)) {
    hand_off(state);
    return;
  }
  // The turn's last failure counts unless the provider produced again after it.
  clear_turn_failure(state);
  for (size_t i = start + 1; i < end; ++i) {
    const Event& e = events[i];
    if (e.turn != s.turn || extra_flag(e.extra, kExtraLate)) continue;
    if (is_answer_content(e.type)) {
      clear_turn_failure(state);
    } else if (e.type == kEventError && !extra_flag(e.extra, kExtraWillRetry)) {
      if (auto kind = provider_error_kind(e.kind)) note_turn_failure(state, *kind);
    }
  }
  Event ended = events[end];
  advance_recovery(state, ended);
}

void run_session(SessionState state) {
  // Once the thread has ended nobody takes the session's events: no reader waits for room.
  struct CloseIntake {
    std::shared_ptr<IntakeGauge> intake;
    ~CloseIntake() {
      if (intake) intake->close();
    }
  } close_intake{state.intake};
  try {
    run_session_body(state);
  } catch (...) {
    // Nothing may leave the thread; the state and its channel go with the return. The record
    // says so, or the session would look alive and never be let go.
    try {
      if (state.status)
        state.status->write([](Snapshot& s) {
          s.status = kStatusStopped;
          s.in_turn = false;
        });
    } catch (...) {
    }
  }
}

std::expected<std::thread, std::string> spawn_session(SessionState state) {
  try {
    std::string name = "parley:" + state.id;
    return std::thread([name = std::move(name), state = std::move(state)]() mutable {
      try {
        set_thread_name(name);
      } catch (...) {
        // An unnamed session thread still serves its session.
      }
      run_session(std::move(state));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("cannot start the session thread: {}", e.what()));
  }
}

}  // namespace parley
