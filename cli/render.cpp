/*
 * Turns events, frames, snapshots and command results into printed output. Two encodings exist
 * side by side. event_to_value, ask_to_value and snapshot_to_value build Json objects, whose keys
 * come out sorted. frame_line builds OrderedObject text, which keeps the wire's field order.
 * event_members is the one member list both event encodings read, so their omission rules match.
 * render_frame chooses by OutputMode: frames prints frame_line; otherwise events go through
 * render_event, and a gone stream prints a notice in text mode only.
 */
#include "cli/render.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/sys.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

namespace keys = wire_keys;

// Compact text of a value the client read from the socket (always valid UTF-8).
std::string compact(const Json& value) {
  // Indent -1 gives a single line. The replace handler substitutes invalid UTF-8 instead of
  // throwing, and ensure_ascii false leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON object written member by member, in the order members are added.
class OrderedObject {
 public:
  // The key is escaped by dumping it as a JSON string. The value text is appended verbatim, so it
  // must already be encoded JSON.
  void add_text(std::string_view key, std::string value_text) {
    // first_ picks the opening brace for the first member and a comma for each later one.
    text_ += first_ ? "{" : ",";
    first_ = false;
    text_ += compact(Json(key));
    text_ += ':';
    text_ += value_text;
  }
  void add(std::string_view key, const Json& value) { add_text(key, compact(value)); }
  // With no members the result is still "{}". It is rvalue-qualified, so it is called once, on a
  // moved object.
  std::string finish() && { return first_ ? "{}" : text_ + "}"; }

 private:
  std::string text_;
  bool first_ = true;
};

// The event's members that the wire writes, in field order, under the omission rules:
// texts when not empty, objects when not empty, result when not null, ok only when false,
// seq and turn when not negative; v, type and at always.
std::vector<std::pair<std::string_view, Json>> event_members(const Event& e) {
  std::vector<std::pair<std::string_view, Json>> members;
  auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) members.emplace_back(key, value);
  };
  auto object = [&](std::string_view key, const Json& value) {
    if (value.is_object() && !value.empty()) members.emplace_back(key, value);
  };
  members.emplace_back(keys::kV, e.v);
  members.emplace_back(keys::kType, e.type);
  text(keys::kSession, e.session);
  text(keys::kProvider, e.provider);
  text(keys::kModel, e.model);
  text(keys::kText, e.text);
  text(keys::kTool, e.tool);
  text(keys::kId, e.id);
  object(keys::kArgs, e.args);
  if (!e.result.is_null()) members.emplace_back(keys::kResult, e.result);
  // Only a false ok is written; true is left out.
  if (!e.ok) members.emplace_back(keys::kOk, false);
  text(keys::kKind, e.kind);
  text(keys::kError, e.error);
  members.emplace_back(keys::kAt, e.at);
  // A negative seq or turn, such as -1, is dropped entirely, while 0 is kept.
  if (e.seq >= 0) members.emplace_back(keys::kSeq, e.seq);
  if (e.turn >= 0) members.emplace_back(keys::kTurn, e.turn);
  object(keys::kNative, e.native);
  object(keys::kExtra, e.extra);
  return members;
}

// The Ask's text with "how" first, as frames carry it.
std::string ask_line(const Ask& ask) {
  OrderedObject out;
  // Each branch writes how first, then the variant's fields in a fixed order. The optional
  // provider and bench appear only when set.
  if (auto* key = std::get_if<Ask::Key>(&ask.how)) {
    out.add(keys::kHow, keys::kAskByKey);
    out.add(keys::kKey, key->key);
  } else if (auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    out.add(keys::kHow, keys::kAskByIntelligence);
    out.add(keys::kValue, level->value);
    if (level->bench) out.add(keys::kBench, *level->bench);
  } else {
    const auto& model = std::get<Ask::Model>(ask.how);
    out.add(keys::kHow, keys::kAskByModel);
    if (model.provider) out.add(keys::kProvider, *model.provider);
    out.add(keys::kModel, model.model);
    out.add(keys::kEffort, model.effort);
    out.add(keys::kFast, model.fast);
  }
  return std::move(out).finish();
}

std::string snapshot_line(const Snapshot& s) {
  OrderedObject out;
  out.add(keys::kSession, s.session);
  out.add(keys::kStatus, s.status);
  // The nested ask is already JSON text, so add_text splices it in and keeps its own member order.
  out.add_text(keys::kAsk, ask_line(s.ask));
  out.add(keys::kProviders, s.providers);
  out.add(keys::kProvider, s.provider);
  out.add(keys::kModel, s.model);
  out.add(keys::kEffort, s.effort);
  out.add(keys::kCwd, s.cwd);
  out.add(keys::kSeq, s.seq);
  out.add(keys::kInTurn, s.in_turn);
  out.add(keys::kQueued, s.queued);
  return std::move(out).finish();
}

void write_line(std::FILE* stream, std::string_view text) {
  // Write errors are not checked here; they remain in the stream's error indicator.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

}  // namespace

Json event_to_value(const Event& event) {
  Json object = Json::object();
  // The result is a Json object, so its keys dump sorted and the wire order that frame_line keeps
  // is lost.
  for (auto& [key, value] : event_members(event)) object[key] = std::move(value);
  return object;
}

