#include "core/providers/claude_code_cli/control.h"

#include "core/providers/auth_cache.h"
#include "core/providers/login.h"
#include "core/shared/deadline.h"
#include "core/shared/login_env.h"
#include "core/shared/reset_time.h"
#include "core/shared/run.h"

namespace parley {
namespace {

constexpr std::string_view kQuotedControlResponse = "\"control_response\"";
constexpr std::string_view kSuccess = "success";
// How often a control request waiting for its answer looks whether it should give up.
constexpr std::chrono::milliseconds kControlGiveUpPoll{50};

bool is_success(const Json& answer) {
  return json_text_member(answer, "subtype") == kSuccess;
}

LimitWindow limit_window(const Json& rate_limits, const char* key) {
  const Json* window = json_member(rate_limits, key);
  if (!window || !window->is_object()) return empty_limit_window();
  std::optional<std::string> reset =
      normalize_reset_time(json_member_or_null(*window, "resets_at"));
  return Json{{"used", used_from_percent(json_member(*window, "utilization"))},
              {"reset", reset ? Json(*reset) : Json()}};
}

}  // namespace

std::vector<std::string> claude_stream_json_args() {
  return {std::string(kClaudeProgram),
          "-p",
          "--output-format",
          "stream-json",
          "--input-format",
          "stream-json",
          "--verbose"};
}

void ControlWaiters::add(ControlWaiter waiter) {
  std::lock_guard guard(lock_);
  list_.push_back(std::move(waiter));
}

void ControlWaiters::drop(std::string_view request_id) {
  std::lock_guard guard(lock_);
  std::erase_if(list_, [&](const ControlWaiter& w) { return w.request_id == request_id; });
}

bool ControlWaiters::complete(std::string_view request_id, Json response) {
  std::lock_guard guard(lock_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->request_id != request_id) continue;
    ControlWaiter waiter = std::move(*it);
    list_.erase(it);
    waiter.reply.send(std::move(response));
    return true;
  }
  return false;
}

std::string control_request_line(std::string_view subtype, std::string_view request_id,
                                 const Json& params) {
  Json request = Json::object();
  request["subtype"] = std::string(subtype);
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) request[key] = value;
  }
  return dump_json(Json{{"request", std::move(request)},
                        {"request_id", std::string(request_id)},
                        {"type", "control_request"}});
}

std::optional<std::pair<std::string, Json>> parse_control_response(std::string_view line) {
  if (line.find(kQuotedControlResponse) == std::string_view::npos) return std::nullopt;
  auto value = parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string() ||
      type->get<std::string>() != "control_response") {
    return std::nullopt;
  }
  auto response = value->find("response");
  if (response == value->end()) return std::nullopt;
  if (!response->is_object()) return std::nullopt;
  auto id = response->find("request_id");
  if (id == response->end() || !id->is_string()) return std::nullopt;
  return std::pair{id->get<std::string>(), std::move(*response)};
}

ControlOutcome claude_control_request(ProcessHandle* child, ControlWaiters& waiters,
                                      std::atomic<uint64_t>& next_request, std::string_view subtype,
                                      const Json& params, const EventSink& sink) {
  if (!child) return ControlOutcome::NotWritten;
  uint64_t n = next_request.fetch_add(1);
  std::string id = "parley-" + std::string(subtype) + "-" + std::to_string(n);
  auto [sender, receiver] = make_channel<Json>();
  // Registered before the write: an answer that comes back at once still finds its waiter.
  waiters.add(ControlWaiter{id, std::move(sender)});
  if (!child->write_line(control_request_line(subtype, id, params), kControlRequestWait)) {
    waiters.drop(id);
    return ControlOutcome::NotWritten;
  }
  auto deadline = deadline_after(kControlRequestWait);
  std::optional<Json> answer;
  RecvStatus status = RecvStatus::timeout;
  while (status == RecvStatus::timeout && std::chrono::steady_clock::now() < deadline &&
         !sink.halted() && child->is_running()) {
    answer = receiver.recv_until(std::min(deadline, deadline_after(kControlGiveUpPoll)), &status);
  }
  if (!answer) answer = receiver.try_recv();  // one that came just as the wait gave up
  waiters.drop(id);
  return answer && is_success(*answer) ? ControlOutcome::Success : ControlOutcome::Failed;
}

LimitsReport claude_limits_from_answer(const std::optional<Json>& answer) {
  Json payload;
  if (answer && is_success(*answer)) {
    auto inner = answer->find("response");
    if (inner != answer->end()) payload = *inner;
  }
  Json rate_limits;
  if (payload.is_object()) {
    if (auto it = payload.find("rate_limits"); it != payload.end()) rate_limits = *it;
  }
  return LimitsReport{{"5h", limit_window(rate_limits, "five_hour")},
                      {"7d", limit_window(rate_limits, "seven_day")}};
}

bool ClaudeCodeAccount::installed() {
  return resolve_program(kClaudeProgram).has_value();
}

AuthStatus ClaudeCodeAccount::auth_status() {
  Command command = program_command(kClaudeProgram);
  command.arg("auth").arg("status");
  auto run = run_with_timeout(std::move(command), kClaudeStatusTimeout);
  if (!run || run->code != 0) return AuthStatus(kUnauthenticated);
  auto answer = parse_json(run->text);
  if (!answer || !answer->is_object()) return AuthStatus(kUnauthenticated);
  auto logged_in = answer->find("loggedIn");
  bool yes = logged_in != answer->end() && logged_in->is_boolean() && logged_in->get<bool>();
  return AuthStatus(yes ? kAuthenticated : kUnauthenticated);
}

std::string ClaudeCodeAccount::start_auth() {
  return start_login(name(), {std::string(kClaudeProgram), "auth", "login"}, kClaudeLoginUrlWait);
}

AuthStatus ClaudeCodeAccount::finish_auth(const std::string& code) {
  finish_login(name(), code, kClaudeLoginFinishWait);
  forget_auth_status(name());
  return auth_status();
}

LimitsReport ClaudeCodeAccount::limits() {
  auto [sender, receiver] = make_channel<Json>();
  SpawnSpec spec;
  spec.argv = claude_stream_json_args();
  // forward_control_response: the first answer is the probe's, whatever its request id.
  spec.on_stdout = [sender](std::string_view line) {
    if (auto answer = parse_control_response(line)) sender.send(std::move(answer->second));
  };
  auto child = spawn_streaming(std::move(spec));
  // The callback holds its own copy: once the child is stopped every sender is gone.
  sender.reset();
  std::optional<Json> answer;
  if (child) {
    (*child)->write_line(control_request_line("get_usage", "parley", Json::object()));
    answer = receiver.recv_until(deadline_after(kUsageProbeWait));
    (*child)->terminate_process(kUsageProbeStopGrace);
  }
  return claude_limits_from_answer(answer);
}

}  // namespace parley
