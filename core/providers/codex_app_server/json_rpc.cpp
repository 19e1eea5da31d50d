#include "core/providers/codex_app_server/json_rpc.h"

#include <optional>

#include <fmt/format.h>

#include "core/shared/deadline.h"
#include "core/shared/shutdown_notice.h"

namespace parley {
namespace {

// JSON-RPC's "method not found": the answer to every request the app-server makes of us.
constexpr int kMethodNotFound = -32601;

// How often a wait that a stop may cut short looks at its halt flag.
constexpr auto kHaltPoll = std::chrono::milliseconds(20);

}  // namespace

std::string given_up_text(std::string_view what) {
  // Every session is stopped when the daemon shuts down: that is then the cause to give.
  if (shutdown_noticed()) return given_up_for_shutdown(what);
  return fmt::format("{} was given up: the session is being stopped", what);
}

void fail_pending(PendingRequests& pending, const std::string& message) {
  Json answer = Json::object();
  answer["error"]["message"] = message;
  pending.answer_all(answer);
}

std::expected<Json, std::string> rpc_request(JsonRpcConnection& rpc, std::string_view method,
                                             Json params, std::chrono::seconds timeout,
                                             const std::atomic<bool>* halt) {
  const uint64_t id = rpc.next_id.fetch_add(1);
  Receiver<Json> answer = rpc.pending->expect(id);
  Json request = Json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  if (!params.is_null()) request["params"] = std::move(params);
  // Looked at after the waiter is in: an exit after this look still finds it and answers it.
  if (!rpc.usable() || !rpc.lines || !rpc.lines->send(std::move(request))) {
    rpc.pending->forget(id);
    return std::unexpected(fmt::format("codex app-server is not running (wanted {})", method));
  }
  const auto deadline = deadline_after(timeout);
  std::optional<Json> response;
  RecvStatus status = RecvStatus::timeout;
  for (;;) {
    if (halt && halt->load()) {
      rpc.pending->forget(id);  // an answer that comes later is dropped
      return std::unexpected(given_up_text(method));
    }
    auto until = halt ? std::min(deadline, std::chrono::steady_clock::now() + kHaltPoll) : deadline;
    response = answer.recv_until(until, &status);
    if (response || status == RecvStatus::closed || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  if (!response) {
    // A response that comes later finds no waiter and is dropped.
    rpc.pending->forget(id);
    return std::unexpected(fmt::format("{} timed out after {}s", method, timeout.count()));
  }
  if (const Json* error = json_member(*response, "error")) {
    std::string message = json_text_member(*error, "message").value_or("failed");
    std::string data;
    if (const Json* given = json_member(*error, "data"); given && !given->is_null()) {
      data = " (" + dump_json(*given) + ")";
    }
    return std::unexpected(fmt::format("{}: {}{}", method, message, data));
  }
  const Json* result = json_member(*response, "result");
  return result ? *result : Json();
}

void app_server_line(const LineContext& context, std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object() || parsed->empty()) return;
  Json& message = *parsed;
  std::optional<std::string> method = json_text_member(message, "method");
  const Json* id = json_member(message, "id");
  if (method && id) {
    Json reply = Json::object();
    reply["error"]["code"] = kMethodNotFound;
    reply["error"]["message"] = *method + " not handled by parley";
    reply["id"] = *id;
    reply["jsonrpc"] = "2.0";
    if (auto replies = context.replies.lock()) replies->send(std::move(reply));
    return;
  }
  if (method) {
    const Json* params = json_member(message, "params");
    context.notify(*method, params ? *params : Json());
    return;
  }
  if (!id || !id->is_number_integer()) return;
  if (!id->is_number_unsigned() && id->get<int64_t>() < 0) return;
  const uint64_t answered = id->get<uint64_t>();
  context.pending->answer(answered, std::move(message));
}

}  // namespace parley
