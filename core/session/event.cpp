/*
 * Event is serialized and parsed through one Field index that is shared by the name table, two
 * member orders and the parse table. text_field picks out the string members, and written applies
 * the omission rule. append_object walks either kKeyOrder for log lines or kFieldOrder for frames.
 * event_to_value builds a JSON object in field order with the same omissions. event_from_value
 * reads back through the kEventFields table. bound_event cuts long strings and deep values and
 * lists the cut fields in extra, while event_weight estimates the event's memory.
 */
#include "core/session/event.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/shared/record_reader.h"
#include "core/shared/timestamp.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

// The enumerators index kNames and kEventFields positionally. The static_assert below checks only
// the count, so a new field must be added in the same place here, in wire_keys::kEventOrder, in
// both order arrays and in kEventFields.
enum Field : uint8_t {
  kV,
  kType,
  kSession,
  kProvider,
  kModel,
  kText,
  kTool,
  kId,
  kArgs,
  kResult,
  kOk,
  kKind,
  kError,
  kAt,
  kSeq,
  kTurn,
  kNative,
  kExtra,
  kFieldCount
};

// The keys by field, in field order.
constexpr const auto& kNames = wire_keys::kEventOrder;
static_assert(kNames.size() == kFieldCount);

// Every field appears once. This order drives frames, event_to_value, bound_event and
// event_weight, whereas log lines use kKeyOrder below.
constexpr std::array<Field, kFieldCount> kFieldOrder = {
    kV,      kType, kSession, kProvider, kModel, kText, kTool, kId,     kArgs,
    kResult, kOk,   kKind,    kError,    kAt,    kSeq,  kTurn, kNative, kExtra};

// The same fields by the bytes of their names: the log line's key order.
constexpr std::array<Field, kFieldCount> kKeyOrder = {
    kArgs,     kAt,     kError, kExtra,   kId,   kKind, kModel, kNative, kOk,
    kProvider, kResult, kSeq,   kSession, kText, kTool, kTurn,  kType,   kV};

// A non-null result is how callers recognise a string member. v, args, result, ok, seq, turn,
// native and extra give nullptr.
const std::string* text_field(const Event& e, Field f) {
  switch (f) {
    case kType:
      return &e.type;
    case kSession:
      return &e.session;
    case kProvider:
      return &e.provider;
    case kModel:
      return &e.model;
    case kText:
      return &e.text;
    case kTool:
      return &e.tool;
    case kId:
      return &e.id;
    case kKind:
      return &e.kind;
    case kError:
      return &e.error;
    case kAt:
      return &e.at;
    default:
      return nullptr;
  }
}

// The const_cast removes only the const that std::as_const added, because e is non-const here.
std::string* text_field(Event& e, Field f) {
  return const_cast<std::string*>(text_field(std::as_const(e), f));
}

// The omission rule: which members an event's JSON object holds.
bool written(const Event& e, Field f) {
  // v, type and at are always written. ok is written only when false, and seq and turn only when
  // non-negative. The default branch is reached only by string members, since every other field
  // has its own case, so the dereference never sees nullptr.
  switch (f) {
    case kV:
    case kType:
    case kAt:
      return true;
    case kArgs:
      return !e.args.empty();
    case kNative:
      return !e.native.empty();
    case kExtra:
      return !e.extra.empty();
    case kResult:
      return !e.result.is_null();
    case kOk:
      return !e.ok;
    case kSeq:
      return e.seq >= 0;
    case kTurn:
      return e.turn >= 0;
    default:
      return !text_field(e, f)->empty();
  }
}

// The value is written straight after the quoted key. Strings go through append_json_string and
// integers through fmt::format_int, while ok is always "false" because written admits it only in
// that case.
void append_member(std::string& out, const Event& e, Field f) {
  out += '"';
  out += kNames[f];
  out += "\":";
  if (const std::string* text = text_field(e, f)) {
    append_json_string(out, *text);
    return;
  }
  switch (f) {
    case kV:
      out += fmt::format_int(e.v).c_str();
      break;
    case kSeq:
      out += fmt::format_int(e.seq).c_str();
      break;
    case kTurn:
      out += fmt::format_int(e.turn).c_str();
      break;
    case kOk:
      out += "false";
      break;
    case kArgs:
      out += dump_json(e.args);
      break;
    case kResult:
      out += dump_json(e.result);
      break;
    case kNative:
      out += dump_json(e.native);
      break;
    case kExtra:
      out += dump_json(e.extra);
      break;
    default:
      break;
  }
}

