/*
 * Implements the claude-code-cli account. installed and auth_status ask the `claude` program
 * directly: a missing program, a failed run or an answer that is not a JSON object all count as
 * logged out. Login goes through the shared start_login/finish_login driver. limits starts a
 * streaming `claude`, writes one "get_usage" control request and waits for the first
 * control_response. The report is built by claude_limits_from_answer, so every failure path
 * (shutdown, no child, no answer) yields the same empty "5h"/"7d" windows.
 */
#include "core/providers/claude_code_cli/account.h"

#include "core/providers/auth_cache.h"
#include "core/providers/claude_code_cli/control.h"
#include "core/providers/driver_events.h"
#include "core/providers/login.h"
#include "core/shared/deadline.h"
#include "core/shared/login_env.h"
#include "core/shared/reset_time.h"
#include "core/shared/run.h"
#include "core/shared/shutdown_notice.h"

namespace parley {
namespace {

// A window that is absent or not an object is empty. Otherwise "used" comes from "utilization" as
// a fraction (37 becomes 0.37), and a reset that cannot be normalised becomes null.
LimitWindow limit_window(const Json& rate_limits, const char* key) {
  const Json* window = json_member(rate_limits, key);
  if (!window || !window->is_object()) return empty_limit_window();
  std::optional<std::string> reset =
      normalize_reset_time(json_member_or_null(*window, "resets_at"));
  return Json{{"used", used_from_percent(json_member(*window, "utilization"))},
              {"reset", reset ? Json(*reset) : Json()}};
}

}  // namespace

// Only a successful answer's "response" is read, so an error answer that carries rate limits still
// yields empty windows; a missing or non-object payload leaves rate_limits null.
LimitsReport claude_limits_from_answer(const std::optional<Json>& answer) {
  Json payload;
  if (answer && control_succeeded(*answer)) {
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
  return resolve_program(kClaudeCode.program).has_value();
}

AuthStatus ClaudeCodeAccount::auth_status() {
  Command command = program_command(kClaudeCode.program);
  command.arg("auth").arg("status");
  auto run = run_with_timeout(std::move(command), kClaudeStatusTimeout);
  // A run that could not start, timed out or exited non-zero is treated the same as logged out.
  if (!run || run->code != 0) return AuthStatus(kUnauthenticated);
  auto answer = parse_json(run->text);
  if (!answer || !answer->is_object()) return AuthStatus(kUnauthenticated);
  return AuthStatus(true_member(*answer, "loggedIn") ? kAuthenticated : kUnauthenticated);
}

std::string ClaudeCodeAccount::start_auth() {
  return start_login(name(), {std::string(kClaudeCode.program), "auth", "login"},
                     kClaudeLoginUrlWait);
}

AuthStatus ClaudeCodeAccount::finish_auth(const std::string& code) {
  finish_login(name(), code, kClaudeLoginFinishWait);
  // Drops this provider's cached status so later cached lookups ask again, not only this direct
  // call.
  forget_auth_status(name());
  return auth_status();
}

LimitsReport ClaudeCodeAccount::limits() {
  // Once shutdown is noticed no child is started at all.
  if (shutdown_noticed()) return claude_limits_from_answer(std::nullopt);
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
    // Takes whichever control_response arrives first, at most 30 s from now.
    answer = recv_until_shutdown(receiver, deadline_after(kUsageProbeWait));
    (*child)->terminate_process(kUsageProbeStopGrace);
  }
  return claude_limits_from_answer(answer);
}

}  // namespace parley
