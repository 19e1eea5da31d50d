// The in-memory state of one session (`SessionState`): built by load_session, then owned by
// the session's thread alone. Every function that takes a SessionState runs on that thread;
// other threads see only the shared status record (status_record.h) and reach the thread
// through its command channel (session_handle.h).
//
// The fields are grouped by the engine file that changes them; other files read a group and
// change it only through its owner's operations:
//   identity, channel, knobs  session_loading.cpp builds them; session_thread.cpp reports and
//                             forgets a load error; nothing else changes them
//   log, meta, outbox         session_store.cpp (every write of the session's files; the
//                             provider entries through core/session's setters, a failed write
//                             always reported with persistence_failed); session_loading.cpp
//                             before that, closing a turn the last run left open;
//                             session_thread.cpp hands the outbox over
//   settings                  session_settings.cpp; failover.cpp drops a provider that lost its
//                             login
//   turns                     message_queue.cpp: mark_turn_logged, mark_turn_awaited,
//                             close_turn, abandon_turn, owe_turn, take_owed_turn,
//                             note_turn_failure, take_turn_failure, clear_turn_failure; the
//                             counter moves when a handed-over message is logged
//   slot                      runner_factory.cpp (open_runner, record_launch, close_runner,
//                             close_parked_runner(s), empty_slot, bind_epoch_to_turn,
//                             hold_watermark_below) and provider_start.cpp (taking a runner
//                             out, parking, taking back, retuning, releasing a fixed-prompt
//                             session);
//                             session_thread.cpp's stop sequence takes the runner out last
//   queue                     message_queue.cpp (accept_message, deliver_next, confirmed_front,
//                             requeue_unconfirmed, clear_queue); persist_context_recovery puts
//                             a recovery's message in front or drops a retried one
//   recovering                context_recovery.cpp, its writes through persist_context_recovery
//   failed_this_pass          failover.cpp; a new active-providers setting clears it
//   stderr_tally              event_intake.cpp (and the stop sequence, which sums it up)
//   seen_notices              event_intake.cpp; provider_start.cpp and the settings that change
//                             what the agents are told clear it
//   lifecycle                 session_thread.cpp; persistence_failed ends the session
//
// Invariants between fields, kept by those operations:
//   - turns.turn_logged implies turns.in_turn. in_turn without turn_logged: a message awaits
//     the provider's confirmation (queue.unconfirmed is not empty) or a compaction runs.
//   - queue.pending and queue.unconfirmed together are the metadata's pending list, each
//     message once; queued_count (the status record's `queued`) is their sum.
//   - slot.turn_epoch is the installed runner's epoch and is unset while no runner is
//     installed (the stop sequence forgets it once the last command is drained);
//     slot.epoch_turns has an entry for every epoch handed out.
//   - slot.running_launch describes the last installed runner; it may outlive the runner
//     (the status record names a provider only while slot.runner is set).
//   - recovering.compaction_deadline is set only while a Compacting recovery runs.
//   - failed implies stopping; once failed, no runner is held (running or parked), both
//     queues are empty and nothing is written again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/chat/engine_knobs.h"
#include "core/chat/session_handle.h"
#include "core/chat/status_record.h"
#include "core/choose/ask.h"
#include "core/providers/provider.h"
#include "core/session/event.h"
#include "core/session/event_log.h"
#include "core/session/session_meta.h"
#include "core/shared/intake_gauge.h"

