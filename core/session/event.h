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

namespace parley {

// Event types, one constant each: producers and readers name a type through these, so that a
// misspelt type fails to compile. "_parley_send_confirmed" never reaches the log: the engine
// takes it as the confirmation of a sent message.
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
inline constexpr std::string_view kEventSendConfirmed = "_parley_send_confirmed";

// The class of a provider's failure that an "error" event carries in `kind`: what the session
// does next depends on it (context recovery after ContextLimit, failover after the others).
// The drivers and the engine name a kind through this enumeration; its text form is used only
// where events are written (error_event, error_kind_name) and read (provider_error_kind).
enum class ProviderErrorKind { ContextLimit, Auth, Limit, Unavailable, Crash };

// "context_limit", "auth", "limit", "unavailable", "crash".
std::string_view error_kind_name(ProviderErrorKind kind);

// The provider error kind an event's `kind` names; none for any other text (an engine failure
// of kind "parley", a driver's own kinds such as "stderr").
std::optional<ProviderErrorKind> provider_error_kind(std::string_view kind);

// The kind of the error event with which the engine ends a session after a failed write of its
// files or a fault of its own; never a provider's.
inline constexpr std::string_view kErrorKindParley = "parley";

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

// A "config" event whose text names what changed ("launch", "retune", "stop", ...).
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
