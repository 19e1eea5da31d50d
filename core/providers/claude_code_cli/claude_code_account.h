// The account operations of the provider "claude-code-cli": whether `claude` is installed,
// whether its user is logged in (`claude auth status`), and its login through the shared
// login driver (`claude auth login`). Holds no data; every call starts from scratch and may
// come from any thread. The usage report is not learned yet: both windows answer null.
#pragma once

#include <chrono>

#include "core/providers/provider.h"
#include "core/providers/provider_lookup.h"

namespace parley {

inline constexpr std::chrono::seconds kClaudeStatusTimeout{20};
inline constexpr std::chrono::seconds kClaudeLoginUrlWait{45};
inline constexpr std::chrono::seconds kClaudeLoginFinishWait{180};

class ClaudeCodeAccount final : public ProviderAccount {
 public:
  std::string name() const override { return std::string(kClaudeCodeId); }
  std::string program() const override { return "claude"; }
  bool installed() override;
  // "authenticated" only when `claude auth status` exits 0 within 20 s and prints a JSON
  // object whose "loggedIn" is true.
  AuthStatus auth_status() override;
  std::string start_auth() override;
  AuthStatus finish_auth(const std::string& code) override;
  LimitsReport limits() override { return empty_limits_report(); }
};

}  // namespace parley
