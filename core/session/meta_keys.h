// The key names of a session's metadata document (the document is described in
// core/session/session_meta.h), and the field order of the records in it that are read
// through a table, said once. session_meta.cpp writes, validates and reads the document
// through these names, and so does every reader of the document in the session engine;
// each record's table of fields is checked against its order at compile time.
#pragma once

#include <string_view>

#include "core/shared/wire_keys.h"

namespace parley::meta_keys {

// The document's own members.
inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kUpdated = "updated";
inline constexpr std::string_view kProviders = "providers";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kContextRecoveryState = "context_recovery_state";
inline constexpr std::string_view kHistoryStart = "history_start";

// An entry of `providers` ({kId: the native session id, kSynced: the watermark}) and of
// `pending` ({kId: the message id, kText}).
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kSynced = "synced";
inline constexpr std::string_view kText = "text";

// `context_recovery_state`.
inline constexpr std::string_view kStage = "stage";
inline constexpr std::string_view kMessageId = "message_id";
inline constexpr std::string_view kRetry = "retry";

// The members of `settings`. An older document kept kAsk and kCwd among its own members:
// the engine still reads them there when `settings` lacks them.
inline constexpr std::string_view kActiveProviders = "active_providers";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kSystemPrompt = "system_prompt";
inline constexpr std::string_view kAppendSystemPrompt = "append_system_prompt";
inline constexpr std::string_view kSubagents = "subagents";
inline constexpr std::string_view kMcp = "mcp";
inline constexpr std::string_view kAutoremove = "autoremove";
inline constexpr std::string_view kCwd = "cwd";
inline constexpr std::string_view kContextRecovery = "context_recovery";

// `settings.context_recovery`: the texts a context recovery uses.
inline constexpr std::string_view kLimitMessage = "limit_message";
inline constexpr std::string_view kNewSessionMessage = "new_session_message";
inline constexpr std::string_view kTranscriptHeader = "transcript_header";

// The records read through a table of fields, in field order (their array form's order).
using wire_keys::in_order;
using wire_keys::Order;
inline constexpr Order<2> kPendingOrder = {kId, kText};
inline constexpr Order<3> kRecoveryOrder = {kStage, kMessageId, kRetry};
inline constexpr Order<3> kContextRecoveryOrder = {kLimitMessage, kNewSessionMessage,
                                                   kTranscriptHeader};

}  // namespace parley::meta_keys
