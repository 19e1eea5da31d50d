// The key names of every record that crosses the daemon's socket, each record's key order, and
// the words inside those records that both programs read (operation names, status words, event
// types, ...), said once. The daemon's writers and readers (daemon/wire, and the event and ask
// records of core, which the event log writes the same way) and the client's (client/wire, cli/)
// name every key and every such word through these constants, and each reader's table of fields
// is checked against its record's order at compile time (in_order). Header-only and free of the
// rest of the project: the client includes it and shares nothing else with the daemon.
//
// An order is the record's declared field order: the key order of a pushed frame and of the
// client's request line, and the element order of a record's positional array form. Results
// and the event log write their keys in byte order instead; the names stay these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parley::wire_keys {

// Every key, once.
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kArgs = "args";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kAt = "at";
inline constexpr std::string_view kBench = "bench";
inline constexpr std::string_view kCwd = "cwd";
inline constexpr std::string_view kDetached = "detached";
inline constexpr std::string_view kEffort = "effort";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kEvents = "events";
inline constexpr std::string_view kExtra = "extra";
inline constexpr std::string_view kFast = "fast";
inline constexpr std::string_view kFrom = "from";
inline constexpr std::string_view kHome = "home";
inline constexpr std::string_view kHow = "how";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kInTurn = "in_turn";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kListeners = "listeners";
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kNative = "native";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kOp = "op";
inline constexpr std::string_view kPid = "pid";
inline constexpr std::string_view kProtocol = "protocol";
inline constexpr std::string_view kProvider = "provider";
inline constexpr std::string_view kProviders = "providers";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kReplayed = "replayed";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kSeq = "seq";
inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kSessions = "sessions";
inline constexpr std::string_view kSnapshot = "snapshot";
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kStream = "stream";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kTurn = "turn";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kV = "v";
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kWhat = "what";

template <size_t N>
using Order = std::array<std::string_view, N>;

// The protocol's records.
inline constexpr Order<10> kRequestOrder = {kId,  kOp,   kSession, kText,  kProviders,
                                            kCwd, kFrom, kWhat,    kValue, kProvider};
inline constexpr Order<4> kReplyOrder = {kId, kOk, kResult, kError};
inline constexpr Order<4> kFrameOrder = {kStream, kSession, kEvent, kSnapshot};
inline constexpr Order<11> kSnapshotOrder = {kSession, kStatus, kAsk, kProviders, kProvider, kModel,
                                             kEffort,  kCwd,    kSeq, kInTurn,    kQueued};
inline constexpr Order<18> kEventOrder = {kV,     kType, kSession, kProvider, kModel,  kText,
                                          kTool,  kId,   kArgs,    kResult,   kOk,     kKind,
                                          kError, kAt,   kSeq,     kTurn,     kNative, kExtra};

// Model choice: an Ask is tagged by kHow with the name of its variant; a Pick has four keys.
inline constexpr std::string_view kAskByKey = "key";
inline constexpr std::string_view kAskByIntelligence = "intelligence";
inline constexpr std::string_view kAskByModel = "model";
inline constexpr Order<1> kAskKeyOrder = {kKey};
inline constexpr Order<2> kAskIntelligenceOrder = {kValue, kBench};
inline constexpr Order<4> kAskModelOrder = {kProvider, kModel, kEffort, kFast};
inline constexpr Order<4> kPickOrder = {kProvider, kModel, kEffort, kFast};

// The results of the operations that the client reads as records.
inline constexpr Order<5> kDaemonInfoOrder = {kProtocol, kVersion, kPid, kStarted, kHome};
inline constexpr Order<4> kOpenedOrder = {kSession, kReplayed, kListeners, kSnapshot};
inline constexpr Order<1> kAcceptedOrder = {kAccepted};
inline constexpr Order<1> kStoppedOrder = {kStopped};
inline constexpr Order<2> kStatusOrder = {kSnapshot, kListeners};
inline constexpr Order<2> kLiveSessionOrder = {kSnapshot, kListeners};
inline constexpr Order<1> kSessionsOrder = {kSessions};
inline constexpr Order<1> kHistoryOrder = {kEvents};

// ---- the words inside the records -------------------------------------------------------

// The protocol number: what the daemon answers in `protocol` to `ping`, and the only one the
// client speaks.
inline constexpr uint32_t kProtocolVersion = 1;

