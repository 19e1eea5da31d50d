/*
 * Reads JSON values into the client's wire records and writes request lines. Each record has a
 * constexpr table of Field entries (wire key, required flag, captureless lambda that reads and
 * stores one member), and read_record walks an object's keys or an array's positions against that
 * table to fill a default-built record. Small kind readers (as_text, as_whole, as_list and the
 * like) check the JSON kind and build the message, and put stores the value or passes the message
 * on. Every table is checked at compile time by keys::in_order against its order list, and the
 * public result readers add the operation's name through for_op.
 */
#include "client/wire.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "client/sys.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

namespace keys = wire_keys;
using Read = std::expected<void, std::string>;

// ---- field kinds -----------------------------------------------------------------

std::string invalid_type(const Json& value, std::string_view expected) {
  // The description of the value's kind comes from json_kind_description; callers supply only the
  // expected part, such as "a string" or "u64".
  return fmt::format("invalid type: {}, expected {}", json_kind_description(value), expected);
}

// Only a JSON string passes; a number or boolean is never turned into text.
std::expected<std::string, std::string> as_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Null gives an empty optional; any other non-string fails with as_text's message.
std::expected<std::optional<std::string>, std::string> as_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = as_text(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Only true and false pass; 0 and 1 are numbers and fail with invalid type.
std::expected<bool, std::string> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// A whole number written without fraction or exponent, within [low, high].
template <class T>
std::expected<T, std::string> as_whole(const Json& value, std::string_view kind) {
  // A float fails here as a kind mismatch even when its value is whole, so it reports invalid
  // type, not invalid value.
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, kind));
  bool fits;
  // Unsigned storage is compared against T's maximum widened to 64 bits: 2^63 fails as i64, and
  // 4294967296 fails as u32.
  if (value.is_number_unsigned()) {
    fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  } else {
    // Signed storage: a negative number fails unless T is signed, so -1 fails as u64; a
    // non-negative one is compared against T's maximum, so 5000000000 fails as u32.
    std::int64_t n = value.get<std::int64_t>();
    fits = std::numeric_limits<T>::is_signed ? true : n >= 0;
    if (fits && n >= 0) fits = static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max();
  }
  // A number of the right kind but out of range reports invalid value, not invalid type.
  if (!fits) {
    return std::unexpected(
        fmt::format("invalid value: {}, expected {}", json_kind_description(value), kind));
  }
  // The conversion runs only after the range check, so -1 never arrives here for an unsigned T.
  return value.get<T>();
}

std::expected<std::int64_t, std::string> as_i64(const Json& value) {
  return as_whole<std::int64_t>(value, "i64");
}
std::expected<std::uint64_t, std::string> as_u64(const Json& value) {
  return as_whole<std::uint64_t>(value, "u64");
}
std::expected<std::uint32_t, std::string> as_u32(const Json& value) {
  return as_whole<std::uint32_t>(value, "u32");
}

// The whole object is returned as is; its members are not checked.
std::expected<Json, std::string> as_object(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  return value;
}

