/*
 * Reads Antigravity's account state by running agy. Installation is a path lookup, and login state
 * is whether `agy models` exits 0 in time. Login runs the usage command through the shared login
 * driver, and limits run that same command and parse its stream-json output. Parsing goes through
 * command_result to find the result line, then antigravity_limits_from_output to walk its groups
 * and buckets, then take_bucket to fold each bucket into the report, keeping the most used bucket
 * per window.
 */
#include "core/providers/antigravity_cli/account.h"

#include <algorithm>
#include <cmath>

#include "core/providers/auth_cache.h"
#include "core/providers/login.h"
#include "core/shared/json.h"
#include "core/shared/login_env.h"
#include "core/shared/reset_time.h"
#include "core/shared/run.h"

namespace parley {
namespace {

// The usage query; `start_auth` runs the same command, since agy asks for its login there.
const std::vector<std::string> kUsageArgs = {"-p", "/usage", "--output-format", "stream-json"};

// The first line that is a JSON object whose "event" is "command_result".
std::optional<Json> command_result(std::string_view text) {
  // Splits at line feeds, and the last line needs no feed after it. Lines that do not parse, or
  // whose event is missing, not a string or another name, are passed over, so progress events and
  // plain text before the result do no harm.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto parsed = parse_json(line);
    if (!parsed) continue;
    const Json* event = json_member(*parsed, "event");
    if (event && event->is_string() && event->get_ref<const std::string&>() == "command_result") {
      return std::move(*parsed);
    }
  }
  return std::nullopt;
}

// The report's window for a bucket's "window", or none for the names agy uses otherwise.
const char* report_window(const Json& bucket) {
  const Json* window = json_member(bucket, "window");
  if (!window || !window->is_string()) return nullptr;
  const std::string& name = window->get_ref<const std::string&>();
  // Matching is exact and case-sensitive: "5H" or "daily" give null, and the bucket is then
  // skipped.
  if (name == "5h") return "5h";
  if (name == "weekly") return "7d";
  return nullptr;
}

void take_bucket(LimitsReport& report, const Json& bucket) {
  const char* window = report_window(bucket);
  if (!window) return;
  const Json* remaining = json_member(bucket, "remaining_fraction");
  // A missing, non-numeric (a number sent as a string included), infinite or NaN fraction drops
  // the whole bucket.
  if (!remaining || !remaining->is_number() || !std::isfinite(remaining->get<double>())) return;
  double used = antigravity_used_fraction(remaining->get<double>());
  const Json& held = report[window]["used"];
  // Keeps the larger used value per window; on a tie the bucket seen first stays, its reset time
  // included. For example, weekly buckets with remaining 0.9 then 0.3 give used 0.1 and then 0.7,
  // which replaces it.
  if (held.is_number() && held.get<double>() >= used) return;
  const Json* reset = json_member(bucket, "reset_time");
  // A reset time that normalize_reset_time cannot read becomes null, and the used value is still
  // kept.
  std::optional<std::string> when = reset ? normalize_reset_time(*reset) : std::nullopt;
  report[window] = Json{{"used", used}, {"reset", when ? Json(*when) : Json()}};
}

}  // namespace

double antigravity_used_fraction(double remaining) {
  double used = 1.0 - std::clamp(remaining, 0.0, 1.0);
  return std::round(used * 10000.0) / 10000.0;
}

LimitsReport antigravity_limits_from_output(std::string_view text) {
  LimitsReport report = empty_limits_report();
  std::optional<Json> line = command_result(text);
  if (!line) return report;
  const Json* data = json_member(*line, "command");
  data = data ? json_member(*data, "data") : nullptr;
  // Any missing step in command.data.groups leaves both windows null, and later command_result
  // lines are not tried.
  const Json* groups = data ? json_member(*data, "groups") : nullptr;
  if (!groups || !groups->is_array()) return report;
  for (const Json& group : *groups) {
    const Json* buckets = json_member(group, "buckets");
    if (!buckets || !buckets->is_array()) continue;
    for (const Json& bucket : *buckets) take_bucket(report, bucket);
  }
  return report;
}

bool AntigravityAccount::installed() {
  return resolve_program(kAntigravity.program).has_value();
}

AuthStatus AntigravityAccount::auth_status() {
  Command command = program_command(kAntigravity.program);
  command.arg("models");
  auto run = run_with_timeout(std::move(command), kAntigravityStatusTimeout);
  return AuthStatus(run && run->code == 0 ? kAuthenticated : kUnauthenticated);
}

std::string AntigravityAccount::start_auth() {
  std::vector<std::string> argv = {std::string(kAntigravity.program)};
  argv.insert(argv.end(), kUsageArgs.begin(), kUsageArgs.end());
  return start_login(name(), std::move(argv), kAntigravityLoginUrlWait);
}

AuthStatus AntigravityAccount::finish_auth(const std::string& code) {
  finish_login(name(), code, kAntigravityLoginFinishWait);
  forget_auth_status(name());
  return auth_status();
}

LimitsReport AntigravityAccount::limits() {
  Command command = program_command(kAntigravity.program);
  for (const std::string& arg : kUsageArgs) command.arg(arg);
  auto run = run_with_timeout(std::move(command), kAntigravityUsageTimeout);
  // A run that could not start or did not end within the usage limit yields both windows null.
  if (!run) return empty_limits_report();
  // The exit status is not looked at: agy may fail and still print its usage.
  return antigravity_limits_from_output(run->text);
}

}  // namespace parley
