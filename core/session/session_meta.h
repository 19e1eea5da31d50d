// A session's metadata document, <state>/sessions/<id>.meta.json: what the event log does
// not hold. Every change rewrites the whole document atomically (a temporary file, a full
// sync, a rename, a sync of the directory), and only when the content really changed.
//
// The document, said once. One JSON object, pretty-printed with a two-space indent, keys in
// byte order at every level, no line feed after the final brace, mode 0600:
//   session                 text: the session id
//   created, updated        timestamp texts (updated absent until the first changing write)
//   providers               object: provider id -> {"id": native session id, "synced": seq}
//                           (a new entry starts as {"id": "", "synced": -1})
//   pending                 array of {"id", "text"}: accepted messages not yet delivered,
//                           oldest first; ids non-empty and unique
//   settings                object: active_providers, ask, cwd, system_prompt,
//                           append_system_prompt, subagents, mcp, autoremove,
//                           context_recovery (each optional; the engine gives defaults)
//   context_recovery_state  {"message_id", "retry", "stage"} or null; absent until written
//   history_start           integer: the first seq a hand-off carries over; absent until written
//
// The key names, and the field order of its records, are in core/session/meta_keys.h.
//
// Threads: only the session's own thread holds its SessionMeta and writes its file; no lock.
// The writers give the I/O error (or the refusal of a document that failed to load); the
// session engine reports it (core/chat/session_store.h).
// Readers of the file see the old or the new document, never a mixture.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/json.h"

namespace parley {

// An accepted user message, as kept in `pending`.
struct PendingMessage {
  std::string id;
  std::string text;
  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

// How far a context recovery has come; stored as its name.
enum class RecoveryStage { Compacting, Retrying, Handoff, Continuing, Resuming };

// The context recovery in progress (`context_recovery_state`).
struct Recovery {
  RecoveryStage stage = RecoveryStage::Compacting;
  std::string message_id;
  std::string retry;
  friend bool operator==(const Recovery&, const Recovery&) = default;
};

// The texts a context recovery uses (`settings.context_recovery`).
struct ContextRecovery {
  std::string limit_message;
  std::string new_session_message;
  std::string transcript_header;
  friend bool operator==(const ContextRecovery&, const ContextRecovery&) = default;
};

// The in-memory handle of one session's document. While a load error stands the document is
// the fresh one and every update is refused, so that the file on disk is never overwritten.
struct SessionMeta {
  std::string id;
  std::string path;
  std::optional<std::string> load_error;
  Json document;
};

// {session, created: now, providers: {}, settings: {}, pending: []}.
Json fresh_meta_document(std::string_view id);

// Opens a session's document: reads and validates the file (a missing file gives the fresh
// document), completes missing `providers`, `settings` and `pending` in memory, and sets the
// existing file's mode to 0600 again (a failure of that is ignored). A file that cannot be
// read, parsed or validated gives the fresh document and the load error.
SessionMeta load_session_meta(std::string_view id);

// Replaces the file atomically and durably with `document`. The temporary file is removed on
// failure; the old file stays unless the rename already happened.
std::expected<void, std::string> write_meta(const SessionMeta& meta, const Json& document);

// The update rule every change follows: refused while a load error stands; `edit` works on a
// copy; when the copy equals the document (1 and 1.0 differ) nothing is written; otherwise it
// is stamped `updated`, written, and becomes the document. A failed edit or write leaves the
// document as it was.
std::expected<void, std::string> update_meta(
    SessionMeta& meta, const std::function<std::expected<void, std::string>(Json&)>& edit);

// settings.<key>, or nullptr when settings is not an object, the key is missing or null.
const Json* meta_setting(const Json& document, std::string_view key);

// The pending messages, in array order; relies on the load-time validation.
std::vector<PendingMessage> pending_messages(const Json& document);

Json pending_message_to_value(const PendingMessage& message);
Json recovery_to_value(const Recovery& recovery);
Json context_recovery_to_value(const ContextRecovery& texts);
std::string_view recovery_stage_name(RecoveryStage stage);

// The readers of the document's records, from an object or an array of the fields in order,
// with the JSON reader's messages ("struct PendingMessage", "struct Recovery", ...).
std::expected<PendingMessage, std::string> pending_message_from_value(Json value);
std::expected<Recovery, std::string> recovery_from_value(Json value);
// Missing fields keep the texts of `defaults`.
std::expected<ContextRecovery, std::string> context_recovery_from_value(Json value,
                                                                        ContextRecovery defaults);

// The loaded recovery keys, checked as a session load needs them: `context_recovery_state`
// (absent or null: none; a stage past Compacting needs a message id) and `history_start`
// (absent or null: 0; else 0 up to `next_seq`, the seq the next appended event would get).
// Errors begin "loading context recovery: ".
std::expected<std::optional<Recovery>, std::string> meta_recovery_state(const Json& document);
std::expected<int64_t, std::string> meta_history_start(const Json& document, int64_t next_seq);

// providers.<provider>.id := native_id (the entry created first when missing). The caller
// reports a failure.
std::expected<void, std::string> set_provider_session_id(SessionMeta& meta,
                                                         std::string_view provider,
                                                         std::string_view native_id);

// providers.<provider>.synced := watermark (the entry created first when missing).
std::expected<void, std::string> set_provider_synced(SessionMeta& meta, std::string_view provider,
                                                     int64_t watermark);

// settings.<key> := value for every member of `values` (an object), in one write.
std::expected<void, std::string> set_settings(SessionMeta& meta, const Json& values);

// Puts the message at the end of `pending`.
std::expected<void, std::string> add_pending(SessionMeta& meta, const PendingMessage& message);

// Removes the pending entries whose id is one of `ids` (nothing is written when none is).
std::expected<void, std::string> remove_pending(SessionMeta& meta,
                                                const std::set<std::string>& ids);

// In one write: `context_recovery_state` := the recovery (null for none); with a history
// start, `history_start` := it and every provider's native session and watermark forgotten;
// the pending entry `dropped` removed; `front` put at the front of `pending`.
std::expected<void, std::string> write_context_recovery(SessionMeta& meta,
                                                        const std::optional<Recovery>& recovery,
                                                        std::optional<int64_t> history_start,
                                                        const std::optional<std::string>& dropped,
                                                        const std::optional<PendingMessage>& front);

}  // namespace parley