// A list whose elements are each read by `element`; the first failure fails the list.
template <class Reader>
auto as_list(const Json& value, Reader element)
    -> std::expected<std::vector<typename decltype(element(value))::value_type>, std::string> {
  using Item = typename decltype(element(value))::value_type;
  // The element reader's value_type decides the vector's element type; the size is known up front,
  // so the vector is reserved once.
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<Item> items;
  items.reserve(value.size());
  for (const Json& each : value) {
    auto item = element(each);
    // The failing element's message passes on unchanged, with no position added.
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// as_text can be passed as the element reader because it is an ordinary non-template function.
std::expected<std::vector<std::string>, std::string> as_text_list(const Json& value) {
  return as_list(value, as_text);
}

// Stores a read value into a record member, or passes the failure on.
template <class T, class U>
Read put(T& member, std::expected<U, std::string> read) {
  // On failure the member keeps its old value; read_record then discards the whole record.
  if (!read) return std::unexpected(std::move(read.error()));
  member = std::move(*read);
  return {};
}

// ---- records -----------------------------------------------------------------------

template <class T>
struct Field {
  // The key as it appears on the wire, also used in "missing field" messages.
  std::string_view name;
  // When set, leaving the key out of an object, or dropping its position from an array, fails the
  // record.
  bool required;
  // The table's lambdas capture nothing, so each converts to this plain function pointer and the
  // table can stay constexpr.
  Read (*read)(const Json&, T&);
};

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

// record_with("struct Reply", 4) gives "struct Reply with 4 elements"; a count of 1 drops the "s".
std::string record_with(std::string_view record, size_t count) {
  return fmt::format("{} with {} element{}", record, count, count == 1 ? "" : "s");
}

// Reads a record from an object (by key) or an array (by position). `record` names it in
// messages ("struct Snapshot"). Absent optional fields keep the value `into` holds.
template <class T, size_t N>
std::expected<T, std::string> read_record(const Json& value, std::string_view record,
                                          const std::array<Field<T>, N>& fields, T into,
                                          bool array_form = true) {
  if (value.is_object()) {
    // Marks which table entries appeared, so required ones can be checked after every present
    // value has been read.
    std::array<bool, N> seen{};
    // Keys come in byte order, so the first bad value reported is the one that sorts first.
    for (const auto& [key, member] : value.items()) {
      // A linear search of the table for each key; a key matching no entry is skipped without
      // error.
      for (size_t i = 0; i < N; ++i) {
        if (fields[i].name != key) continue;
        seen[i] = true;
        // A bad value stops the read at once.
        if (auto read = fields[i].read(member, into); !read) return std::unexpected(read.error());
        break;
      }
    }
    // Missing required fields are checked only after the loop, so a bad value is reported ahead of
    // a missing field, and among missing ones the first in table order wins.
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected(missing_field(fields[i].name));
      }
    }
    return into;
  }
  // Positions follow table order; Frame and Request turn this form off, so an array reaches the
  // invalid type message instead.
  if (value.is_array() && array_form) {
    size_t count = value.size();
    // Too many elements: a five-element array read as Reply (N = 4) gives "invalid length 5,
    // expected struct Reply with 4 elements".
    if (count > N) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {}", count, record_with(record, N)));
    }
    for (size_t i = 0; i < count; ++i) {
      if (auto read = fields[i].read(value[i], into); !read) return std::unexpected(read.error());
    }
    // Trailing positions left out keep their defaults unless one is required: [7] read as Reply
    // has count 1, position 1 (ok) is required, so it fails with invalid length 1.
    for (size_t i = count; i < N; ++i) {
      if (fields[i].required) {
        return std::unexpected(
            fmt::format("invalid length {}, expected {}", count, record_with(record, N)));
      }
    }
    return into;
  }
  // Neither an object nor an allowed array: a string read as Reply reports "expected struct
  // Reply".
  return std::unexpected(invalid_type(value, record));
}

// Only type is required; result takes any JSON value, args, native and extra must be objects, and
// absent fields keep Event's defaults (seq -1, ok true).
constexpr std::array<Field<Event>, 18> kEventFields{{
    {keys::kV, false, [](const Json& j, Event& e) { return put(e.v, as_i64(j)); }},
    {keys::kType, true, [](const Json& j, Event& e) { return put(e.type, as_text(j)); }},
    {keys::kSession, false, [](const Json& j, Event& e) { return put(e.session, as_text(j)); }},
    {keys::kProvider, false, [](const Json& j, Event& e) { return put(e.provider, as_text(j)); }},
    {keys::kModel, false, [](const Json& j, Event& e) { return put(e.model, as_text(j)); }},
    {keys::kText, false, [](const Json& j, Event& e) { return put(e.text, as_text(j)); }},
    {keys::kTool, false, [](const Json& j, Event& e) { return put(e.tool, as_text(j)); }},
    {keys::kId, false, [](const Json& j, Event& e) { return put(e.id, as_text(j)); }},
    {keys::kArgs, false, [](const Json& j, Event& e) { return put(e.args, as_object(j)); }},
    {keys::kResult, false,
     [](const Json& j, Event& e) { return put(e.result, std::expected<Json, std::string>(j)); }},
    {keys::kOk, false, [](const Json& j, Event& e) { return put(e.ok, as_bool(j)); }},
    {keys::kKind, false, [](const Json& j, Event& e) { return put(e.kind, as_text(j)); }},
    {keys::kError, false, [](const Json& j, Event& e) { return put(e.error, as_text(j)); }},
    {keys::kAt, false, [](const Json& j, Event& e) { return put(e.at, as_text(j)); }},
    {keys::kSeq, false, [](const Json& j, Event& e) { return put(e.seq, as_i64(j)); }},
    {keys::kTurn, false, [](const Json& j, Event& e) { return put(e.turn, as_i64(j)); }},
    {keys::kNative, false, [](const Json& j, Event& e) { return put(e.native, as_object(j)); }},
    {keys::kExtra, false, [](const Json& j, Event& e) { return put(e.extra, as_object(j)); }},
}};
// A compile-time check of this table against keys::kEventOrder; changing either one means keeping
// the two in step.
static_assert(keys::in_order(kEventFields, keys::kEventOrder));

