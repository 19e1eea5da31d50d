#include "cli/render.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/sys.h"

namespace parley {
namespace {

// Compact text of a value the client read from the socket (always valid UTF-8).
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON object written member by member, in the order members are added.
class OrderedObject {
 public:
  void add_text(std::string_view key, std::string value_text) {
    text_ += first_ ? "{" : ",";
    first_ = false;
    text_ += compact(Json(key));
    text_ += ':';
    text_ += value_text;
  }
  void add(std::string_view key, const Json& value) { add_text(key, compact(value)); }
  std::string finish() && { return first_ ? "{}" : text_ + "}"; }

 private:
  std::string text_;
  bool first_ = true;
};

// The event's members that the wire writes, in field order, under the omission rules:
// texts when not empty, objects when not empty, result when not null, ok only when false,
// seq and turn when not negative; v, type and at always.
std::vector<std::pair<const char*, Json>> event_members(const Event& e) {
  std::vector<std::pair<const char*, Json>> members;
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) members.emplace_back(key, value);
  };
  auto object = [&](const char* key, const Json& value) {
    if (value.is_object() && !value.empty()) members.emplace_back(key, value);
  };
  members.emplace_back("v", e.v);
  members.emplace_back("type", e.type);
  text("session", e.session);
  text("provider", e.provider);
  text("model", e.model);
  text("text", e.text);
  text("tool", e.tool);
  text("id", e.id);
  object("args", e.args);
  if (!e.result.is_null()) members.emplace_back("result", e.result);
  if (!e.ok) members.emplace_back("ok", false);
  text("kind", e.kind);
  text("error", e.error);
  members.emplace_back("at", e.at);
  if (e.seq >= 0) members.emplace_back("seq", e.seq);
  if (e.turn >= 0) members.emplace_back("turn", e.turn);
  object("native", e.native);
  object("extra", e.extra);
  return members;
}

// The Ask's text with "how" first, as frames carry it.
std::string ask_line(const Ask& ask) {
  OrderedObject out;
  if (auto* key = std::get_if<Ask::Key>(&ask.how)) {
    out.add("how", "key");
    out.add("key", key->key);
  } else if (auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    out.add("how", "intelligence");
    out.add("value", level->value);
    if (level->bench) out.add("bench", *level->bench);
  } else {
    const auto& model = std::get<Ask::Model>(ask.how);
    out.add("how", "model");
    if (model.provider) out.add("provider", *model.provider);
    out.add("model", model.model);
    out.add("effort", model.effort);
    out.add("fast", model.fast);
  }
  return std::move(out).finish();
}

std::string snapshot_line(const Snapshot& s) {
  OrderedObject out;
  out.add("session", s.session);
  out.add("status", s.status);
  out.add_text("ask", ask_line(s.ask));
  out.add("providers", s.providers);
  out.add("provider", s.provider);
  out.add("model", s.model);
  out.add("effort", s.effort);
  out.add("cwd", s.cwd);
  out.add("seq", s.seq);
  out.add("in_turn", s.in_turn);
  out.add("queued", s.queued);
  return std::move(out).finish();
}

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

}  // namespace

Json event_to_json(const Event& event) {
  Json object = Json::object();
  for (auto& [key, value] : event_members(event)) object[key] = std::move(value);
  return object;
}

std::string frame_line(const Frame& frame) {
  OrderedObject out;
  out.add("stream", frame.stream);
  out.add("session", frame.session);
  if (frame.event) {
    OrderedObject event;
    for (auto& [key, value] : event_members(*frame.event)) event.add(key, value);
    out.add_text("event", std::move(event).finish());
  }
  if (frame.snapshot) out.add_text("snapshot", snapshot_line(*frame.snapshot));
  return std::move(out).finish();
}

Json ask_to_json(const Ask& ask) {
  Json out = Json::object();
  if (auto* key = std::get_if<Ask::Key>(&ask.how)) {
    out["how"] = "key";
    out["key"] = key->key;
  } else if (auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    out["how"] = "intelligence";
    out["value"] = level->value;
    if (level->bench) out["bench"] = *level->bench;
  } else {
    const auto& model = std::get<Ask::Model>(ask.how);
    out["how"] = "model";
    out["model"] = model.model;
    out["effort"] = model.effort;
    out["fast"] = model.fast;
    if (model.provider) out["provider"] = *model.provider;
  }
  return out;
}

Json snapshot_to_json(const Snapshot& s) {
  return Json{{"session", s.session},     {"status", s.status},     {"ask", ask_to_json(s.ask)},
              {"providers", s.providers}, {"provider", s.provider}, {"model", s.model},
              {"effort", s.effort},       {"cwd", s.cwd},           {"seq", s.seq},
              {"in_turn", s.in_turn},     {"queued", s.queued}};
}

CommandResult render_event(const Event& e, OutputMode mode, Streams streams) {
  if (mode != OutputMode::text) {
    write_line(streams.out, compact(event_to_json(e)));
    return {};
  }
  const std::string& type = e.type;
  if (type == "text") {
    write_line(streams.out, e.text);
    // Each piece of the answer shows as soon as it arrives, also through a pipe.
    if (std::fflush(streams.out) != 0) return std::unexpected(errno_text(errno));
    return {};
  }
  std::string line;
  if (type == "end") {
    return {};
  } else if (type == "start") {
    line = "> " + e.text;
  } else if (type == "injected") {
    line = ">> " + e.text;
  } else if (type == "thinking") {
    line = "[thinking]";
  } else if (type == "tool.call") {
    line =
        fmt::format("[tool {} {}]", e.tool, compact(e.args.is_object() ? e.args : Json::object()));
  } else if (type == "tool.result") {
    line = fmt::format("[tool {} {}]", e.tool, e.ok ? "ok" : "failed");
  } else if (type == "error") {
    line = e.kind.empty() ? "[error] " + e.error : fmt::format("[error/{}] {}", e.kind, e.error);
  } else if (type == "config") {
    line = "[config: " + e.text + "]";
  } else if (type == "new_session") {
    line = "[new native session: " + e.provider + "]";
  } else if (type == "switch_provider") {
    line = "[provider \u2192 " + e.provider + "]";
  } else {
    line = "[" + type + "]";
  }
  write_line(streams.err, line);
  return {};
}

CommandResult render_frame(const Frame& frame, OutputMode mode, Streams streams) {
  if (mode == OutputMode::frames) {
    write_line(streams.out, frame_line(frame));
    return {};
  }
  if (frame.event) return render_event(*frame.event, mode, streams);
  if (mode == OutputMode::text && frame.stream == "gone")
    write_line(streams.err, "[session stopped]");
  return {};
}

void print_json_value(const Json& value, Streams streams) {
  if (value.is_string()) {
    write_line(streams.out, value.get_ref<const std::string&>());
    return;
  }
  auto text = pretty_json(value);
  write_line(streams.out, text ? *text : "");
}

}  // namespace parley