namespace parley {

// What a runner was opened with. The pick's fast is not part of it: a change of fast alone
// never makes two launches differ.
struct LaunchRecord {
  std::string provider;
  std::string model;
  std::string effort;
  RunnerOptions options;
  friend bool operator==(const LaunchRecord&, const LaunchRecord&) = default;
};

// A runner set aside while another provider serves the session, kept alive so that switching
// back needs no new native session. It keeps its own epoch: while parked its events are late.
struct ParkedRunner {
  std::optional<uint64_t> epoch;
  LaunchRecord launch;
  std::unique_ptr<ProviderRunner> runner;
  int64_t synced = -1;  // the provider's watermark when it was set aside
};

// The turn: which one is current and how far it has come (message_queue.cpp).
struct TurnState {
  int64_t turn = -1;         // the latest turn; -1 before the first
  bool in_turn = false;      // a turn runs: delivered, awaiting confirmation or compacting
  bool turn_logged = false;  // the current turn's "start" or "injected" is logged
  std::optional<ProviderErrorKind> turn_failure;  // what failed the running turn, if anything
  uint64_t owed_turns = 0;  // messages a runner queued for its next turn during a turn
};

// The runner slot: the live conversation, what it was opened with, the epochs that tell its
// events from late ones, and the runners set aside (runner_factory.cpp, provider_start.cpp).
struct RunnerSlot {
  std::unique_ptr<ProviderRunner> runner;      // the live conversation, if any
  std::optional<LaunchRecord> running_launch;  // what the last installed runner was opened with
  std::optional<uint64_t> turn_epoch;          // the epoch whose events are current
  uint64_t next_epoch = 1;
  std::map<uint64_t, int64_t> epoch_turns;  // the turn each runner epoch serves
  std::map<std::string, ParkedRunner> parked_runners;
  // Kept below late turn content, so that the next seeding carries it.
  std::optional<int64_t> watermark_override;
};

// Accepted messages not yet delivered for good (message_queue.cpp).
struct MessageQueue {
  std::deque<PendingMessage> pending;  // not yet handed to a provider, oldest first
  // Handed to a runner that answered AwaitConfirmation; still pending in the metadata.
  std::deque<PendingMessage> unconfirmed;
};

// A context recovery in progress (context_recovery.cpp).
struct RecoveryProgress {
  std::optional<Recovery> recovery;
  int64_t history_start = 0;  // first seq a hand-off transcript covers
  std::optional<std::chrono::steady_clock::time_point> compaction_deadline;
};

// The error lines of an agent's standard error in one turn: the first ones are logged, the
// rest only counted and summed up in one event (event_intake.cpp).
struct StderrTally {
  int64_t turn = -1;
  uint64_t logged = 0;
  uint64_t unlogged = 0;
  std::string provider;  // of the first line not logged
  std::string model;
};

struct SessionState {
  // Identity, channel and outside links.
  std::string id;
  CommandSender command_sender;  // the thread's own sender; every EventSink holds a clone
  CommandReceiver commands;      // the only receiver, read by run_session
  EventSubscriber subscriber;
  std::shared_ptr<StatusRecord> status;  // never null once the session is loaded
  std::optional<std::string> load_error;
  EngineKnobs knobs;
  // Shared with every sink of the session's runners: the provider events queued for the
  // thread and not yet taken (added by the sinks, removed as the thread takes them), and the
  // stop request (set by request_stop on a daemon thread; never cleared).
  std::shared_ptr<IntakeGauge> intake;
  std::shared_ptr<std::atomic<bool>> halted;

  // Durable state: the event log (every logged event in memory) and the metadata handle, and
  // the events logged (or, for a persistence failure, produced) since the subscriber was last
  // handed the new events.
  EventLog log;
  SessionMeta meta;
  // `after` is set once the event has taken effect. A deque: an event in it stays where it is
  // while later ones are added, so intake can act on the outbox's own copy.
  std::deque<LoggedEvent> outbox;

  // Settings.
  std::vector<std::string> active_providers;
  Ask ask{Ask::Intelligence{5, std::nullopt}};
  RunnerOptions launch;  // the launch template: model and effort empty, fast false
  ContextRecovery recovery_texts;
  bool autoremove = true;

  TurnState turns;
  RunnerSlot slot;
  MessageQueue queue;
  RecoveryProgress recovering;
  std::set<std::string> failed_this_pass;  // providers left out until the pass ends
  std::set<std::string> seen_notices;      // "approximated"/"unsupported" notices logged
  StderrTally stderr_tally;

  // Lifecycle.
  bool started = false;   // the start-up scan has run
  bool stopping = false;  // the session thread ends after the current command
  bool failed = false;    // a persistence failure (or a fault) ended the session
};

// The session has been asked to stop and its stop command is on its way: nothing new is
// started or sent to an agent, and what failed because of the stop is no provider's failure.
inline bool halted(const SessionState& state) {
  return state.halted && state.halted->load();
}

}  // namespace parley
