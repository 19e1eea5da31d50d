#include "core/providers/codex_app_server/stream.h"

#include <algorithm>
#include <utility>

#include "core/providers/codex_app_server/agent.h"
#include "core/providers/driver_events.h"

namespace parley {
namespace {

// The ok of a tool result: a non-zero (or non-integer) exit code fails, else the status
// "failed" does.
bool item_ok(const Json& item) {
  if (!item.is_object()) return true;
  if (const Json* code = given_member(item, "exitCode")) {
    return code->is_number_integer() && *code == 0;
  }
  return json_text_member(item, "status") != "failed";
}

std::optional<std::string> item_type(const Json& item) {
  return json_text_member(item, "type");
}

void item_events(const CodexThread& thread, bool started, const Json& item,
                 std::vector<Event>& out) {
  std::optional<std::string> type = item_type(item);
  if (type == "reasoning") {
    if (started) out.push_back(codex_event(thread.model, kEventThinking));
    return;
  }
  if (type == "agentMessage") {
    std::optional<std::string> text = json_text_member(item, "text");
    if (started || !text || text->empty()) return;
    Event e = codex_event(thread.model, kEventText);
    e.text = std::move(*text);
    e.extra["phase"] = json_member_or_null(item, "phase");
    out.push_back(std::move(e));
    return;
  }
  if (type == "userMessage" || type == "hookPrompt") return;

  const bool command = type == "commandExecution";
  Event e = codex_event(thread.model, started ? kEventToolCall : kEventToolResult);
  e.tool = codex_tool_name(item);
  e.id = json_text_member(item, "id").value_or("");
  if (started) {
    if (command) {
      const Json* given = json_member(item, "command");
      e.args = Json{{"command", given ? *given : Json("")}};
    } else {
      e.args = item_fields_without(item, {"id", "type", "status", "aggregatedOutput", "exitCode",
                                          "durationMs", "processId"});
    }
  } else {
    e.result = command ? json_member_or_null(item, "aggregatedOutput")
                       : item_fields_without(item, {"id", "type"});
    e.ok = item_ok(item);
  }
  out.push_back(std::move(e));
}

void turn_end_events(const CodexThread& thread, const Json& params, std::vector<Event>& out) {
  Json turn = json_member_or_null(params, "turn");
  if (json_text_member(turn, "status") == "failed") {
    out.push_back(
        codex_error_event(thread.model, json_member_or_null(turn, "error"), "turn failed"));
  }
  Event end = codex_event(thread.model, kEventEnd);
  end.extra[kExtraStatus] = json_member_or_null(turn, "status");
  end.extra["ms"] = json_member_or_null(turn, "durationMs");
  end.extra["usage"] = thread.usage;
  out.push_back(std::move(end));
}

// The turn a notification names by a text: its "turnId" member, or, only when it has no such
// member, the "id" of its "turn" object (the rule of the native key "turn_id").
std::optional<std::string> notification_turn(const Json& params) {
  if (const Json* turn_id = json_member(params, "turnId")) {
    return turn_id->is_string() ? std::optional(turn_id->get<std::string>()) : std::nullopt;
  }
  return json_text_member(json_member_or_null(params, "turn"), "id");
}

// Codex's own ids of the notification, stamped into each event's `native`.
void stamp_native(const Json& params, std::vector<Event>& events) {
  Json native = Json::object();
  if (const Json* thread = given_member(params, "threadId")) native["thread_id"] = *thread;
  if (const Json* turn_id = json_member(params, "turnId")) {
    if (!turn_id->is_null()) native["turn_id"] = *turn_id;
  } else if (const Json* turn = json_member(params, "turn")) {
    if (const Json* id = given_member(*turn, "id")) native["turn_id"] = *id;
  }
  if (const Json* item = json_member(params, "item")) {
    if (const Json* id = given_member(*item, "id")) native["item_id"] = *id;
  }
  for (Event& e : events) {
    for (auto& [key, value] : native.items()) e.native[key] = value;
  }
}

}  // namespace

std::optional<Json> latest_notification(const LatestNotifications& latest,
                                        std::string_view method) {
  std::shared_lock lock(latest.lock);
  auto it = latest.entries.find(method);
  if (it == latest.entries.end()) return std::nullopt;
  return it->second;
}

void LateTurns::add(const std::string& turn) {
  if (contains(turn)) return;
  turns_.push_back(turn);
  if (turns_.size() > kLateTurnsKept) turns_.pop_front();
}

void LateTurns::add_all(const LateTurns& other) {
  for (const std::string& turn : other.turns_) add(turn);
}

bool LateTurns::contains(std::string_view turn) const {
  return std::ranges::find(turns_, turn) != turns_.end();
}

void ThreadTable::attach(const std::string& id, CodexThread thread) {
  if (const LateTurns* kept = let_go_turns(id)) thread.late.add_all(*kept);
  std::erase_if(let_go, [&](const auto& kept) { return kept.first == id; });
  entries.insert_or_assign(id, std::move(thread));
}

void ThreadTable::let_go_of(const std::string& id, const std::string& last_started) {
  auto it = entries.find(id);
  if (it == entries.end()) return;
  LateTurns late = std::move(it->second.late);
  if (!it->second.active_turn.empty()) late.add(it->second.active_turn);
  if (!last_started.empty()) late.add(last_started);
  entries.erase(it);
  std::erase_if(let_go, [&](const auto& kept) { return kept.first == id; });
  let_go.emplace_back(id, std::move(late));
  if (let_go.size() > kLetGoThreadsKept) let_go.pop_front();
}

LateTurns* ThreadTable::let_go_turns(std::string_view id) {
  auto gone = std::ranges::find(let_go, id, &std::pair<std::string, LateTurns>::first);
  return gone == let_go.end() ? nullptr : &gone->second;
}

void route_notification(ThreadTable& threads, LatestNotifications& latest, std::string_view method,
                        const Json& params) {
  std::optional<std::string> thread_id = json_text_member(params, "threadId");
  if (!thread_id) {
    std::unique_lock lock(latest.lock);
    latest.entries.insert_or_assign(std::string(method), params);
    return;
  }
  std::optional<std::string> turn = notification_turn(params);
  const bool usable_turn = turn && check_native_id(*turn);
  std::vector<Event> events;
  EventSink sink;
  {
    std::lock_guard lock(threads.lock);
    auto it = threads.entries.find(*thread_id);
    if (it == threads.entries.end()) {
      // A turn that speaks while nobody holds its thread is no answer to a later runner's
      // message: its runner was let go before it learned the turn's id, say.
      if (LateTurns* late = threads.let_go_turns(*thread_id); late && usable_turn) late->add(*turn);
      return;
    }
    CodexThread& thread = it->second;
    // A turn that has ended, or one left running by a runner let go, that speaks now: what
    // it says is no answer to anything current, and its end ends nothing. Token usage counts
    // for the thread whichever turn reports it.
    if (usable_turn && method != "thread/tokenUsage/updated" && thread.late.contains(*turn)) {
      return;
    }
    // Codex runs one turn of a thread at a time. The one in flight is what a stop interrupts,
    // a message steers into and a let-go runner leaves as late: a stray start naming another
    // turn, or none parley can use, must not replace it, or it would run on unseen.
    if (method == "turn/started") {
      if (usable_turn) {
        if (thread.active_turn.empty()) thread.active_turn = *turn;
      } else if (turn) {
        events.push_back(unusable_native_id_event(kCodex, check_native_id(*turn).error()));
      }
    } else if (method == "turn/completed") {
      // Its end event ends the session's turn, whichever turn it names or none: the turn in
      // flight ends with it, so that the next start is taken, and what it says later is late.
      if (!thread.active_turn.empty()) thread.late.add(std::exchange(thread.active_turn, {}));
      if (usable_turn) thread.late.add(*turn);
    }
    std::vector<Event> translated = translate_notification(thread, method, params);
    events.insert(events.end(), std::make_move_iterator(translated.begin()),
                  std::make_move_iterator(translated.end()));
    sink = thread.sink;
  }
  for (Event& e : events) sink(std::move(e));
}

std::vector<Event> translate_notification(CodexThread& thread, std::string_view method,
                                          const Json& params) {
  std::vector<Event> events;
  if (method == "error") {
    const Json* error = json_member(params, "error");
    const Json& object = error && error->is_object() ? *error : params;
    Event e = codex_error_event(thread.model, object, "codex error");
    e.extra[kExtraWillRetry] = json_member_or_null(params, "willRetry");
    events.push_back(std::move(e));
  } else if (method == "item/started" || method == "item/completed") {
    item_events(thread, method == "item/started", json_member_or_null(params, "item"), events);
  } else if (method == "thread/tokenUsage/updated") {
    thread.usage = params;
  } else if (method == "turn/completed") {
    turn_end_events(thread, params, events);
  }
  stamp_native(params, events);
  return events;
}

Event codex_event(std::string_view model, std::string_view type) {
  return stamped_event({kCodex, model}, type);
}

std::string codex_tool_name(const Json& item) {
  std::optional<std::string> type = item_type(item);
  if (!type) return "tool";
  return *type == "commandExecution" ? "shell" : *type;
}

Json item_fields_without(const Json& item, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  if (!item.is_object()) return out;
  for (auto& [key, value] : item.items()) {
    if (std::ranges::find(keys, std::string_view(key)) == keys.end()) out[key] = value;
  }
  return out;
}

Event codex_error_event(std::string_view model, const Json& error, std::string_view fallback) {
  std::string message = json_text_member(error, "message").value_or(std::string(fallback));
  std::string info;
  if (const Json* given = json_member(error, "codexErrorInfo")) info = dump_json(*given);
  Event e = classified_error({kCodex, model}, std::move(message), info);
  if (error.is_object()) e.extra = error;
  return e;
}

}  // namespace parley
