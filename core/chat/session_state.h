// The in-memory state of one session (`SessionState`), built by load_session and owned by
// the session's thread alone, the teardown steps its endings share, and the report of a
// failed write to a session's files (persistence_failed), which every writer of those files
// calls.
//
// Every function that takes a SessionState runs on that session's thread. Other threads see
// only the shared status record (status_record.h) and reach the thread through its command
// channel (session_handle.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/engine_knobs.h"
#include "core/chat/session_handle.h"
#include "core/chat/status_record.h"
#include "core/choose/ask.h"
#include "core/providers/provider.h"
#include "core/session/event.h"
#include "core/session/event_log.h"
#include "core/session/session_meta.h"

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

struct SessionState {
  // Identity, channel and outside links.
  std::string id;
  CommandSender command_sender;  // the thread's own sender; every EventSink holds a clone
  CommandReceiver commands;      // the only receiver, read by run_session
  EventSubscriber subscriber;
  std::shared_ptr<StatusRecord> status;  // never null once the session is loaded
  std::optional<std::string> load_error;

  // Durable state: the event log (every logged event in memory) and the metadata handle.
  EventLog log;
  SessionMeta meta;
  // Accepted messages not yet handed to a provider, oldest first. The metadata's pending
  // list holds these and the unconfirmed ones.
  std::deque<PendingMessage> pending;
  std::optional<Recovery> recovery;
  int64_t history_start = 0;  // first seq a hand-off transcript covers

  // Settings.
  std::vector<std::string> active_providers;
  Ask ask{Ask::Intelligence{5, std::nullopt}};
  RunnerOptions launch;  // the launch template: model and effort empty, fast false
  ContextRecovery recovery_texts;
  bool autoremove = true;

  // Provider and turn bookkeeping.
  int64_t turn = -1;                   // the latest turn; -1 before the first
  std::optional<uint64_t> turn_epoch;  // the epoch whose events are current
  uint64_t next_epoch = 1;
  std::map<uint64_t, int64_t> epoch_turns;     // the turn each runner epoch serves
  std::unique_ptr<ProviderRunner> runner;      // the live conversation, if any
  std::optional<LaunchRecord> running_launch;  // what the running runner was opened with
  std::map<std::string, ParkedRunner> parked_runners;
  std::set<std::string> failed_this_pass;
  // Handed to a runner that answered AwaitConfirmation; still pending in the metadata.
  std::deque<PendingMessage> unconfirmed;
  uint64_t owed_turns = 0;  // messages a runner queued for its next turn during a turn
  std::optional<int64_t> watermark_override;
  std::optional<ProviderErrorKind> turn_failure;
  // Events logged (or, for a persistence failure, produced) since the subscriber was last
  // handed the new events.
  std::vector<Event> outbox;
  std::set<std::string> seen_notices;
  std::optional<std::chrono::steady_clock::time_point> compaction_deadline;
  bool started = false;      // the start-up scan has run
  bool turn_logged = false;  // the current turn's "start" or "injected" is logged
  bool in_turn = false;
  bool stopping = false;  // the session thread ends after the current command
  bool failed = false;    // a persistence failure happened

  EngineKnobs knobs;
};

// The status record's `queued`: pending plus unconfirmed messages.
uint64_t queued_count(const SessionState& state);

// Closes every parked runner and forgets them.
void close_parked_runners(SessionState& state);

// Moves the unconfirmed messages back to the front of `pending`, ahead of those already
// there and in their order. They were never retired: the metadata still lists them.
void requeue_unconfirmed(SessionState& state);

// Reports that a write of the session's files failed while doing `what`, and shuts the
// session down; never fails. Only the first report counts. It interrupts (when a turn runs)
// and closes the runner and every parked runner, forgets the running launch and the turn,
// empties both in-memory queues (the metadata file keeps its pending list), hands an unlogged
// error event of kind "parley" ("session persistence failed while {what}: {error}") to the
// outbox, and sets the status "stopped" with no provider, model or effort.
void persistence_failed(SessionState& state, std::string_view what, std::string_view error);

// What a session says when a fault of this program (an exception out of a command) ended it.
inline constexpr std::string_view kProgramFault = "session stopped after an internal fault";

// Shuts the session down as persistence_failed does after a fault of this program (not of a
// file), with the error event "{kProgramFault}: {what}".
void program_fault(SessionState& state, std::string_view what);

}  // namespace parley
