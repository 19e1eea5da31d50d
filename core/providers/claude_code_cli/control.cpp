/*
 * Builds and recognises claude's control messages and runs one request-and-wait exchange.
 * claude_control_request registers a waiter under a fresh id, writes the line built by
 * control_request_line, then polls its receiver. The runner's output callback uses
 * parse_control_response to find answers and hands each one to the waiter with the matching id.
 */
#include "core/providers/claude_code_cli/control.h"

#include "core/providers/claude_code_cli/agent.h"
#include "core/providers/driver_events.h"
#include "core/shared/deadline.h"

namespace parley {
namespace {

// The quotes are part of the needle, so the substring test skips most output lines before any JSON
// parse.
constexpr std::string_view kQuotedControlResponse = "\"control_response\"";
// How often a control request waiting for its answer looks whether it should give up.
constexpr std::chrono::milliseconds kControlGiveUpPoll{50};

}  // namespace

std::vector<std::string> claude_stream_json_args() {
  return {std::string(kClaudeCode.program),
          "-p",
          "--output-format",
          "stream-json",
          "--input-format",
          "stream-json",
          "--verbose"};
}

bool control_succeeded(const Json& answer) {
  const std::string* subtype = string_member(answer, "subtype");
  return subtype && *subtype == "success";
}

std::string control_request_line(std::string_view subtype, std::string_view request_id,
                                 const Json& params) {
  Json request = Json::object();
  request["subtype"] = std::string(subtype);
  if (params.is_object()) {
    // Params are copied after the subtype, so a params key "subtype" overwrites it.
    for (const auto& [key, value] : params.items()) request[key] = value;
  }
  return dump_json(Json{{"request", std::move(request)},
                        {"request_id", std::string(request_id)},
                        {"type", "control_request"}});
}

std::optional<std::pair<std::string, Json>> parse_control_response(std::string_view line) {
  // Cheap pre-filter: a line without the quoted word is rejected without being parsed.
  if (line.find(kQuotedControlResponse) == std::string_view::npos) return std::nullopt;
  auto value = parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  const std::string* type = string_member(*value, "type");
  if (!type || *type != "control_response") return std::nullopt;
  auto response = value->find("response");
  if (response == value->end() || !response->is_object()) return std::nullopt;
  const std::string* id = string_member(*response, "request_id");
  // A numeric or missing request id is rejected, so no waiter is looked up.
  if (!id) return std::nullopt;
  // Returns the inner response object, not the whole line.
  return std::pair{*id, std::move(*response)};
}

ControlOutcome claude_control_request(ProcessHandle* child, ControlWaiters& waiters,
                                      std::atomic<uint64_t>& next_request, std::string_view subtype,
                                      const Json& params, const EventSink& sink) {
  if (!child) return ControlOutcome::NotWritten;
  // fetch_add gives concurrent requests distinct numbers: set_model with the counter at 4 gets
  // "parley-set_model-4".
  uint64_t n = next_request.fetch_add(1);
  std::string id = "parley-" + std::string(subtype) + "-" + std::to_string(n);
  // Registered before the write: an answer that comes back at once still finds its waiter.
  Receiver<Json> receiver = waiters.expect(id);
  // The write itself may block up to kControlRequestWait for claude to read; on failure the waiter
  // is removed before returning.
  if (!child->write_line(control_request_line(subtype, id, params), kControlRequestWait)) {
    waiters.forget(id);
    return ControlOutcome::NotWritten;
  }
  auto deadline = deadline_after(kControlRequestWait);
  std::optional<Json> answer;
  RecvStatus status = RecvStatus::timeout;
  // Waits in 50 ms slices so that a halted sink or an exited child is noticed without waiting out
  // the full 15 s; std::min keeps the last slice within the deadline.
  while (status == RecvStatus::timeout && std::chrono::steady_clock::now() < deadline &&
         !sink.halted() && child->is_running()) {
    answer = receiver.recv_until(std::min(deadline, deadline_after(kControlGiveUpPoll)), &status);
  }
  if (!answer) answer = receiver.try_recv();  // one that came just as the wait gave up
  waiters.forget(id);
  // No answer, or an answer that is not "success", both count as Failed.
  return answer && control_succeeded(*answer) ? ControlOutcome::Success : ControlOutcome::Failed;
}

}  // namespace parley
