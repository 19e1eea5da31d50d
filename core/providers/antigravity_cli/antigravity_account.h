// The account operations of the provider "antigravity-cli": whether `agy` is installed,
// whether its user is logged in (`agy models` succeeds), and its login through the shared
// login driver. Holds no data; every call starts from scratch and may come from any thread.
// The usage report is not learned yet: both windows answer null.
#pragma once

#include <chrono>

#include "core/providers/provider.h"
#include "core/providers/provider_lookup.h"

namespace parley {

inline constexpr std::chrono::seconds kAntigravityStatusTimeout{60};
inline constexpr std::chrono::seconds kAntigravityLoginUrlWait{60};
inline constexpr std::chrono::seconds kAntigravityLoginFinishWait{90};

class AntigravityAccount final : public ProviderAccount {
 public:
  std::string name() const override { return std::string(kAntigravityId); }
  std::string program() const override { return "agy"; }
  bool installed() override;
  // "authenticated" only when `agy models` exits 0 within 60 s; its output is not read.
  AuthStatus auth_status() override;
  std::string start_auth() override;
  AuthStatus finish_auth(const std::string& code) override;
  LimitsReport limits() override { return empty_limits_report(); }
};

}  // namespace parley
