/*
 * Decodes one request line into a Request, and encodes replies and stream frames as single-line
 * JSON text. Decoding parses the line with duplicate keys refused, then hands it to read_record
 * with a table of per-key readers kept in kRequestOrder's order. Encoding builds the text by hand.
 * A reply carries id and ok, then either error or a non-null result. A frame carries stream and
 * session, then an optional event and snapshot.
 */
#include "daemon/wire.h"

#include <array>

#include <fmt/format.h>

#include "core/choose/ask.h"
#include "core/shared/record_reader.h"
#include "core/shared/wire_keys.h"
#include "daemon/client_link.h"

namespace parley::wire {
namespace {

namespace keys = wire_keys;
using RequestField = RecordField<Request>;

// The id is read as a 64-bit integer, and any error is passed through unchanged.
std::expected<void, std::string> read_id(Request& request, Json& value) {
  auto id = read_i64(value);
  if (!id) return std::unexpected(std::move(id.error()));
  request.id = *id;
  return {};
}

// A null from is ignored, leaving request.from untouched.
std::expected<void, std::string> read_from(Request& request, Json& value) {
  if (value.is_null()) return {};
  auto from = read_i64(value);
  if (!from) return std::unexpected(std::move(from.error()));
  request.from = *from;
  return {};
}

// A null providers is ignored. Otherwise every element must be text, and the first bad one fails
// before request.providers is assigned.
std::expected<void, std::string> read_providers(Request& request, Json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> names;
  names.reserve(value.size());
  for (Json& element : value) {
    auto name = read_text(element);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }
  request.providers = std::move(names);
  return {};
}

// value is moved out of the parsed document as it is, so no type is enforced here.
std::expected<void, std::string> read_value(Request& request, Json& value) {
  request.value = std::move(value);
  return {};
}

// One reader template serves each optional text member, chosen by pointer to member.
template <std::optional<std::string> Request::*member>
std::expected<void, std::string> read_optional(Request& request, Json& value) {
  auto text = read_optional_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  request.*member = std::move(*text);
  return {};
}

// A field added here must take the same position in kRequestOrder, or the static_assert stops the
// build.
constexpr std::array<RequestField, 10> kRequestFields{{
    {keys::kId, false, read_id},
    {keys::kOp, true, store_field<&Request::op, read_text>},
    {keys::kSession, false, read_optional<&Request::session>},
    {keys::kText, false, read_optional<&Request::text>},
    {keys::kProviders, false, read_providers},
    {keys::kCwd, false, read_optional<&Request::cwd>},
    {keys::kFrom, false, read_from},
    {keys::kWhat, false, read_optional<&Request::what>},
    {keys::kValue, false, read_value},
    {keys::kProvider, false, read_optional<&Request::provider>},
}};
static_assert(keys::in_order(kRequestFields, keys::kRequestOrder));

constexpr RecordShape kRequestShape{"struct Request"};

void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  append_json_string(out, value);
}

}  // namespace