// A single required field, so an object without it fails with "missing field".
constexpr std::array<Field<Ask::Key>, 1> kAskKeyFields{{
    {keys::kKey, true, [](const Json& j, Ask::Key& a) { return put(a.key, as_text(j)); }},
}};
static_assert(keys::in_order(kAskKeyFields, keys::kAskKeyOrder));

// bench may be null, which leaves it empty.
constexpr std::array<Field<Ask::Intelligence>, 2> kAskIntelligenceFields{{
    {keys::kValue, true,
     [](const Json& j, Ask::Intelligence& a) { return put(a.value, as_i64(j)); }},
    {keys::kBench, false,
     [](const Json& j, Ask::Intelligence& a) { return put(a.bench, as_optional_text(j)); }},
}};
static_assert(keys::in_order(kAskIntelligenceFields, keys::kAskIntelligenceOrder));

// Only model is required; provider may be null, effort and fast keep their defaults when absent.
constexpr std::array<Field<Ask::Model>, 4> kAskModelFields{{
    {keys::kProvider, false,
     [](const Json& j, Ask::Model& a) { return put(a.provider, as_optional_text(j)); }},
    {keys::kModel, true, [](const Json& j, Ask::Model& a) { return put(a.model, as_text(j)); }},
    {keys::kEffort, false, [](const Json& j, Ask::Model& a) { return put(a.effort, as_text(j)); }},
    {keys::kFast, false, [](const Json& j, Ask::Model& a) { return put(a.fast, as_bool(j)); }},
}};
static_assert(keys::in_order(kAskModelFields, keys::kAskModelOrder));

// Reads the variant named by `tag` from `fields` (an object, or the array after the tag).
std::expected<Ask, std::string> ask_variant(const Json& tag, const Json& fields) {
  // The tag must be a string; a number here reports "expected variant identifier".
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  const std::string& name = tag.get_ref<const std::string&>();
  // Moves whichever struct was read into the matching alternative of Ask's variant.
  auto wrap = [](auto read) -> std::expected<Ask, std::string> {
    if (!read) return std::unexpected(read.error());
    return Ask{std::move(*read)};
  };
  // In object form `fields` is the whole object, tag included; the tag key matches no table entry,
  // so it is ignored.
  if (name == keys::kAskByKey)
    return wrap(read_record(fields, "struct variant Ask::Key", kAskKeyFields, Ask::Key{}));
  if (name == keys::kAskByIntelligence) {
    return wrap(read_record(fields, "struct variant Ask::Intelligence", kAskIntelligenceFields,
                            Ask::Intelligence{}));
  }
  if (name == keys::kAskByModel) {
    return wrap(read_record(fields, "struct variant Ask::Model", kAskModelFields, Ask::Model{}));
  }
  // An unknown tag names all three accepted variants in the message.
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", name,
                                     keys::kAskByKey, keys::kAskByIntelligence, keys::kAskByModel));
}

