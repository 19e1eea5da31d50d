// The session engine's record of one session, as far as the session store's writers need it,
// and the report of a failed write to a session's files (persistence_failed).
//
// A SessionState is owned by its session's thread alone: every function that takes one runs
// on that thread. Other threads see only the shared status record (status_record.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/status_record.h"
#include "core/providers/provider.h"
#include "core/session/event.h"
#include "core/session/event_log.h"
#include "core/session/session_meta.h"

namespace parley {

// What the running runner was opened with.
struct LaunchRecord {
  std::string provider;
  std::string model;
  std::string effort;
  RunnerOptions options;
};

struct SessionState {
  std::string id;
  std::shared_ptr<StatusRecord> status;  // never null once the session is loaded

  // Durable state: the event log (every logged event in memory) and the metadata handle.
  EventLog log;
  SessionMeta meta;

  // Accepted messages not yet delivered, and messages handed to the runner that await its
  // confirmation; both first in, first out.
  std::deque<PendingMessage> pending;
  std::deque<PendingMessage> unconfirmed;

  std::optional<Recovery> recovery;
  int64_t history_start = 0;  // first seq a hand-off transcript covers
  std::optional<std::chrono::steady_clock::time_point> compaction_deadline;

  int64_t turn = -1;  // the latest turn; -1 before the first
  bool in_turn = false;

  std::unique_ptr<ProviderRunner> runner;      // the live conversation, if any
  std::optional<LaunchRecord> running_launch;  // what the running runner was opened with

  // Events logged (or, for a persistence failure, produced) since the subscriber was last
  // handed the new events.
  std::vector<Event> outbox;

  bool stopping = false;  // the session thread ends after the current command
  bool failed = false;    // a persistence failure happened
};

// The status record's `queued`: pending plus unconfirmed messages.
uint64_t queued_count(const SessionState& state);

// Reports that a write of the session's files failed while doing `what`, and shuts the
// session down; never fails. Only the first report counts. It interrupts (when a turn runs)
// and closes the runner, forgets the running launch, empties both in-memory queues (the
// metadata file keeps its pending list), hands an unlogged error event of kind "parley"
// ("session persistence failed while {what}: {error}") to the outbox, and sets the status
// "stopped" with no provider, model or effort.
void persistence_failed(SessionState& state, std::string_view what, std::string_view error);

}  // namespace parley
