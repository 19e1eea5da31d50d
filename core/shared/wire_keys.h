// The key names of every record that crosses the daemon's socket, and each record's key order,
// said once. The daemon's writers and readers (daemon/wire, and the event and ask records of
// core, which the event log writes the same way) and the client's (client/wire) name every key
// through these constants, and each reader's table of fields is checked against its record's
// order at compile time (in_order). Header-only and free of the rest of the project: the
// client includes it and shares nothing else with the daemon.
//
// An order is the record's declared field order: the key order of a pushed frame and of the
// client's request line, and the element order of a record's positional array form. Results
// and the event log write their keys in byte order instead; the names stay these.
#pragma once

#include <array>
#include <cstddef>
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