// Every Snapshot field is required; ask goes through ask_from_value, and queued must be a
// non-negative whole number.
constexpr std::array<Field<Snapshot>, 11> kSnapshotFields{{
    {keys::kSession, true, [](const Json& j, Snapshot& s) { return put(s.session, as_text(j)); }},
    {keys::kStatus, true, [](const Json& j, Snapshot& s) { return put(s.status, as_text(j)); }},
    {keys::kAsk, true, [](const Json& j, Snapshot& s) { return put(s.ask, ask_from_value(j)); }},
    {keys::kProviders, true,
     [](const Json& j, Snapshot& s) { return put(s.providers, as_text_list(j)); }},
    {keys::kProvider, true, [](const Json& j, Snapshot& s) { return put(s.provider, as_text(j)); }},
    {keys::kModel, true, [](const Json& j, Snapshot& s) { return put(s.model, as_text(j)); }},
    {keys::kEffort, true, [](const Json& j, Snapshot& s) { return put(s.effort, as_text(j)); }},
    {keys::kCwd, true, [](const Json& j, Snapshot& s) { return put(s.cwd, as_text(j)); }},
    {keys::kSeq, true, [](const Json& j, Snapshot& s) { return put(s.seq, as_i64(j)); }},
    {keys::kInTurn, true, [](const Json& j, Snapshot& s) { return put(s.in_turn, as_bool(j)); }},
    {keys::kQueued, true, [](const Json& j, Snapshot& s) { return put(s.queued, as_u64(j)); }},
}};
static_assert(keys::in_order(kSnapshotFields, keys::kSnapshotOrder));

// effort and fast may be left out.
constexpr std::array<Field<Pick>, 4> kPickFields{{
    {keys::kProvider, true, [](const Json& j, Pick& p) { return put(p.provider, as_text(j)); }},
    {keys::kModel, true, [](const Json& j, Pick& p) { return put(p.model, as_text(j)); }},
    {keys::kEffort, false, [](const Json& j, Pick& p) { return put(p.effort, as_text(j)); }},
    {keys::kFast, false, [](const Json& j, Pick& p) { return put(p.fast, as_bool(j)); }},
}};
static_assert(keys::in_order(kPickFields, keys::kPickOrder));

// id and ok are required; result is kept as any JSON value, and error may be null.
constexpr std::array<Field<Reply>, 4> kReplyFields{{
    {keys::kId, true, [](const Json& j, Reply& r) { return put(r.id, as_i64(j)); }},
    {keys::kOk, true, [](const Json& j, Reply& r) { return put(r.ok, as_bool(j)); }},
    {keys::kResult, false,
     [](const Json& j, Reply& r) { return put(r.result, std::expected<Json, std::string>(j)); }},
    {keys::kError, false,
     [](const Json& j, Reply& r) { return put(r.error, as_optional_text(j)); }},
}};
static_assert(keys::in_order(kReplyFields, keys::kReplyOrder));

// An optional record: null gives none.
template <class T>
std::expected<std::optional<T>, std::string> optional_record(
    const Json& value, std::expected<T, std::string> (*reader)(const Json&)) {
  // Null gives none, so a frame can send its event or snapshot key as null.
  if (value.is_null()) return std::optional<T>();
  auto read = reader(value);
  if (!read) return std::unexpected(read.error());
  return std::optional<T>(std::move(*read));
}

// Only stream and session are required; event and snapshot each accept null or a full record.
constexpr std::array<Field<Frame>, 4> kFrameFields{{
    {keys::kStream, true, [](const Json& j, Frame& f) { return put(f.stream, as_text(j)); }},
    {keys::kSession, true, [](const Json& j, Frame& f) { return put(f.session, as_text(j)); }},
    {keys::kEvent, false,
     [](const Json& j, Frame& f) { return put(f.event, optional_record(j, event_from_value)); }},
    {keys::kSnapshot, false,
     [](const Json& j, Frame& f) {
       return put(f.snapshot, optional_record(j, snapshot_from_value));
     }},
}};
static_assert(keys::in_order(kFrameFields, keys::kFrameOrder));