// A comma goes before every written member except the first, so an event with only v, type and at
// gives three members and no trailing comma.
void append_object(std::string& out, const Event& e, const std::array<Field, kFieldCount>& order) {
  out += '{';
  bool first = true;
  for (Field f : order) {
    if (!written(e, f)) continue;
    if (!first) out += ',';
    first = false;
    append_member(out, e, f);
  }
  out += '}';
}

// In field order; only `type` is required.
constexpr RecordField<Event> kEventFields[] = {
    {wire_keys::kV, false, store_field<&Event::v, read_i64>},
    {wire_keys::kType, true, store_field<&Event::type, read_text>},
    {wire_keys::kSession, false, store_field<&Event::session, read_text>},
    {wire_keys::kProvider, false, store_field<&Event::provider, read_text>},
    {wire_keys::kModel, false, store_field<&Event::model, read_text>},
    {wire_keys::kText, false, store_field<&Event::text, read_text>},
    {wire_keys::kTool, false, store_field<&Event::tool, read_text>},
    {wire_keys::kId, false, store_field<&Event::id, read_text>},
    {wire_keys::kArgs, false, store_field<&Event::args, read_map>},
    {wire_keys::kResult, false, store_field<&Event::result, read_any>},
    {wire_keys::kOk, false, store_field<&Event::ok, read_bool>},
    {wire_keys::kKind, false, store_field<&Event::kind, read_text>},
    {wire_keys::kError, false, store_field<&Event::error, read_text>},
    {wire_keys::kAt, false, store_field<&Event::at, read_text>},
    {wire_keys::kSeq, false, store_field<&Event::seq, read_i64>},
    {wire_keys::kTurn, false, store_field<&Event::turn, read_i64>},
    {wire_keys::kNative, false, store_field<&Event::native, read_map>},
    {wire_keys::kExtra, false, store_field<&Event::extra, read_map>},
};
// The parse table's rows are checked at compile time against kEventOrder, which keeps it in step
// with the enum.
static_assert(wire_keys::in_order(kEventFields, wire_keys::kEventOrder));

constexpr RecordShape kEventShape{"struct Event"};

}  // namespace

// Only type and at are set, and at is the current time, so a fresh event already carries the two
// always-written strings besides v.
Event new_event(std::string_view type) {
  Event e;
  e.type = type;
  e.at = now_timestamp();
  return e;
}

// An enum value outside the listed cases falls through to "crash".
std::string_view error_kind_name(ProviderErrorKind kind) {
  switch (kind) {
    case ProviderErrorKind::ContextLimit:
      return kErrorKindContextLimit;
    case ProviderErrorKind::Auth:
      return "auth";
    case ProviderErrorKind::Limit:
      return "limit";
    case ProviderErrorKind::Unavailable:
      return "unavailable";
    case ProviderErrorKind::Crash:
      return "crash";
  }
  return "crash";
}

// This inverts error_kind_name by a linear search, so it depends on the names being distinct. An
// unknown name gives nullopt rather than Crash.
std::optional<ProviderErrorKind> provider_error_kind(std::string_view kind) {
  for (ProviderErrorKind k :
       {ProviderErrorKind::ContextLimit, ProviderErrorKind::Auth, ProviderErrorKind::Limit,
        ProviderErrorKind::Unavailable, ProviderErrorKind::Crash}) {
    if (error_kind_name(k) == kind) return k;
  }
  return std::nullopt;
}

Event error_event(ProviderErrorKind kind, std::string message) {
  return error_event(error_kind_name(kind), std::move(message));
}

// ok is set to false, so the serialized error event always carries "ok":false.
Event error_event(std::string_view kind, std::string message) {
  Event e = new_event(kEventError);
  e.ok = false;
  e.kind = kind;
  e.error = std::move(message);
  return e;
}

Event error_event_from_strs(std::string_view kind, std::string_view message) {
  return error_event(kind, std::string(message));
}

Event config_event(std::string_view text) {
  Event e = new_event(kEventConfig);
  e.text = text;
  return e;
}

// For program "x" and code 3 the message is "x exited with 3", and the kind is the Crash name.
Event crash_event(std::string_view provider, std::string_view program, int32_t code) {
  Event e = error_event(ProviderErrorKind::Crash, fmt::format("{} exited with {}", program, code));
  e.provider = provider;
  return e;
}

Event event_with_extra(Event event, std::string_view key, Json value) {
  event.extra[std::string(key)] = std::move(value);
  return event;
}

Event set_extra_text(Event event, std::string_view key, std::string_view text) {
  return event_with_extra(std::move(event), key, Json(std::string(text)));
}

