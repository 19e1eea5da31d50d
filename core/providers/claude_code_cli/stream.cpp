#include "core/providers/claude_code_cli/stream.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include "core/providers/claude_code_cli/agent.h"
#include "core/providers/driver_events.h"
#include "core/shared/text.h"

namespace parley {
namespace {

using Events = std::vector<NotedEvent>;

constexpr std::string_view kApiErrorFallback = "Claude returned an API error";
// Messages claude takes without repeating them, when each is the whole of a message.
constexpr std::string_view kUnrepeatedTexts[] = {"[Request interrupted by user]",
                                                 "[Request interrupted by user for tool use]"};
// What claude reports for a turn it stopped on the runner's interrupt.
constexpr std::string_view kStoppedSubtype = "error_during_execution";

bool present(const Json* value) {
  return value && !value->is_null();
}

// content_text, with the joined text of an array trimmed or, for comparing a repeated
// message with what was sent, exactly as claude gave it.
std::string joined_text(const Json* value, bool trim) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  if (!value->is_array()) return text_block_text(*value);
  std::string out;
  bool first = true;
  for (const Json& element : *value) {
    std::string piece = text_block_text(element);
    if (piece.empty()) continue;
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  return trim ? std::string(trim_white_space(out)) : out;
}

// claude_event: the event of `type` stamped with the provider, the current model and
// claude's session id.
Event claude_event(const ClaudeShared& shared, std::string_view type) {
  return stamped_event({kClaudeCode, shared.model, "session_id", shared.session_id}, type);
}

// Whether a session id claude reported may be kept and stamped on events; an unusable one is
// reported, once for as long as claude keeps reporting it.
bool usable_session_id(ClaudeShared& shared, const std::string& id, Events& out) {
  auto usable = check_native_id(id);
  if (usable) return true;
  if (shared.refused_id != id) {
    shared.refused_id = id;
    out.push_back(unusable_native_id_event(kClaudeCode, usable.error()));
  }
  return false;
}

// Claude is at work on what it took: nothing waits to be taken any more. Only output that
// comes while a message is written and not yet repeated, or during a turn that took one, can
// be claude at work on it: a claude that prints its turn's lines with nothing sent has taken
// nothing, and a message written after them still has to be taken.
void turn_at_work(ClaudeShared& shared) {
  if (shared.pending_echoes.empty() && !shared.turn_in_flight) return;
  shared.turn_open = true;
  shared.take_by.reset();
}

// The "init" line with which claude begins every turn, as soon as it has read the message.
// One that comes while no message waits (claude may print one as it starts) begins nothing.
Events on_system(ClaudeShared& shared, const Json& line) {
  Events out;
  if (string_member_or_empty(line, "subtype") != "init") return out;
  if (!shared.pending_echoes.empty()) {
    turn_at_work(shared);
    shared.turn_api_error.reset();
    shared.turn_took_pending = true;
    shared.taken_this_turn = false;
  }
  if (const Json* id = json_member(line, "session_id"); id && id->is_string()) {
    const std::string& text = id->get_ref<const std::string&>();
    if (usable_session_id(shared, text, out)) shared.session_id = text;
  }
  if (const Json* model = json_member(line, "model"); model && model->is_string()) {
    shared.model = model->get<std::string>();
  }
  return out;
}

// The event of one block of an assistant message, if it makes one.
std::optional<Event> block_event(ClaudeShared& shared, const Json& block) {
  std::string type =
      block.is_object() && !block.empty() ? string_member_or_empty(block, "type") : "";
  if (type == "thinking" || type == "redacted_thinking") {
    return claude_event(shared, kEventThinking);
  }
  if (type == "tool_use") {
    std::string id = string_member_or_empty(block, "id");
    std::string name = string_member_or_empty(block, "name");
    shared.tool_names[id] = name;
    Event call = claude_event(shared, kEventToolCall);
    call.tool = std::move(name);
    const Json* input = json_member(block, "input");
    call.args = input && input->is_object() ? *input : Json::object();
    if (!id.empty()) call.native["tool_use_id"] = id;
    call.id = std::move(id);
    return call;
  }
  std::string text = type == "text" ? string_member_or_empty(block, "text") : content_text(&block);
  if (text.empty()) return std::nullopt;
  Event event = claude_event(shared, kEventText);
  event.text = std::move(text);
  return event;
}

Events on_assistant(ClaudeShared& shared, const Json& line) {
  static const Json kNoMessage = Json::object();
  const Json* found = json_member(line, "message");
  const Json& message = found && found->is_object() ? *found : kNoMessage;
  std::string message_id = string_member_or_empty(message, "id");
  if (const Json* model = json_member(message, "model"); model && model->is_string()) {
    shared.model = model->get<std::string>();
  }
  const Json* content = json_member(message, "content");
  const Json* blocks = content && content->is_array() ? content : nullptr;

  bool api_error =
      true_member(line, "is_api_error_message") || true_member(line, "isApiErrorMessage") ||
      true_member(message, "is_api_error_message") || true_member(message, "isApiErrorMessage");
  Events out;
  if (api_error) {
    std::string text;
    for (const Json& block : blocks ? *blocks : Json::array()) {
      if (string_member_or_empty(block, "type") != "text") continue;
      std::string piece = string_member_or_empty(block, "text");
      if (piece.empty()) continue;
      if (!text.empty()) text += '\n';
      text += piece;
    }
    Event error = claude_api_error(shared.model, line, text, kApiErrorFallback);
    shared.turn_api_error = std::pair{error.kind, error.error};
    if (!message_id.empty()) error.native["message_id"] = message_id;
    if (!shared.session_id.empty()) error.native["session_id"] = shared.session_id;
    out.push_back(std::move(error));
    return out;
  }
  if (!blocks) return out;
  for (const Json& block : *blocks) {
    std::optional<Event> event = block_event(shared, block);
    if (!event) continue;
    if (!message_id.empty()) event->native["message_id"] = message_id;
    out.push_back(std::move(*event));
  }
  return out;
}

const Json* message_content(const Json& line) {
  const Json* message = json_member(line, "message");
  return message ? json_member(*message, "content") : nullptr;
}

bool is_tool_result(const Json& element) {
  return string_member_or_empty(element, "type") == "tool_result";
}

// claude_user_marker: whether a user line may repeat a message that the runner wrote. What
// it says does not matter: claude's own notes in user lines ("[Request interrupted by user]"
// and the like) match no pending text, while a message of the user's that reads like one is
// still its own repetition.
bool claude_user_marker(const Json& line) {
  if (!true_member(line, "isReplay")) return false;
  const Json* content = message_content(line);
  if (content && content->is_array()) {
    for (const Json& element : *content) {
      if (is_tool_result(element)) return false;
    }
  }
  return true;
}

// The confirmation of the oldest pending text, which claude has taken; `line` is the user line
// that repeated it, if any.
void confirm_oldest(ClaudeShared& shared, const Json* line, Events& out) {
  std::string text = std::move(shared.pending_echoes.front());
  shared.pending_echoes.pop_front();
  ConfirmedAs confirmed_as = shared.turn_in_flight ? ConfirmedAs::Injected : ConfirmedAs::Start;
  shared.turn_in_flight = true;
  shared.taken_this_turn = true;

  Event event = stamped_event({kClaudeCode, shared.model}, kEventSendConfirmed);
  event.text = std::move(text);
  for (const char* key : {"session_id", "uuid", "timestamp"}) {
    const Json* value = line ? json_member(*line, key) : nullptr;
    if (!present(value)) continue;
    if (value->is_string() && std::string_view(key) == "session_id" &&
        !usable_session_id(shared, value->get<std::string>(), out)) {
      continue;
    }
    event.native[key] = *value;
  }
  if (!event.native.contains("session_id") && !shared.session_id.empty()) {
    event.native["session_id"] = shared.session_id;
  }
  out.push_back({std::move(event), EventNote{.confirmed_as = confirmed_as}});
}

// How many of the oldest pending texts a repeated user line repeats. One, when its content is
// exactly the oldest text (claude gives back the content as it was sent, white space at either
// end included). Messages that waited while claude was busy are repeated together, one text
// block each in the order written, every block but the last with a line feed added.
size_t repeated_count(const ClaudeShared& shared, const Json* content) {
  const auto& pending = shared.pending_echoes;
  if (pending.empty()) return 0;
  if (pending.front() == joined_text(content, false)) return 1;
  if (!content || !content->is_array() || content->size() < 2 || content->size() > pending.size()) {
    return 0;
  }
  for (size_t i = 0; i < content->size(); ++i) {
    const Json& block = (*content)[i];
    if (!block.is_object() || string_member_or_empty(block, "type") != "text") return 0;
    std::string text = string_member_or_empty(block, "text");
    bool last = i + 1 == content->size();
    if (text != pending[i] && (last || text != pending[i] + "\n")) return 0;
  }
  return content->size();
}

// claude_user_echo: the confirmations of the texts the line repeats.
Events claude_user_echo(ClaudeShared& shared, const Json& line) {
  Events out;
  for (size_t n = repeated_count(shared, message_content(line)); n > 0; --n) {
    confirm_oldest(shared, &line, out);
  }
  return out;
}

// Claude takes a message that reads exactly like its note of an interruption without repeating
// it (such a message still begins a turn of its own and is answered). When the oldest pending
// text is one and a turn that began with it pending answers before anything was repeated, that
// turn took it.
void taken_unrepeated(ClaudeShared& shared, Events& out) {
  if (!shared.turn_took_pending || shared.taken_this_turn || shared.pending_echoes.empty()) {
    return;
  }
  const std::string& oldest = shared.pending_echoes.front();
  if (std::find(std::begin(kUnrepeatedTexts), std::end(kUnrepeatedTexts), oldest) ==
      std::end(kUnrepeatedTexts)) {
    return;
  }
  confirm_oldest(shared, nullptr, out);
}

Events claude_tool_result(ClaudeShared& shared, const Json& line) {
  Events out;
  const Json* content = message_content(line);
  if (!content || !content->is_array()) return out;
  for (const Json& element : *content) {
    if (!element.is_object() || !is_tool_result(element)) continue;
    std::string id = string_member_or_empty(element, "tool_use_id");
    Event result = claude_event(shared, kEventToolResult);
    if (auto it = shared.tool_names.find(id); it != shared.tool_names.end()) {
      result.tool = std::move(it->second);
      shared.tool_names.erase(it);
    }
    if (!id.empty()) result.native["tool_use_id"] = id;
    result.id = std::move(id);
    result.result = content_text(json_member(element, "content"));
    result.ok = !true_member(element, "is_error");
    out.push_back(std::move(result));
  }
  return out;
}

Events claude_result(ClaudeShared& shared, const Json& line) {
  std::string subtype = string_member_or_empty(line, "subtype");
  bool failed = subtype != "success" || true_member(line, "is_error") ||
                string_member_or_empty(line, "terminal_reason") == "prompt_too_long";
  bool stopped = failed && shared.interrupting && subtype == kStoppedSubtype;
  Events out;
  if (failed && !stopped) {
    std::string text;
    for (const char* key : {"result", "errors", "error"}) {
      std::string piece = content_text(json_member(line, key));
      if (piece.empty()) continue;
      if (!text.empty()) text += '\n';
      text += piece;
    }
    std::string_view fallback = subtype.empty()        ? std::string_view("unknown error")
                                : subtype == "success" ? kApiErrorFallback
                                                       : std::string_view(subtype);
    Event error = claude_api_error(shared.model, line, text, fallback);
    // Claude reports an API failure twice, as an assistant line and then in the result: it is
    // one failure, reported once.
    if (shared.turn_api_error != std::pair{error.kind, error.error}) {
      out.push_back(std::move(error));
    }
  }
  Event end = claude_event(shared, kEventEnd);
  end = event_with_extra(std::move(end), "stop_reason", json_member_or_null(line, "stop_reason"));
  end = event_with_extra(std::move(end), "cost_usd", json_member_or_null(line, "total_cost_usd"));
  end = event_with_extra(std::move(end), "usage", json_member_or_null(line, "usage"));
  end = event_with_extra(std::move(end), "turns", json_member_or_null(line, "num_turns"));
  if (stopped) end = event_with_extra(std::move(end), kExtraInterrupted, true);
  out.push_back(std::move(end));
  shared.turn_in_flight = false;
  shared.interrupting = false;
  // Messages still waiting go into claude's next turn, which begins at once.
  shared.turn_open = false;
  shared.turn_took_pending = false;
  shared.turn_api_error.reset();
  if (!shared.pending_echoes.empty()) await_take(shared);
  return out;
}

Events claude_rate_limit(const std::string& model, const Json& line) {
  const Json* info = json_member(line, "rate_limit_info");
  if (!info || string_member_or_empty(*info, "status") != "rejected") return {};
  const std::string* type = string_member(*info, "rateLimitType");
  std::string limit = type ? *type : "?";
  Event error =
      stamped_error({kClaudeCode, model}, ProviderErrorKind::Limit, "rate limited (" + limit + ")");
  if (info->is_object() && !info->empty()) error.extra = *info;
  Events out;
  out.push_back(std::move(error));
  return out;
}

Events line_events(ClaudeShared& shared, const Json& line) {
  if (!line.is_object()) return {};
  const Json* type = json_member(line, "type");
  if (!type || !type->is_string()) return {};
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "system") return on_system(shared, line);
  if (kind == "user") {
    Events out = claude_user_marker(line) ? claude_user_echo(shared, line)
                                          : claude_tool_result(shared, line);
    // A repetition or a tool's result belongs to a turn; claude's own notes (a model change
    // is noted so, between turns) do not.
    if (!out.empty()) turn_at_work(shared);
    return out;
  }
  if (kind == "assistant") turn_at_work(shared);
  if (kind == "assistant" || kind == "result") {
    Events out;
    taken_unrepeated(shared, out);
    for (NotedEvent& event :
         kind == "assistant" ? on_assistant(shared, line) : claude_result(shared, line)) {
      out.push_back(std::move(event));
    }
    return out;
  }
  if (kind == "rate_limit_event") return claude_rate_limit(shared.model, line);
  return {};
}

}  // namespace