// protocol and pid must fit 32 bits unsigned; every field is required.
constexpr std::array<Field<DaemonInfo>, 5> kDaemonInfoFields{{
    {keys::kProtocol, true,
     [](const Json& j, DaemonInfo& d) { return put(d.protocol, as_u32(j)); }},
    {keys::kVersion, true, [](const Json& j, DaemonInfo& d) { return put(d.version, as_text(j)); }},
    {keys::kPid, true, [](const Json& j, DaemonInfo& d) { return put(d.pid, as_u32(j)); }},
    {keys::kStarted, true, [](const Json& j, DaemonInfo& d) { return put(d.started, as_text(j)); }},
    {keys::kHome, true, [](const Json& j, DaemonInfo& d) { return put(d.home, as_text(j)); }},
}};
static_assert(keys::in_order(kDaemonInfoFields, keys::kDaemonInfoOrder));

// The nested snapshot is read by the full Snapshot reader, so any of its fields missing fails the
// Opened reply.
constexpr std::array<Field<Opened>, 4> kOpenedFields{{
    {keys::kSession, true, [](const Json& j, Opened& o) { return put(o.session, as_text(j)); }},
    {keys::kReplayed, true, [](const Json& j, Opened& o) { return put(o.replayed, as_u64(j)); }},
    {keys::kListeners, true, [](const Json& j, Opened& o) { return put(o.listeners, as_u64(j)); }},
    {keys::kSnapshot, true,
     [](const Json& j, Opened& o) { return put(o.snapshot, snapshot_from_value(j)); }},
}};
static_assert(keys::in_order(kOpenedFields, keys::kOpenedOrder));

// A single required boolean; its name in the message comes from the op the caller passes.
constexpr std::array<Field<Accepted>, 1> kAcceptedFields{{
    {keys::kAccepted, true, [](const Json& j, Accepted& a) { return put(a.accepted, as_bool(j)); }},
}};
static_assert(keys::in_order(kAcceptedFields, keys::kAcceptedOrder));

// A single required boolean; a number here fails with invalid type.
constexpr std::array<Field<Stopped>, 1> kStoppedFields{{
    {keys::kStopped, true, [](const Json& j, Stopped& s) { return put(s.stopped, as_bool(j)); }},
}};
static_assert(keys::in_order(kStoppedFields, keys::kStoppedOrder));

// Both the nested snapshot and the listener count are required.
constexpr std::array<Field<Status>, 2> kStatusFields{{
    {keys::kSnapshot, true,
     [](const Json& j, Status& s) { return put(s.snapshot, snapshot_from_value(j)); }},
    {keys::kListeners, true, [](const Json& j, Status& s) { return put(s.listeners, as_u64(j)); }},
}};
static_assert(keys::in_order(kStatusFields, keys::kStatusOrder));

// The same layout as Status, read as its own record for each entry of a session list.
constexpr std::array<Field<LiveSession>, 2> kLiveSessionFields{{
    {keys::kSnapshot, true,
     [](const Json& j, LiveSession& s) { return put(s.snapshot, snapshot_from_value(j)); }},
    {keys::kListeners, true,
     [](const Json& j, LiveSession& s) { return put(s.listeners, as_u64(j)); }},
}};
static_assert(keys::in_order(kLiveSessionFields, keys::kLiveSessionOrder));

// Has the plain-function shape as_list needs for each element of a session list.
std::expected<LiveSession, std::string> live_session_from_value(const Json& value) {
  return read_record(value, "struct LiveSession", kLiveSessionFields, LiveSession{});
}

// One bad session entry fails the whole list with that entry's message.
constexpr std::array<Field<Sessions>, 1> kSessionsFields{{
    {keys::kSessions, true,
     [](const Json& j, Sessions& s) {
       return put(s.sessions, as_list(j, live_session_from_value));
     }},
}};
static_assert(keys::in_order(kSessionsFields, keys::kSessionsOrder));

// Each history entry is read by event_from_value; the first bad one fails the list.
constexpr std::array<Field<History>, 1> kHistoryFields{{
    {keys::kEvents, true,
     [](const Json& j, History& h) { return put(h.events, as_list(j, event_from_value)); }},
}};
static_assert(keys::in_order(kHistoryFields, keys::kHistoryOrder));

