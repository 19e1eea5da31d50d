// The session's message queue and turn bookkeeping: accepted messages stored durably as
// pending under a new id, handed to the running provider one after another ("start" opens a
// turn, "injected" joins it), messages awaiting the provider's confirmation, owed turns, the
// settling of a turn, and the engine's own ending of a turn. Session thread only.
//
// The delivery rule: a message goes to the provider as soon as one is up and its launch
// settings are current, whether or not a turn runs, unless a context recovery holds
// deliveries back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/chat/session_state.h"

namespace parley {

// ---- the queue -------------------------------------------------------------------------

// The status record's `queued`: pending plus unconfirmed messages.
uint64_t queued_count(const SessionState& state);

// Moves the unconfirmed messages back to the front of `pending`, ahead of those already
// there and in their order. They were never retired: the metadata still lists them.
void requeue_unconfirmed(SessionState& state);

// The front unconfirmed message's confirmation was logged as its "start" or "injected": it
// leaves the queue, and the turn is logged.
void confirmed_front(SessionState& state);

// Empties both in-memory queues; the metadata file keeps its pending list.
void clear_queue(SessionState& state);

// ---- the turn ---------------------------------------------------------------------------

// The current turn's "start" or "injected" is logged: in a turn, logged, and busy.
void mark_turn_logged(SessionState& state);

// A turn runs that has logged nothing yet (a message awaits the provider's confirmation, or a
// compaction runs): in a turn, and busy.
void mark_turn_awaited(SessionState& state);

// The turn is over: neither in a turn nor logged. Owed turns stay for settle_turn.
void close_turn(SessionState& state);

// The turn is given up (the runner is gone or the session stops): close_turn, and the turns
// the runner owed are forgotten.
void abandon_turn(SessionState& state);

// A message a runner queued during a turn owes one more turn after it.
void owe_turn(SessionState& state);

// Takes one owed turn, if any: true when one was owed.
bool take_owed_turn(SessionState& state);

// What failed the running turn (the last failure noted counts); taken at the turn's end.
void note_turn_failure(SessionState& state, ProviderErrorKind kind);
std::optional<ProviderErrorKind> take_turn_failure(SessionState& state);
void clear_turn_failure(SessionState& state);

// ---- delivery ---------------------------------------------------------------------------

// A new message id: a random (version 4) UUID, 36 lower-case characters.
std::string new_message_id();

// Stores the message as pending in the metadata file, then queues it and marks the session
// busy. A failed write is a persistence failure: "saving an accepted user message: {error}".
std::expected<void, std::string> accept_message(SessionState& state, std::string text);

// Whether the running provider must be restarted before the next delivery: the session's ask
// now resolves to another launch than the running one, or cannot be resolved.
bool settings_changed(SessionState& state);

// Hands pending messages to the running provider, as many as it takes.
void deliver_next(SessionState& state);

// Starts or restarts the provider when needed, then delivers.
void resume_or_deliver(SessionState& state);

// The engine's own end of a turn: closes the runner (interrupting a running turn), puts the
// unconfirmed messages back in front of the queue, logs "end" with `extra` when a started turn
// runs, and marks the session waiting. False when logging failed.
bool end_turn(SessionState& state, std::string_view provider, const Json& extra);

// After the provider's "end": runs an owed turn, records the provider's watermark, waits for
// confirmations, restarts a provider whose settings changed, and delivers the next message.
void settle_turn(SessionState& state);

// Logs the "start" or "injected" of a handed-over message, advances the turn counter (and the
// current epoch's turn) and retires the message from the metadata. False after a reported
// failure.
bool record_handover(SessionState& state, Event event, const std::string& message_id);

}  // namespace parley