void await_take(ClaudeShared& shared) {
  if (!shared.turn_open && !shared.take_by) {
    shared.take_by = std::chrono::steady_clock::now() + shared.take_limit;
  }
  // Claude's input is looked at from now on, also while a turn is open.
  shared.watch_wake.notify_all();
}

std::string text_block_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    bool text_block = string_member_or_empty(value, "type") == "text" ||
                      (value.size() == 1 && value.contains("text"));
    if (text_block) return string_member_or_empty(value, "text");
  }
  return dump_json(value);
}

std::string content_text(const Json* value) {
  return joined_text(value, true);
}

Event claude_api_error(const std::string& model, const Json& line, const std::string& text,
                       std::string_view fallback) {
  Json details = Json::object();
  for (const char* key : {"error", "error_details", "api_error", "api_error_code",
                          "api_error_params", "api_error_status", "terminal_reason", "subtype"}) {
    if (const Json* value = json_member(line, key); present(value)) details[key] = *value;
  }
  if (const Json* message = json_member(line, "message"); message) {
    if (const Json* error = json_member(*message, "error"); present(error)) {
      details["message_error"] = *error;
    }
  }
  std::string message = text;
  if (message.empty()) {
    for (const char* key : {"error_details", "error", "message_error", "api_error_code",
                            "api_error", "terminal_reason"}) {
      message = content_text(json_member(details, key));
      if (!message.empty()) break;
    }
  }
  if (message.empty()) message = std::string(fallback);
  Event error = classified_error({kClaudeCode, model}, std::move(message), dump_json(details));
  error.extra = std::move(details);
  return error;
}

void claude_stdout_line(ControlWaiters& waiters, ClaudeShared& shared, const EventSink& sink,
                        std::string_view line) {
  if (auto answer = parse_control_response(line)) {
    if (waiters.answer(answer->first, std::move(answer->second))) return;
  }
  std::lock_guard guard(shared.lock);
  auto value = parse_json(line);
  if (!value) return;
  for (NotedEvent& noted : line_events(shared, *value)) {
    sink(std::move(noted.event), noted.note);
  }
}

void claude_exit_callback(ExitPhases& exit, const EventSink& sink, int32_t code) {
  if (exit.exited(code)) sink(crash_event(kClaudeCode.provider, kClaudeCode.program, code));
}

std::optional<Json> next_json_line(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    if (!is_valid_utf8(line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto value = parse_json(trim_white_space(line));
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

}  // namespace parley
