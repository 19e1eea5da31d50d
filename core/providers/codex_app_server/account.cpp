/*
 * Answers the Codex account questions through a shared app-server. `auth_status` asks
 * "account/read" and counts any non-null account as logged in. `start_auth` first drops any stale
 * login-completed notification, then asks to start a ChatGPT login and hands back its link.
 * `finish_auth` polls the latest notifications for the completion, then asks for the status again.
 * `limits` prefers the last announced rate-limit notification over a read, and
 * `codex_limits_report` folds either into the "5h" and "7d" slots.
 */
#include "core/providers/codex_app_server/account.h"

#include <chrono>
#include <thread>

#include "core/providers/auth_cache.h"
#include "core/providers/codex_app_server/app_server_table.h"
#include "core/shared/login_env.h"
#include "core/shared/reset_time.h"
#include "core/shared/shutdown_notice.h"

namespace parley {
namespace {

using namespace std::chrono_literals;

// Bounds for the single request each question makes; the daemon's shutdown notice is passed with
// each request as well.
constexpr std::chrono::seconds kAccountReadTimeout{30};
constexpr std::chrono::seconds kLoginStartTimeout{60};
constexpr std::chrono::seconds kRateLimitsReadTimeout{30};
// The wait for Codex to report a finished login: 600 looks, 500 ms apart.
constexpr int kLoginChecks = 600;
constexpr auto kLoginCheckInterval = 500ms;

constexpr std::string_view kLoginCompleted = "account/login/completed";
constexpr std::string_view kRateLimitsUpdated = "account/rateLimits/updated";

// The label of a window by its length in minutes; none for any other length.
std::optional<std::string_view> window_label(const Json& window) {
  const Json* minutes = json_member(window, "windowDurationMins");
  // Only an integer counts: 300.0 is a float in JSON and gives no label, as does the text "300".
  if (!minutes || !minutes->is_number_integer()) return std::nullopt;
  if (*minutes == 300) return "5h";
  if (*minutes == 10080) return "7d";
  return std::nullopt;
}

}  // namespace

LimitsReport codex_limits_report(const Json& source) {
  LimitsReport report = empty_limits_report();
  std::vector<const Json*> candidates;
  if (const Json* limits = json_member(source, "rateLimits")) candidates.push_back(limits);
  if (const Json* by_id = json_member(source, "rateLimitsByLimitId"); by_id && by_id->is_object()) {
    // The ids come out in key order, so of "b" and "a" the entry under "a" is looked at first.
    for (const auto& [id, limits] : by_id->items()) candidates.push_back(&limits);
  }
  for (const Json* candidate : candidates) {
    for (const char* which : {"primary", "secondary"}) {
      const Json* window = json_member(*candidate, which);
      if (!window || !window->is_object()) continue;
      std::optional<std::string_view> label = window_label(*window);
      if (!label) continue;
      Json& slot = report[std::string(*label)];
      // A slot whose usage is already set is kept; one still without usage, such as a window with
      // no "usedPercent", is open to a later candidate.
      if (!slot["used"].is_null()) continue;
      std::optional<std::string> reset =
          normalize_reset_time(json_member_or_null(*window, "resetsAt"));
      // The whole slot is replaced, so a reset from an earlier window that had no usage is dropped
      // along with it.
      slot = Json{{"used", used_from_percent(json_member(*window, "usedPercent"))},
                  {"reset", reset ? Json(std::move(*reset)) : Json()}};
    }
  }
  return report;
}

bool CodexAccount::installed() {
  return resolve_program(kCodex.program).has_value();
}

AuthStatus CodexAccount::auth_status() {
  AppServerUse app = shared_app_server();
  if (!app) return AuthStatus(kUnauthenticated);
  auto read = rpc_request(app->rpc, "account/read", Json::object(), kAccountReadTimeout,
                          &shutdown_notice());
  if (!read) return AuthStatus(kUnauthenticated);
  const Json* account = json_member(*read, "account");
  return AuthStatus(account && !account->is_null() ? kAuthenticated : kUnauthenticated);
}

std::string CodexAccount::start_auth() {
  AppServerUse app = shared_app_server();
  if (!app) return "codex is not installed, or would not start";
  {
    // A completion from before this login must not end its wait.
    std::unique_lock lock(app->latest->lock);
    auto& entries = app->latest->entries;
    if (auto it = entries.find(kLoginCompleted); it != entries.end()) entries.erase(it);
  }
  Json params = Json::object();
  params["type"] = "chatgpt";
  auto started = rpc_request(app->rpc, "account/login/start", std::move(params), kLoginStartTimeout,
                             &shutdown_notice());
  if (!started) return "codex could not start a login";
  if (auto url = json_text_member(*started, "authUrl")) return *url;
  if (auto url = json_text_member(*started, "verificationUrl")) return *url;
  // Neither link was given: the whole reply goes back as JSON text.
  return dump_json(*started);
}

AuthStatus CodexAccount::finish_auth(const std::string&) {
  if (AppServerUse app = find_live_app_server()) {
    // The completion is looked for before any sleep, so a login already reported costs no wait;
    // the 600th look ends it, after 599 sleeps of 500 ms, about 300 s.
    for (int check = 1; !latest_notification(*app->latest, kLoginCompleted); ++check) {
      if (check == kLoginChecks || shutdown_noticed()) break;
      std::this_thread::sleep_for(kLoginCheckInterval);
    }
  }
  // The cached status is dropped so that the next call asks Codex again instead of returning the
  // answer from before the login.
  forget_auth_status(name());
  return auth_status();
}

LimitsReport CodexAccount::limits() {
  AppServerUse app = shared_app_server();
  if (!app) return Json(std::string(kUnauthenticated));
  // An announcement needs no request; only without one is the app-server asked.
  if (std::optional<Json> announced = latest_notification(*app->latest, kRateLimitsUpdated)) {
    return codex_limits_report(*announced);
  }
  auto read = rpc_request(app->rpc, "account/rateLimits/read", Json(), kRateLimitsReadTimeout,
                          &shutdown_notice());
  // A refused or failed read gives the report with both windows empty.
  if (!read) return empty_limits_report();
  return codex_limits_report(*read);
}

}  // namespace parley
