/*
 * Turns each stdout line of the agy child into session events. translate_line parses the JSON,
 * takes the conversation id through antigravity_conversation_id, and hands step_update steps to
 * agent_response_step or tool_step and result lines to antigravity_turn_end. Text pieces gather
 * per step index in step_texts until an update that is not ACTIVE flushes them. Tool steps keep
 * their index in called_steps, so one call event comes before the result. antigravity_stdout_line
 * translates under the state's lock, gives the events to the sink without it, then fires the
 * start-up signal once an id, usable or not, has been seen.
 */
#include "core/providers/antigravity_cli/stream.h"

#include <fmt/format.h>

#include "core/providers/antigravity_cli/agent.h"
#include "core/providers/driver_events.h"
#include "core/shared/json.h"
#include "core/shared/text.h"

namespace parley {
namespace {

// A step with no "state", or a state that is not text, counts as finished, so that one update
// flushes its text or its result at once.
bool is_active(const Json& step) {
  const std::string* state = string_member(step, "state");
  return state && *state == "ACTIVE";
}

// Steps without a usable "step_index" share the key -1.
int64_t step_index(const Json& step) {
  const Json* index = json_member(step, "step_index");
  // Only values that fit a signed 64-bit integer count. A fraction such as 1.5 and a value too
  // large such as 18446744073709551615 both fall back to -1.
  return index && json_is_i64(*index) ? index->get<int64_t>() : -1;
}

void agent_response_step(AntigravityStreamState& state, const Json& step, std::vector<Event>& out) {
  int64_t index = step_index(step);
  // operator[] makes an empty entry for an index not seen yet, so the first piece of a step needs
  // no special case.
  std::string& text = state.step_texts[index];
  if (const std::string* delta = string_member(step, "text_delta")) text += *delta;
  // While the step is ACTIVE its text only grows. The pieces "  Hel", "lo " and "there \n" give no
  // event until the last, non-ACTIVE update, which emits the one text "Hello there".
  if (is_active(step)) return;

  const Json* usage = json_member(step, "usage");
  const Json* thinking = usage ? json_member(*usage, "thinking_tokens") : nullptr;
  // Only a positive integer count emits thinking, and it goes out before the text. Counts of 0,
  // 2.5 or "9" give none.
  if (thinking && json_is_i64(*thinking) && thinking->get<int64_t>() > 0) {
    out.push_back(antigravity_step_event(state, kEventThinking, index));
  }
  // Moving the text out and erasing the entry means a later update with the same index starts
  // again from empty text.
  std::string gathered = std::move(state.step_texts[index]);
  state.step_texts.erase(index);
  std::string_view trimmed = trim_white_space(gathered);
  // Text made only of white space emits no text event, although a thinking event may still have
  // gone out.
  if (!trimmed.empty()) {
    Event event = antigravity_step_event(state, kEventText, index);
    event.text = trimmed;
    out.push_back(std::move(event));
  }
}

void tool_step(AntigravityStreamState& state, const Json& step, std::vector<Event>& out) {
  int64_t index = step_index(step);
  Json info = json_member_or_null(step, "tool_info");
  std::string name = "tool";
  // The step's own "tool_name" wins over tool_info's "name". A value in either that is not text is
  // passed over, which can leave the name "tool".
  if (const std::string* own = string_member(step, "tool_name")) {
    name = *own;
  } else if (const std::string* named = string_member(info, "name")) {
    name = *named;
  }
  // The id is the step index as text, so every step without a usable index shares the id "-1".
  std::string id = std::to_string(index);

  // insert succeeds only the first time an index is seen since its last result, so repeated ACTIVE
  // updates give one call. A step that is already finished on its first update gives both call and
  // result from that one line.
  if (state.called_steps.insert(index).second) {
    Event call = antigravity_step_event(state, kEventToolCall, index);
    call.tool = name;
    call.id = id;
    const Json* parameters = json_member(info, "parameters");
    // Parameters that are missing or not an object become an empty object.
    call.args = parameters && parameters->is_object() ? *parameters : Json::object();
    out.push_back(std::move(call));
  }
  if (is_active(step)) return;

  // Erasing the index lets a later update of the same index emit a fresh call.
  state.called_steps.erase(index);
  Event result = antigravity_step_event(state, kEventToolResult, index);
  result.tool = std::move(name);
  result.id = std::move(id);
  const Json* error = json_member(info, "error");
  // An error object always marks failure, with its "message" (null when absent) as the result, and
  // "output" is ignored. Without one, "output" is the result and only a state of "ERROR" fails the
  // tool.
  if (error && error->is_object()) {
    result.result = json_member_or_null(*error, "message");
    result.ok = false;
  } else {
    result.result = json_member_or_null(info, "output");
    const std::string* status = string_member(step, "state");
    result.ok = !(status && *status == "ERROR");
  }
  out.push_back(std::move(result));
}

// The events of one line; the caller holds the state's lock.
std::vector<Event> translate_line(AntigravityStreamState& state, std::string_view line) {
  std::vector<Event> out;
  auto parsed = parse_json(line);
  // A line that does not parse, or has no text "event", gives no events and leaves the state as it
  // was.
  if (!parsed) return out;
  const std::string* kind = string_member(*parsed, "event");
  if (!kind) return out;
  if (*kind == "init") {
    antigravity_conversation_id(state, *parsed, out);
  } else if (*kind == "step_update") {
    Json step = json_member_or_null(*parsed, "step_update");
    // The id is taken before the step's events are built, so those events carry the id that this
    // same line gave.
    antigravity_conversation_id(state, step, out);
    const std::string* type = string_member(step, "step_type");
    if (type && *type == "agent_response") {
      agent_response_step(state, step, out);
    } else if (type && *type == "tool") {
      tool_step(state, step, out);
    }
  } else if (*kind == "result") {
    Json result = json_member_or_null(*parsed, "result");
    antigravity_conversation_id(state, result, out);
    for (Event& event : antigravity_turn_end(state, result)) out.push_back(std::move(event));
  }
  return out;
}

}  // namespace

namespace {

EventStamp stamp_of(const AntigravityStreamState& state) {
  return {kAntigravity, state.model, "conversation_id", state.conversation_id};
}

}  // namespace

Event antigravity_event(const AntigravityStreamState& state, std::string_view type) {
  return stamped_event(stamp_of(state), type);
}

Event antigravity_step_event(const AntigravityStreamState& state, std::string_view type,
                             int64_t step_index) {
  Event event = antigravity_event(state, type);
  // Negative indexes, the shared -1 among them, leave "step_index" out of native.
  if (step_index >= 0) event.native["step_index"] = step_index;
  return event;
}

void antigravity_conversation_id(AntigravityStreamState& state, const Json& value,
                                 std::vector<Event>& out) {
  const std::string* id = string_member(value, "conversation_id");
  if (!id) return;
  // An empty id clears the kept one. Later events then carry no id, and the start-up signal waits
  // until a non-empty id arrives.
  if (id->empty()) {
    state.conversation_id.clear();
    return;
  }
  // A refused id leaves any earlier usable id in place.
  if (auto usable = check_native_id(*id); !usable) {
    // Every line of the conversation carries the id again: one report is enough.
    if (!state.unusable_id) {
      out.push_back(unusable_native_id_event(kAntigravity, usable.error()));
      state.unusable_id = true;
    }
    return;
  }
  state.conversation_id = *id;
}

bool antigravity_id_reported(const AntigravityStreamState& state) {
  return !state.conversation_id.empty() || state.unusable_id;
}

std::vector<Event> antigravity_turn_end(AntigravityStreamState& state, const Json& result) {
  // Unfinished text is dropped and never emitted. A step index reused in the next turn starts
  // afresh, as text and as a tool call.
  state.step_texts.clear();
  state.called_steps.clear();
  std::vector<Event> out;
  const std::string* status = string_member(result, "status");
  // Only the exact status "ERROR" adds an error event, not "error" in lower case. An error given
  // as text is used as it is, null becomes a fixed message, and any other value becomes its JSON
  // dump.
  if (status && *status == "ERROR") {
    Json error = json_member_or_null(result, "error");
    std::string message;
    if (error.is_string()) {
      message = error.get<std::string>();
    } else if (error.is_null()) {
      message = "agy turn failed";
    } else {
      message = dump_json(error);
    }
    out.push_back(classified_error(stamp_of(state), std::move(message)));
  }
  Event end = antigravity_event(state, kEventEnd);
  // Members that are missing become null in extra, and the end event is sent whatever the status.
  end.extra[kExtraStatus] = json_member_or_null(result, "status");
  end.extra["seconds"] = json_member_or_null(result, "duration_seconds");
  end.extra["usage"] = json_member_or_null(result, "usage");
  out.push_back(std::move(end));
  return out;
}

void antigravity_stdout_line(AntigravityStreamState& state, const EventSink& sink,
                             AntigravityStartupSignal& startup, std::string_view line) {
  std::vector<Event> events;
  {
    std::lock_guard guard(state.lock);
    events = translate_line(state, line);
  }
  // The sink is called outside the lock, so a slow sink never keeps the runner from the state.
  for (Event& event : events) sink(std::move(event));
  // Once the signal has fired, later lines skip taking the lock a second time.
  if (startup.signalled) return;
  bool known;
  {
    std::lock_guard guard(state.lock);
    known = antigravity_id_reported(state);
  }
  if (known) {
    startup.signalled = true;
    startup.sender.send(true);  // nobody may wait any more: then it is dropped
    // Dropping the sender leaves the receiver with the one value and then a closed channel.
    startup.sender.reset();
  }
}

void antigravity_exit_callback(ExitPhases& exit, const EventSink& sink, int32_t code) {
  // While starting, `open` decides from the phase it finds when its wait ends.
  if (exit.exited(code)) sink(crash_event(kAntigravity.provider, kAntigravity.program, code));
}

}  // namespace parley
