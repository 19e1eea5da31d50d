// The account operations of the provider "claude-code-cli": installed, logged in (`claude
// auth status`), login through the shared login driver, and the two usage windows learned
// from a short-lived `claude` asked "get_usage". Holds nothing; every call starts from scratch
// and may come from any thread at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/providers/claude_code_cli/agent.h"
#include "core/providers/provider.h"
#include "core/shared/json.h"

namespace parley {

// `claude auth status`, the login, and the usage probe.
inline constexpr std::chrono::seconds kClaudeStatusTimeout{20};
inline constexpr std::chrono::seconds kClaudeLoginUrlWait{45};
inline constexpr std::chrono::seconds kClaudeLoginFinishWait{180};
inline constexpr std::chrono::seconds kUsageProbeWait{30};
inline constexpr std::chrono::seconds kUsageProbeStopGrace{5};

// The usage report made from the first answer to "get_usage" (none when nothing came): the
// windows "5h" and "7d" from rate_limits "five_hour" and "seven_day"; empty windows for
// everything that is missing or not understood.
LimitsReport claude_limits_from_answer(const std::optional<Json>& answer);

class ClaudeCodeAccount final : public ProviderAccount {
 public:
  std::string name() const override { return std::string(kClaudeCode.provider); }
  std::string program() const override { return std::string(kClaudeCode.program); }
  bool installed() override;
  // "authenticated" only when `claude auth status` exits 0 within 20 s and prints a JSON
  // object whose "loggedIn" is true.
  AuthStatus auth_status() override;
  std::string start_auth() override;
  AuthStatus finish_auth(const std::string& code) override;
  // Asks a fresh `claude` for its usage: at most 30 s for the answer (none once the daemon's
  // shutdown notice is given) and 5 s for its stop.
  LimitsReport limits() override;
};

}  // namespace parley
