// The normalized record of one thing that happened in a session, its builders, its two JSON
// forms and its reader. Every producer (the drivers on their reader threads, the test
// provider, the session engine) starts its events from a builder here; the event log stores
// the log-line form; the daemon writes the same object in `events` results and the frame
// form in pushed frames.
//
// The format, said once. Fields, in field order (the frame's key order and the array form's
// element order): v, type, session, provider, model, text, tool, id, args, result, ok, kind,
// error, at, seq, turn, native, extra. Written: v, type and at always; texts when not empty;
// args, native and extra when they have a member; result when not null; ok only when false;
// seq and turn when 0 or more. The log-line form lists the keys in byte order, the frame form
// in field order; both are compact, and objects inside are in byte order of their keys.
//
// An Event owns all its texts and values and has no lock: it is moved from producer to
// consumer and copied wherever it must live twice. The builders read only the clock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared/json.h"
#include "core/shared/wire_keys.h"

namespace parley {

// Event types, one constant each: producers and readers name a type through these, so that a
// misspelt type fails to compile. The client reads the same types: they are said in
// core/shared/wire_keys.h, which both programs share. "_parley_send_confirmed" never reaches
// the log: the engine takes it as the confirmation of a sent message.
using wire_keys::kEventConfig;
using wire_keys::kEventEnd;
using wire_keys::kEventError;
using wire_keys::kEventInjected;
using wire_keys::kEventNewSession;
using wire_keys::kEventStart;
using wire_keys::kEventSwitchProvider;
using wire_keys::kEventText;
using wire_keys::kEventThinking;
using wire_keys::kEventToolCall;
using wire_keys::kEventToolResult;
using wire_keys::kEventUsage;
inline constexpr std::string_view kEventSendConfirmed = "_parley_send_confirmed";

// The texts of "config" events: what changed. The engine's own, each with the keys of its
// extra: a runner started (kConfigLaunch: effort, fast, native); the running one took another
// model or effort in place (kConfigRetune: effort, fast); the stored native session was lost
// and a new one seeded (kConfigReseed: lost, and unusable, failed or now); a native session was
// given up because its prompt changed (kConfigReopening: was, why); a compaction began; a
// provider was removed (kConfigProviderRemoved: why, left); the session stopped.
inline constexpr std::string_view kConfigLaunch = "launch";
inline constexpr std::string_view kConfigRetune = "retune";
inline constexpr std::string_view kConfigReseed = "reseed";
inline constexpr std::string_view kConfigReopening = "reopening";
inline constexpr std::string_view kConfigContextCompaction = "context_compaction";
inline constexpr std::string_view kConfigProviderRemoved = "provider_removed";
inline constexpr std::string_view kConfigStop = "stop";
// A driver's notice that a setting is served only in part, or not at all; the engine logs
// each distinct one once until the provider or those settings change.
inline constexpr std::string_view kConfigApproximated = "approximated";
inline constexpr std::string_view kConfigUnsupported = "unsupported";
// A setting changed (extra: providers, ask, chars, on or cwd; the recovery texts themselves).
inline constexpr std::string_view kConfigProviders = "providers";
inline constexpr std::string_view kConfigModel = "model";
inline constexpr std::string_view kConfigSystemPrompt = "system_prompt";
inline constexpr std::string_view kConfigAppendSystemPrompt = "append_system_prompt";
inline constexpr std::string_view kConfigSubagents = "subagents";
inline constexpr std::string_view kConfigMcp = "mcp";
inline constexpr std::string_view kConfigAutoremove = "autoremove_unauthenticated";
inline constexpr std::string_view kConfigCwd = "cwd";
inline constexpr std::string_view kConfigContextRecovery = "context_recovery";

// The class of a provider's failure that an "error" event carries in `kind`: what the session
// does next depends on it (context recovery after ContextLimit, failover after the others).
// The drivers and the engine name a kind through this enumeration; its text form is used only
// where events are written (error_event, error_kind_name) and read (provider_error_kind).
enum class ProviderErrorKind { ContextLimit, Auth, Limit, Unavailable, Crash };

// "context_limit" (kErrorKindContextLimit), "auth", "limit", "unavailable", "crash".
std::string_view error_kind_name(ProviderErrorKind kind);

// The provider error kind an event's `kind` names; none for any other text (an engine failure
// of kind kErrorKindParley, a driver's own kinds such as kErrorKindStderr).
std::optional<ProviderErrorKind> provider_error_kind(std::string_view kind);

// The error kinds that are no provider's failure class: the kind of the error event with
// which the engine ends a session after a failed write of its files or a fault of its own
// (kErrorKindParley), and that of the error events that carry a line of an agent's standard
// error (kErrorKindStderr, which the client reads too). kErrorKindContextLimit, the text of
// ProviderErrorKind::ContextLimit, is named for the client, which reads it.
inline constexpr std::string_view kErrorKindParley = "parley";
using wire_keys::kErrorKindContextLimit;
using wire_keys::kErrorKindStderr;

// The keys of `extra` that the system itself writes or reads, one constant each.
// Any event: from a runner the session no longer uses (true); the fields bound_event cut.
inline constexpr std::string_view kExtraLate = "late";
inline constexpr std::string_view kExtraCut = "cut";
// "start" and "injected": the delivered message's id; where an "injected" landed.
inline constexpr std::string_view kExtraMessageId = "message_id";
inline constexpr std::string_view kExtraLanded = "landed";
inline constexpr std::string_view kLandedSameTurn = "same_turn";
inline constexpr std::string_view kLandedNextTurn = "next_turn";
// "end": cut short (true), by the session's stop (true); the agent's own word for how the
// turn ended; the failure class that ended it; the provider that lost its login; handed off
// after a context limit (true); a context recovery that gave up (true).
inline constexpr std::string_view kExtraInterrupted = "interrupted";
inline constexpr std::string_view kExtraStopped = "stopped";
inline constexpr std::string_view kExtraStatus = "status";
inline constexpr std::string_view kEndStatusFailed = "failed";
inline constexpr std::string_view kEndStatusInterrupted = "interrupted";
inline constexpr std::string_view kExtraFailed = "failed";
inline constexpr std::string_view kExtraUnauthenticated = "unauthenticated";
inline constexpr std::string_view kExtraContextLimit = "context_limit";
inline constexpr std::string_view kExtraContextRecoveryFailed = "context_recovery_failed";
// "error": the provider retries on its own (true); the context recovery gave up (true); how
// many standard-error lines of the turn were not logged.
using wire_keys::kExtraNotice;
using wire_keys::kExtraRecoveryFailed;
using wire_keys::kExtraWillRetry;
inline constexpr std::string_view kExtraUnlogged = "unlogged";
// "config" (see the config texts above) and "switch_provider" (from, to, fast).
inline constexpr std::string_view kExtraEffort = "effort";
inline constexpr std::string_view kExtraFast = "fast";
inline constexpr std::string_view kExtraNative = "native";
inline constexpr std::string_view kExtraFrom = "from";
inline constexpr std::string_view kExtraTo = "to";
inline constexpr std::string_view kExtraLost = "lost";
inline constexpr std::string_view kExtraUnusable = "unusable";
inline constexpr std::string_view kExtraNow = "now";
inline constexpr std::string_view kExtraWas = "was";
inline constexpr std::string_view kExtraWhy = "why";
inline constexpr std::string_view kExtraLeft = "left";
inline constexpr std::string_view kExtraProviders = "providers";
inline constexpr std::string_view kExtraAsk = "ask";
inline constexpr std::string_view kExtraChars = "chars";
inline constexpr std::string_view kExtraOn = "on";
inline constexpr std::string_view kExtraCwd = "cwd";
// kConfigUnsupported: the settings a driver had to ignore.
inline constexpr std::string_view kExtraIgnored = "ignored";
// Why a provider was removed (kExtraWhy of kConfigProviderRemoved), when it is not the name of
// the failure class that removed it.
inline constexpr std::string_view kRemovedUnauthenticated = "unauthenticated";
inline constexpr std::string_view kRemovedWouldNotStart = "would not start";

struct Event {
  int64_t v = 1;         // schema version; the log accepts only 1
  std::string type;      // "text", "tool.call", "error", "config", ...
  std::string session;   // filled in when the event is appended
  std::string provider;  // the provider id the event concerns
  std::string model;
  std::string text;
  std::string tool;
  std::string id;
  Json args = Json::object();
  Json result;  // null when unset
  bool ok = true;
  std::string kind;   // the class of an "error" event
  std::string error;  // the message of an "error" event
  std::string at;     // creation time as timestamp text
  int64_t seq = -1;   // position in the session's log; negative = not yet logged
  int64_t turn = -1;  // the turn it belongs to; negative = not set
  Json native = Json::object();
  Json extra = Json::object();  // keys beginning "_parley_" are the system's bookkeeping