// Only op is required; the optional members accept null, which leaves them unset and so left out
// when the request is written again.
constexpr std::array<Field<Request>, 10> kRequestFields{{
    {keys::kId, false, [](const Json& j, Request& r) { return put(r.id, as_i64(j)); }},
    {keys::kOp, true, [](const Json& j, Request& r) { return put(r.op, as_text(j)); }},
    {keys::kSession, false,
     [](const Json& j, Request& r) { return put(r.session, as_optional_text(j)); }},
    {keys::kText, false,
     [](const Json& j, Request& r) { return put(r.text, as_optional_text(j)); }},
    {keys::kProviders, false,
     [](const Json& j, Request& r) {
       // A default-constructed std::expected holds a value-initialized optional, so null stores
       // none.
       if (j.is_null())
         return put(r.providers,
                    std::expected<std::optional<std::vector<std::string>>, std::string>());
       return put(r.providers, as_text_list(j));
     }},
    {keys::kCwd, false, [](const Json& j, Request& r) { return put(r.cwd, as_optional_text(j)); }},
    {keys::kFrom, false,
     [](const Json& j, Request& r) {
       // The same default-constructed expected stores none for null; any other value must be an
       // i64.
       if (j.is_null())
         return put(r.from, std::expected<std::optional<std::int64_t>, std::string>());
       return put(r.from, as_i64(j));
     }},
    {keys::kWhat, false,
     [](const Json& j, Request& r) { return put(r.what, as_optional_text(j)); }},
    {keys::kValue, false,
     [](const Json& j, Request& r) { return put(r.value, std::expected<Json, std::string>(j)); }},
    {keys::kProvider, false,
     [](const Json& j, Request& r) { return put(r.provider, as_optional_text(j)); }},
}};
static_assert(keys::in_order(kRequestFields, keys::kRequestOrder));

// Prefixes a result reader's reason with the operation's name.
template <class T>
std::expected<T, std::string> for_op(std::expected<T, std::string> read, std::string_view op) {
  // With op "x" and reason "missing field `pid`" the message is "bad x reply from daemon: missing
  // field `pid`".
  if (!read) return std::unexpected(fmt::format("bad {} reply from daemon: {}", op, read.error()));
  return read;
}

}  // namespace

std::expected<Reply, std::string> reply_from_value(const Json& value) {
  return read_record(value, "struct Reply", kReplyFields, Reply{});
}

std::expected<Frame, std::string> frame_from_value(const Json& value) {
  // Array form is off: a frame must arrive as an object.
  return read_record(value, "struct Frame", kFrameFields, Frame{}, /*array_form=*/false);
}

std::expected<Event, std::string> event_from_value(const Json& value) {
  return read_record(value, "struct Event", kEventFields, Event{});
}

std::expected<Snapshot, std::string> snapshot_from_value(const Json& value) {
  return read_record(value, "struct Snapshot", kSnapshotFields, Snapshot{});
}

