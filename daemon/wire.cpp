#include "daemon/wire.h"

#include <array>

#include <fmt/format.h>

#include "core/choose/ask.h"
#include "core/shared/record_reader.h"
#include "daemon/client_link.h"

namespace parley::wire {
namespace {

using RequestField = RecordField<Request>;

std::expected<void, std::string> read_id(Request& request, Json& value) {
  auto id = read_i64(value);
  if (!id) return std::unexpected(std::move(id.error()));
  request.id = *id;
  return {};
}

std::expected<void, std::string> read_from(Request& request, Json& value) {
  if (value.is_null()) return {};
  auto from = read_i64(value);
  if (!from) return std::unexpected(std::move(from.error()));
  request.from = *from;
  return {};
}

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

std::expected<void, std::string> read_value(Request& request, Json& value) {
  request.value = std::move(value);
  return {};
}

template <std::optional<std::string> Request::*member>
std::expected<void, std::string> read_optional(Request& request, Json& value) {
  auto text = read_optional_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  request.*member = std::move(*text);
  return {};
}

constexpr std::array<RequestField, 10> kRequestFields{{
    {"id", false, read_id},
    {"op", true, store_field<&Request::op, read_text>},
    {"session", false, read_optional<&Request::session>},
    {"text", false, read_optional<&Request::text>},
    {"providers", false, read_providers},
    {"cwd", false, read_optional<&Request::cwd>},
    {"from", false, read_from},
    {"what", false, read_optional<&Request::what>},
    {"value", false, read_value},
    {"provider", false, read_optional<&Request::provider>},
}};

constexpr RecordShape kRequestShape{"struct Request"};

void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  append_json_string(out, value);
  out += ',';
}

}  // namespace

std::expected<Request, std::string> read_request(std::string_view line) {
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
  std::string out = fmt::format(R"({{"id":{},"ok":{})", reply.id, reply.ok ? "true" : "false");
  if (!reply.ok) {
    out += R"(,"error":)";
    append_json_string(out, reply.error);
  } else if (!reply.result.is_null()) {
    out += R"(,"result":)";
    out += dump_json(reply.result);
  }
  out += '}';
  return out;
}

void write_reply(ClientLink& link, const Reply& reply) {
  queue_line(link, reply_to_json(reply));
}

Frame make_event_frame(std::string session, Event event, Snapshot snapshot) {
  return Frame{std::string(kStreamEvent), std::move(session), std::move(event),
               std::move(snapshot)};
}

Frame make_gone_frame(std::string session, Snapshot snapshot) {
  return Frame{std::string(kStreamGone), std::move(session), std::nullopt, std::move(snapshot)};
}

std::string frame_to_json(const Frame& frame) {
  std::string out = "{";
  append_text_member(out, "stream", frame.stream);
  append_key(out, "session");
  append_json_string(out, frame.session);
  if (frame.event) {
    out += ',';
    append_key(out, "event");
    append_event_frame(out, *frame.event);
  }
  if (frame.snapshot) {
    out += ',';
    append_key(out, "snapshot");
    append_snapshot_frame(out, *frame.snapshot);
  }
  out += '}';
  return out;
}

void append_snapshot_frame(std::string& out, const Snapshot& s) {
  out += '{';
  append_text_member(out, "session", s.session);
  append_text_member(out, "status", s.status);
  append_key(out, "ask");
  append_ask_frame(out, s.ask);
  out += ",\"providers\":[";
  for (size_t i = 0; i < s.providers.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, s.providers[i]);
  }
  out += "],";
  append_text_member(out, "provider", s.provider);
  append_text_member(out, "model", s.model);
  append_text_member(out, "effort", s.effort);
  append_text_member(out, "cwd", s.cwd);
  out += fmt::format(R"("seq":{},"in_turn":{},"queued":{}}})", s.seq, s.in_turn ? "true" : "false",
                     s.queued);
}

Json snapshot_to_value(const Snapshot& s) {
  Json value = Json::object();
  value["session"] = s.session;
  value["status"] = s.status;
  value["ask"] = ask_to_value(s.ask);
  value["providers"] = s.providers;
  value["provider"] = s.provider;
  value["model"] = s.model;
  value["effort"] = s.effort;
  value["cwd"] = s.cwd;
  value["seq"] = s.seq;
  value["in_turn"] = s.in_turn;
  value["queued"] = s.queued;
  return value;
}

}  // namespace parley::wire