// Operation names (`op`), in the order the daemon lists them when it refuses an unknown one.
inline constexpr std::string_view kOpPing = "ping";
inline constexpr std::string_view kOpOpen = "open";
inline constexpr std::string_view kOpSend = "send";
inline constexpr std::string_view kOpSet = "set";
inline constexpr std::string_view kOpStop = "stop";
inline constexpr std::string_view kOpDetach = "detach";
inline constexpr std::string_view kOpStatus = "status";
inline constexpr std::string_view kOpEvents = "events";
inline constexpr std::string_view kOpSessions = "sessions";
inline constexpr std::string_view kOpProviders = "providers";
inline constexpr std::string_view kOpDial = "dial";
inline constexpr std::string_view kOpAccount = "account";
inline constexpr std::string_view kOpTest = "test";
inline constexpr std::string_view kOpShutdown = "shutdown";

// What an `account` request asks of the provider's account (`what`; absent: kAccountAuthStatus).
inline constexpr std::string_view kAccountAuthStatus = "auth_status";
inline constexpr std::string_view kAccountInstalled = "installed";
inline constexpr std::string_view kAccountLimits = "limits";
inline constexpr std::string_view kAccountStartAuth = "start_auth";
inline constexpr std::string_view kAccountFinishAuth = "finish_auth";
inline constexpr std::string_view kAccountForget = "forget";

// The settings a `set` request names in `what`, and each setting an `open` carries in its
// list of {what, value}. kSettingIntelligence is another name for kSettingModel.
inline constexpr std::string_view kSettingProviders = "providers";
inline constexpr std::string_view kSettingModel = "model";
inline constexpr std::string_view kSettingIntelligence = "intelligence";
inline constexpr std::string_view kSettingSystemPrompt = "system_prompt";
inline constexpr std::string_view kSettingAppendSystemPrompt = "append_system_prompt";
inline constexpr std::string_view kSettingSubagents = "subagents";
inline constexpr std::string_view kSettingMcp = "mcp";
inline constexpr std::string_view kSettingAutoremove = "autoremove";
inline constexpr std::string_view kSettingCwd = "cwd";
inline constexpr std::string_view kSettingContextRecovery = "context_recovery";

// A snapshot's status words.
inline constexpr std::string_view kStatusIdle = "idle";        // loaded, thread not begun
inline constexpr std::string_view kStatusWaiting = "waiting";  // running, no turn in flight
inline constexpr std::string_view kStatusBusy = "busy";        // accepting, delivering, answering
inline constexpr std::string_view kStatusStopped = "stopped";  // the thread has ended or is ending

// A frame's `stream`: an event of the session, or the session gone (its last frame).
inline constexpr std::string_view kStreamEvent = "event";
inline constexpr std::string_view kStreamGone = "gone";

// Event types (`type`). Producers and readers name a type through these, so that a misspelt
// type fails to compile.
inline constexpr std::string_view kEventText = "text";
inline constexpr std::string_view kEventThinking = "thinking";
inline constexpr std::string_view kEventToolCall = "tool.call";
inline constexpr std::string_view kEventToolResult = "tool.result";
inline constexpr std::string_view kEventStart = "start";
inline constexpr std::string_view kEventInjected = "injected";
inline constexpr std::string_view kEventEnd = "end";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventConfig = "config";
inline constexpr std::string_view kEventUsage = "usage";
inline constexpr std::string_view kEventSwitchProvider = "switch_provider";
inline constexpr std::string_view kEventNewSession = "new_session";

// The error kinds (`kind` of an "error" event) that the client reads: the context limit,
// which a recovery may still overcome, and a line of an agent's standard error, which is no
// outcome of a message.
inline constexpr std::string_view kErrorKindContextLimit = "context_limit";
inline constexpr std::string_view kErrorKindStderr = "stderr";

// The keys of an event's `extra` that the client reads: an error the provider retries on its
// own, the error with which a context recovery gives up, and an error that only reports what
// the session carried on past (an agent's session id it could not keep), which is no outcome
// of a message.
inline constexpr std::string_view kExtraWillRetry = "willRetry";
inline constexpr std::string_view kExtraRecoveryFailed = "recovery_failed";
inline constexpr std::string_view kExtraNotice = "notice";

// Whether a reader's table of fields (anything with a `name` member per row, or a plain list
// of names) lists exactly the record's keys, in its order.
template <class Rows, size_t N>
constexpr bool in_order(const Rows& rows, const Order<N>& order) {
  if (std::size(rows) != N) return false;
  size_t i = 0;
  for (const auto& row : rows) {
    std::string_view name;
    if constexpr (requires { row.name; }) {
      name = row.name;
    } else {
      name = row;
    }
    if (name != order[i++]) return false;
  }
  return true;
}

}  // namespace parley::wire_keys