  friend bool operator==(const Event&, const Event&) = default;
};

// The event every producer starts from: v 1, the type, `at` now, everything else unset.
Event new_event(std::string_view type);

// An "error" event: ok false, the kind and the message; `text` stays empty.
Event error_event(ProviderErrorKind kind, std::string message);
Event error_event(std::string_view kind, std::string message);
Event error_event_from_strs(std::string_view kind, std::string_view message);

// A "config" event whose text names what changed (kConfigLaunch, kConfigRetune, ...).
Event config_event(std::string_view text);

// An "error" event of kind "crash": "{program} exited with {code}", stamped with `provider`.
Event crash_event(std::string_view provider, std::string_view program, int32_t code);

// The event with extra[key] = value; a value already under the key is replaced.
Event event_with_extra(Event event, std::string_view key, Json value);
Event set_extra_text(Event event, std::string_view key, std::string_view text);

// What every logged event keeps within, so that any line the log writes reads back: the
// values of an event (args, result, native, extra) nest at most kEventValueDepth arrays and
// objects deep (the log line's reader refuses 128 levels with the line's own object), and no
// text in it, a field or a string inside a value, is longer than kEventTextBytes.
inline constexpr int kEventValueDepth = 64;
inline constexpr size_t kEventTextBytes = size_t{4} << 20;

// Brings an event within those limits: a value at the deepest level that is itself an array or
// an object becomes its compact text, and a text too long is cut at a character boundary. The
// fields changed are listed (by name, in field order) in extra "cut". True when anything
// changed. Cheap when nothing has to change: one walk of the values.
bool bound_event(Event& event);

// About how many bytes of memory the event holds: what an intake of events is bounded by.
size_t event_weight(const Event& event);

// The log-line form (keys in byte order, compact, no line feed), appended to `out`.
void append_event_log_line(std::string& out, const Event& event);
std::string event_log_line(const Event& event);

// The frame form (keys in field order, compact), appended to `out`.
void append_event_frame(std::string& out, const Event& event);

// The log-line form as a JSON object, for results that are built as JSON values.
Json event_to_value(const Event& event);

// Reads one JSON value (taken over) as an Event: an object of members, or an array of the
// fields in field order. Missing fields take their unset values (`at` empty, not now).
// The values are taken as they are: v, seq, the session and an empty type are the log's
// checks, not the reader's.
std::expected<Event, std::string> event_from_value(Json value);

// Why a line of text is not an Event: it is not one JSON value (`malformed`), or the Event
// reader rejects the value.
struct EventLineError {
  bool malformed = false;
  std::string message;
};

// Reads one line of text (whitespace around the value allowed) as an Event. The result is
// exactly that of parse_json followed by event_from_value; lines in the log-line form (an object
// with its keys in byte order) take a fast path that builds no JSON tree for the event itself.
std::expected<Event, EventLineError> read_event_line(std::string_view line);

}  // namespace parley
