// The session engine's writes to a session's two files: each fills in what the session
// knows, writes through the event log or the metadata document (core/session), makes the same
// change in the session's memory, and turns a failed write into the session's end
// (persistence_failed, which every writer of those files calls). The callers then only stop.
// Session thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/chat/session_state.h"

namespace parley {

// Records one event of the session: fills in an unset session, turn and (from the running
// provider) provider and model, appends it to the log, refreshes the status record's seq,
// in_turn and queued, and puts a copy in the outbox. The event as stored, or none after the
// failure was reported with the step "appending the session event log" (the event is then
// dropped and its seq not used up).
std::optional<Event> append_event(SessionState& state, Event event);

// append_event in steps, so that events already waiting share one write and one sync:
// stage_event fills in what append_event fills in and keeps the event for the log's next
// commit (it counts only then: nothing that depends on it may happen before; it is valid in
// `state.log.staged` until then); commit_events writes and syncs everything staged and gives
// the events back as stored (none after a reported failure, the staged events then dropped);
// publish_logged then does for each, in order, what append_event does after its write: the
// status record's seq, in_turn and queued, and the event put in the outbox, where the
// reference it gives stays valid until the outbox is handed over.
const Event& stage_event(SessionState& state, Event event);
std::optional<std::vector<Event>> commit_events(SessionState& state);
const Event& publish_logged(SessionState& state, Event logged);

// The logged events whose seq is at least `from`, read back from the session's log file (the
// session keeps no copy of its history in memory). What cannot be read is left out.
std::vector<Event> logged_events_since(const SessionState& state, int64_t from);

// Gives every outbox event that has none yet the session's public state as it is now: the
// state right after those events took effect.
void stamp_outbox(SessionState& state);

// Reports that a write of the session's files failed while doing `what`, and shuts the
// session down; never fails. Only the first report counts. It interrupts (when a turn runs)
// and closes the runner and every parked runner, forgets the running launch and the turn,
// empties both in-memory queues (the metadata file keeps its pending list), hands an unlogged
// error event of kind "parley" ("session persistence failed while {what}: {error}") to the
// outbox, and sets the status "stopped" with no provider, model or effort; the status record
// keeps the event's text as the session's failure, for the answers given from then on.
void persistence_failed(SessionState& state, std::string_view what, std::string_view error);

// What a session says when a fault of this program (an exception out of a command) ended it.
inline constexpr std::string_view kProgramFault = "session stopped after an internal fault";

// Shuts the session down as persistence_failed does after a fault of this program (not of a
// file), with the error event "{kProgramFault}: {what}".
void program_fault(SessionState& state, std::string_view what);

// settings.<key> := value. A failure is reported with `step`, and the result is
// "{step}: {error}".
std::expected<void, std::string> persist_setting(SessionState& state, std::string_view key,
                                                 Json value, std::string_view step);

// providers.<provider>.id := `id`, unless it is an id that cannot be used where it goes (an
// agent's bad answer, reported by its driver): then nothing is kept, as for an empty id. True,
// or false after a reported failure ("saving a provider session id").
bool store_native_id(SessionState& state, std::string_view provider, std::string_view id);

// providers.<provider>.synced := `seq`: true, or false after a reported failure ("saving a
// provider watermark").
bool store_watermark(SessionState& state, std::string_view provider, int64_t seq);

// Removes the pending entries with this id: true, or false after a reported failure
// ("retiring a delivered user message").
bool retire_pending_message(SessionState& state, std::string_view message_id);

// In one write: the recovery state, the history start (which also forgets every provider's
// native session and watermark), the removal of a message retried before a hand-off, and a
// message put at the front of `pending`; then the same changes in the session's memory, where
// a stage other than Compacting also clears the compaction deadline. True, or false after a
// reported failure ("saving context recovery"; the session's memory then stays unchanged).
bool persist_context_recovery(SessionState& state, std::optional<Recovery> recovery,
                              std::optional<int64_t> history_start,
                              std::optional<PendingMessage> front);

}  // namespace parley