std::string frame_line(const Frame& frame) {
  OrderedObject out;
  out.add(keys::kStream, frame.stream);
  out.add(keys::kSession, frame.session);
  if (frame.event) {
    OrderedObject event;
    // The event is built member by member to keep wire order, then spliced in as raw text.
    for (auto& [key, value] : event_members(*frame.event)) event.add(key, value);
    out.add_text(keys::kEvent, std::move(event).finish());
  }
  // snapshot comes after event; a frame that holds both prints both.
  if (frame.snapshot) out.add_text(keys::kSnapshot, snapshot_line(*frame.snapshot));
  return std::move(out).finish();
}

Json ask_to_value(const Ask& ask) {
  Json out = Json::object();
  if (auto* key = std::get_if<Ask::Key>(&ask.how)) {
    out[keys::kHow] = keys::kAskByKey;
    out[keys::kKey] = key->key;
  } else if (auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    out[keys::kHow] = keys::kAskByIntelligence;
    out[keys::kValue] = level->value;
    if (level->bench) out[keys::kBench] = *level->bench;
  } else {
    const auto& model = std::get<Ask::Model>(ask.how);
    out[keys::kHow] = keys::kAskByModel;
    out[keys::kModel] = model.model;
    out[keys::kEffort] = model.effort;
    out[keys::kFast] = model.fast;
    // Here provider is set last. The order does not matter, because Json object keys are sorted
    // when dumped.
    if (model.provider) out[keys::kProvider] = *model.provider;
  }
  return out;
}

Json snapshot_to_value(const Snapshot& s) {
  return Json{{keys::kSession, s.session},
              {keys::kStatus, s.status},
              {keys::kAsk, ask_to_value(s.ask)},
              {keys::kProviders, s.providers},
              {keys::kProvider, s.provider},
              {keys::kModel, s.model},
              {keys::kEffort, s.effort},
              {keys::kCwd, s.cwd},
              {keys::kSeq, s.seq},
              {keys::kInTurn, s.in_turn},
              {keys::kQueued, s.queued}};
}

CommandResult render_event(const Event& e, OutputMode mode, Streams streams) {
  // Any mode other than text writes the whole event as one compact line on standard output.
  if (mode != OutputMode::text) {
    write_line(streams.out, compact(event_to_value(e)));
    return {};
  }
  const std::string& type = e.type;
  if (type == keys::kEventText) {
    write_line(streams.out, e.text);
    // Each piece of the answer shows as soon as it arrives, also through a pipe.
    if (std::fflush(streams.out) != 0) return std::unexpected(errno_text(errno));
    return {};
  }
  std::string line;
  if (type == keys::kEventEnd) {
    // An end event prints nothing in text mode.
    return {};
  } else if (type == keys::kEventStart) {
    line = "> " + e.text;
  } else if (type == keys::kEventInjected) {
    line = ">> " + e.text;
  } else if (type == keys::kEventThinking) {
    line = "[thinking]";
  } else if (type == keys::kEventToolCall) {
    // Arguments that are missing or not an object print as {}, for example `[tool ls {}]`.
    line =
        fmt::format("[tool {} {}]", e.tool, compact(e.args.is_object() ? e.args : Json::object()));
  } else if (type == keys::kEventToolResult) {
    line = fmt::format("[tool {} {}]", e.tool, e.ok ? "ok" : "failed");
  } else if (type == keys::kEventError) {
    // Example: kind auth and error `log in` give `[error/auth] log in`; with no kind, `[error] log
    // in`.
    line = e.kind.empty() ? "[error] " + e.error : fmt::format("[error/{}] {}", e.kind, e.error);
  } else if (type == keys::kEventConfig) {
    line = "[config: " + e.text + "]";
  } else if (type == keys::kEventNewSession) {
    line = "[new native session: " + e.provider + "]";
  } else if (type == keys::kEventSwitchProvider) {
    line = "[provider \u2192 " + e.provider + "]";
  } else {
    // An unrecognised type still prints, as its name in brackets, for example `[usage]`.
    line = "[" + type + "]";
  }
  // Every line other than the answer goes to the error stream, so it never mixes with the answer
  // on standard output.
  write_line(streams.err, line);
  return {};
}

CommandResult render_frame(const Frame& frame, OutputMode mode, Streams streams) {
  if (mode == OutputMode::frames) {
    write_line(streams.out, frame_line(frame));
    return {};
  }
  if (frame.event) return render_event(*frame.event, mode, streams);
  // In json mode a frame without an event prints nothing.
  if (mode == OutputMode::text && frame.stream == keys::kStreamGone)
    write_line(streams.err, "[session stopped]");
  return {};
}

void print_json_value(const Json& value, Streams streams) {
  // Strings print without quotes, for example `authenticated`.
  if (value.is_string()) {
    write_line(streams.out, value.get_ref<const std::string&>());
    return;
  }
  auto text = pretty_json(value);
  // If pretty_json fails, an empty line is printed instead.
  write_line(streams.out, text ? *text : "");
}

}  // namespace parley