namespace {

// Cuts `text` to at most `limit` bytes without splitting a character; true when it was cut.
bool cut_text(std::string& text, size_t limit) {
  // The cut steps back from limit over UTF-8 continuation bytes (10xxxxxx), so the kept text ends
  // before a lead byte. For example, with limit 5 and a 3-byte character at bytes 4 to 6, text[5]
  // is a continuation byte, end becomes 4, and 4 bytes remain.
  if (text.size() <= limit) return false;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

// Bounds one value that sits `depth` containers deep (a field's own value is depth 1).
bool bound_value(Json& value, int depth) {
  // Strings are cut at any depth. A container at kEventValueDepth or deeper is replaced by its
  // JSON text, which is cut in turn, so the value changes type from structured to string.
  if (value.is_string()) return cut_text(value.get_ref<std::string&>(), kEventTextBytes);
  if (!value.is_structured()) return false;
  if (depth >= kEventValueDepth) {
    std::string text = dump_json(value);
    cut_text(text, kEventTextBytes);
    value = std::move(text);
    return true;
  }
  bool changed = false;
  for (auto& member : value) changed |= bound_value(member, depth + 1);
  return changed;
}

// This is an estimate, not an exact count. Each node costs sizeof(Json), strings add their bytes,
// and each object member adds a fixed 48 plus its key length and its value's weight.
size_t value_weight(const Json& value) {
  // A node's own storage, and what it points to.
  size_t weight = sizeof(Json);
  if (value.is_string()) return weight + value.get_ref<const std::string&>().size();
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      weight += 48 + it.key().size() + value_weight(it.value());
    }
  } else if (value.is_array()) {
    for (const auto& element : value) weight += value_weight(element);
  }
  return weight;
}

}  // namespace

// extra is bounded before the cut list is added, so the list itself is never cut. The list follows
// field order: an over-long text and over-deep args give ["text","args"]. A non-object extra, null
// included, is replaced by an object, which discards its old value.
bool bound_event(Event& event) {
  Json cut = Json::array();
  for (Field f : kFieldOrder) {
    bool changed = false;
    if (f == kType || f == kSession || f == kAt) continue;  // the system's own, never long
    if (std::string* text = text_field(event, f)) {
      changed = cut_text(*text, kEventTextBytes);
    } else if (f == kArgs) {
      changed = bound_value(event.args, 1);
    } else if (f == kResult) {
      changed = bound_value(event.result, 1);
    } else if (f == kNative) {
      changed = bound_value(event.native, 1);
    } else if (f == kExtra) {
      changed = bound_value(event.extra, 1);
    }
    if (changed) cut.push_back(std::string(kNames[f]));
  }
  if (cut.empty()) return false;
  if (!event.extra.is_object()) event.extra = Json::object();
  event.extra[kExtraCut] = std::move(cut);
  return true;
}

// Unlike bound_event, this counts the type, session and at strings too.
size_t event_weight(const Event& event) {
  size_t weight = sizeof(Event);
  for (Field f : kFieldOrder) {
    if (const std::string* text = text_field(event, f)) weight += text->size();
  }
  for (const Json* value : {&event.args, &event.result, &event.native, &event.extra}) {
    weight += value_weight(*value);
  }
  return weight;
}

// Log lines use kKeyOrder, which sorts members by the bytes of their names, while frames use field
// order. Both apply the same omission rule.
void append_event_log_line(std::string& out, const Event& event) {
  append_object(out, event, kKeyOrder);
}

std::string event_log_line(const Event& event) {
  std::string out;
  append_event_log_line(out, event);
  return out;
}

void append_event_frame(std::string& out, const Event& event) {
  append_object(out, event, kFieldOrder);
}

// This mirrors append_object's omission rule, so the object holds the same members as a frame.
Json event_to_value(const Event& event) {
  Json out = Json::object();
  for (Field f : kFieldOrder) {
    if (!written(event, f)) continue;
    std::string key(kNames[f]);
    if (const std::string* text = text_field(event, f)) {
      out[key] = *text;
      continue;
    }
    switch (f) {
      case kV:
        out[key] = event.v;
        break;
      case kSeq:
        out[key] = event.seq;
        break;
      case kTurn:
        out[key] = event.turn;
        break;
      case kOk:
        out[key] = false;
        break;
      case kArgs:
        out[key] = event.args;
        break;
      case kResult:
        out[key] = event.result;
        break;
      case kNative:
        out[key] = event.native;
        break;
      case kExtra:
        out[key] = event.extra;
        break;
      default:
        break;
    }
  }
  return out;
}

// read_record fills e from the kEventFields table, and its error text is passed on unchanged. Only
// type is required, so missing members keep Event's defaults.
std::expected<Event, std::string> event_from_value(Json value) {
  Event e;
  if (auto ok = read_record<Event>(e, value, kEventShape, kEventFields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return e;
}

}  // namespace parley