std::expected<Ask, std::string> ask_from_value(const Json& value) {
  // Object form: the tag is one member, found by key before the variant is chosen.
  if (value.is_object()) {
    auto tag = value.find(keys::kHow);
    if (tag == value.end()) return std::unexpected(missing_field(keys::kHow));
    return ask_variant(*tag, value);
  }
  if (value.is_array()) {
    // An empty array has no tag, so it reports the missing tag key.
    if (value.empty()) return std::unexpected(missing_field(keys::kHow));
    Json rest = Json::array();
    // The elements after the tag are copied into a new array so the variant's fields start at
    // position 0.
    for (size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
    return ask_variant(value[0], rest);
  }
  // Neither an object nor an array, e.g. a string, reports "expected internally tagged enum Ask".
  return std::unexpected(invalid_type(value, "internally tagged enum Ask"));
}

std::expected<Pick, std::string> pick_from_value(const Json& value) {
  return read_record(value, "struct Pick", kPickFields, Pick{});
}

std::expected<DaemonInfo, std::string> daemon_info_from_value(const Json& value) {
  return for_op(read_record(value, "struct DaemonInfo", kDaemonInfoFields, DaemonInfo{}),
                keys::kOpPing);
}

std::expected<Opened, std::string> opened_from_value(const Json& value) {
  return for_op(read_record(value, "struct Opened", kOpenedFields, Opened{}), keys::kOpOpen);
}

std::expected<Accepted, std::string> accepted_from_value(const Json& value, std::string_view op) {
  return for_op(read_record(value, "struct Accepted", kAcceptedFields, Accepted{}), op);
}

std::expected<Stopped, std::string> stopped_from_value(const Json& value) {
  return for_op(read_record(value, "struct Stopped", kStoppedFields, Stopped{}), keys::kOpStop);
}

std::expected<Status, std::string> status_from_value(const Json& value) {
  return for_op(read_record(value, "struct Status", kStatusFields, Status{}), keys::kOpStatus);
}

std::expected<Sessions, std::string> sessions_from_value(const Json& value) {
  return for_op(read_record(value, "struct Sessions", kSessionsFields, Sessions{}),
                keys::kOpSessions);
}

std::expected<History, std::string> history_from_value(const Json& value) {
  return for_op(read_record(value, "struct History", kHistoryFields, History{}), keys::kOpEvents);
}

std::expected<std::vector<std::string>, std::string> provider_names_from_value(const Json& value) {
  // A bare list of strings, checked only for kind.
  return for_op(as_text_list(value), keys::kOpProviders);
}

std::expected<DialTable, std::string> dial_from_value(const Json& value) {
  auto read = [&]() -> std::expected<DialTable, std::string> {
    // Each key is a level written as decimal text: "3" gives 3, "-2" gives -2, while "+3" or "3.5"
    // fails.
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    DialTable table;
    for (const auto& [key, pick] : value.items()) {
      auto level = parse_decimal_i64(key, /*allow_plus=*/false);
      if (!level) {
        return std::unexpected(
            fmt::format("invalid value: string {}, expected a whole number",
                        Json(key).dump(-1, ' ', false, Json::error_handler_t::replace)));
      }
      auto read_pick = pick_from_value(pick);
      if (!read_pick) return std::unexpected(read_pick.error());
      // Two keys naming one level, such as "0" and "-0", leave the pick of the one iterated last;
      // the map orders levels however the keys arrive.
      table[*level] = std::move(*read_pick);
    }
    return table;
  };
  return for_op(read(), keys::kOpDial);
}

Request request_with_session(Request request, std::string_view session) {
  // The request is taken by value, so the caller's copy keeps its old session.
  request.session = std::string(session);
  return request;
}

std::expected<Request, std::string> request_from_value(const Json& value) {
  // Array form is off and unknown keys are ignored; only op must be present.
  return read_record(value, "struct Request", kRequestFields, Request{}, /*array_form=*/false);
}

std::expected<std::string, std::string> encode_request(const Request& request) {
  // Built member by member, so the order of these calls alone fixes the order in the line.
  std::string line;
  line.reserve(128);
  std::string failure;
  // Appends `"name":<value>` with the value written by the JSON writer.
  auto member = [&](std::string_view name, const Json& value) {
    // After the first failure later members are skipped, so `failure` keeps the first message.
    if (!failure.empty()) return;
    auto text = compact_json(value);
    if (!text) {
      failure = text.error();
      return;
    }
    // An empty line means no member yet, so the first one opens the brace and each later one adds
    // a comma.
    line += line.empty() ? "{\"" : ",\"";
    line += name;
    line += "\":";
    line += *text;
  };
  // id and op are always written, id even when 0; with only id 3 and op set, the line holds those
  // two members and the closing brace.
  member(keys::kId, request.id);
  member(keys::kOp, request.op);
  if (request.session) member(keys::kSession, *request.session);
  if (request.text) member(keys::kText, *request.text);
  if (request.providers) member(keys::kProviders, *request.providers);
  if (request.cwd) member(keys::kCwd, *request.cwd);
  if (request.from) member(keys::kFrom, *request.from);
  if (request.what) member(keys::kWhat, *request.what);
  // A null value means unset, so it is left out rather than written as null.
  if (!request.value.is_null()) member(keys::kValue, request.value);
  if (request.provider) member(keys::kProvider, *request.provider);
  // On failure no partial line is returned, only the writer's message.
  if (!failure.empty()) return std::unexpected(failure);
  // No line feed is added; the caller ends the line.
  line += '}';
  return line;
}

}  // namespace parley