std::expected<Request, std::string> read_request(std::string_view line) {
  // Duplicate keys are refused when parsing, so one key cannot carry two values.
  auto value = parse_json(line, {.reject_duplicate_keys = true});
  if (!value) return std::unexpected(std::move(value.error()));
  Request request;
  if (auto ok = read_record<Request>(request, *value, kRequestShape, kRequestFields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return request;
}

Reply success_reply(int64_t id, Json result) {
  return Reply{.id = id, .ok = true, .result = std::move(result)};
}

Reply failure_reply(int64_t id, std::string error) {
  return Reply{.id = id, .ok = false, .error = std::move(error)};
}

std::string reply_to_json(const Reply& reply) {
  std::string out = "{";
  append_key(out, keys::kId);
  out += fmt::format_int(reply.id).c_str();
  out += ',';
  append_key(out, keys::kOk);
  out += reply.ok ? "true" : "false";
  // A failure always carries its error text. A success omits result when it is null, leaving only
  // id and ok.
  if (!reply.ok) {
    out += ',';
    append_text_member(out, keys::kError, reply.error);
  } else if (!reply.result.is_null()) {
    out += ',';
    append_key(out, keys::kResult);
    out += dump_json(reply.result);
  }
  out += '}';
  return out;
}

void write_reply(ClientLink& link, const Reply& reply) {
  queue_line(link, reply_to_json(reply));
}

// An event frame carries both the event and the snapshot, while a gone frame has no event.
Frame make_event_frame(std::string session, Event event, Snapshot snapshot) {
  return Frame{std::string(kStreamEvent), std::move(session), std::move(event),
               std::move(snapshot)};
}

Frame make_gone_frame(std::string session, Snapshot snapshot) {
  return Frame{std::string(kStreamGone), std::move(session), std::nullopt, std::move(snapshot)};
}

namespace {

// A null event or snapshot pointer leaves that member out entirely. stream and session are always
// written first.
void append_frame(std::string& out, std::string_view stream, std::string_view session,
                  const Event* event, const Snapshot* snapshot) {
  out += '{';
  append_text_member(out, keys::kStream, stream);
  out += ',';
  append_text_member(out, keys::kSession, session);
  if (event) {
    out += ',';
    append_key(out, keys::kEvent);
    append_event_frame(out, *event);
  }
  if (snapshot) {
    out += ',';
    append_key(out, keys::kSnapshot);
    append_snapshot_frame(out, *snapshot);
  }
  out += '}';
}

}  // namespace

std::string frame_to_json(const Frame& frame) {
  std::string out;
  append_frame(out, frame.stream, frame.session, frame.event ? &*frame.event : nullptr,
               frame.snapshot ? &*frame.snapshot : nullptr);
  return out;
}

// Appends a whole event frame plus its newline to out, so several lines can be built into one
// buffer without making a Frame.
void append_event_frame_line(std::string& out, std::string_view session, const Event& event,
                             const Snapshot& snapshot) {
  append_frame(out, kStreamEvent, session, &event, &snapshot);
  out += '\n';
}

// Writes the members in a fixed order by hand. member adds a trailing comma but number does not,
// which is why a comma follows seq and queued closes the object.
void append_snapshot_frame(std::string& out, const Snapshot& s) {
  auto member = [&out](std::string_view key, std::string_view value) {
    append_text_member(out, key, value);
    out += ',';
  };
  auto number = [&out](std::string_view key, auto value) {
    append_key(out, key);
    out += fmt::format_int(value).c_str();
  };
  out += '{';
  member(keys::kSession, s.session);
  member(keys::kStatus, s.status);
  append_key(out, keys::kAsk);
  append_ask_frame(out, s.ask);
  out += ',';
  append_key(out, keys::kProviders);
  out += '[';
  for (size_t i = 0; i < s.providers.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, s.providers[i]);
  }
  out += "],";
  member(keys::kProvider, s.provider);
  member(keys::kModel, s.model);
  member(keys::kEffort, s.effort);
  member(keys::kCwd, s.cwd);
  number(keys::kSeq, s.seq);
  out += ',';
  append_key(out, keys::kInTurn);
  out += s.in_turn ? "true," : "false,";
  number(keys::kQueued, s.queued);
  out += '}';
}

// Holds the same members as append_snapshot_frame, but as a Json value. ask goes through
// ask_to_value here instead of append_ask_frame.
Json snapshot_to_value(const Snapshot& s) {
  Json value = Json::object();
  value[keys::kSession] = s.session;
  value[keys::kStatus] = s.status;
  value[keys::kAsk] = ask_to_value(s.ask);
  value[keys::kProviders] = s.providers;
  value[keys::kProvider] = s.provider;
  value[keys::kModel] = s.model;
  value[keys::kEffort] = s.effort;
  value[keys::kCwd] = s.cwd;
  value[keys::kSeq] = s.seq;
  value[keys::kInTurn] = s.in_turn;
  value[keys::kQueued] = s.queued;
  return value;
}

}  // namespace parley::wire
