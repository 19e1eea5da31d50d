// The account operations of the provider "antigravity-cli": whether `agy` is installed,
// whether its user is logged in (`agy models` succeeds), its login through the shared login
// driver, and its usage windows from `agy -p /usage`. Holds no data; every call starts from
// scratch and may come from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "core/providers/antigravity_cli/agent.h"
#include "core/providers/provider.h"

namespace parley {

inline constexpr std::chrono::seconds kAntigravityStatusTimeout{60};
inline constexpr std::chrono::seconds kAntigravityUsageTimeout{90};
inline constexpr std::chrono::seconds kAntigravityLoginUrlWait{60};
inline constexpr std::chrono::seconds kAntigravityLoginFinishWait{90};

// The used fraction of a window whose "remaining_fraction" is `remaining`: clamped to 0..1,
// taken from 1, rounded to four decimal places (halves away from zero).
double antigravity_used_fraction(double remaining);

// The usage report that agy's `/usage` output gives: the first "command_result" line's
// buckets, each window ("5h"; "weekly" as "7d") showing its most used bucket. Windows that
// nothing fills stay null.
LimitsReport antigravity_limits_from_output(std::string_view text);

class AntigravityAccount final : public ProviderAccount {
 public:
  std::string name() const override { return std::string(kAntigravity.provider); }
  std::string program() const override { return std::string(kAntigravity.program); }
  bool installed() override;
  // "authenticated" only when `agy models` exits 0 within 60 s; its output is not read.
  AuthStatus auth_status() override;
  std::string start_auth() override;
  AuthStatus finish_auth(const std::string& code) override;
  // Both windows null when agy cannot be run or does not answer within 90 s.
  LimitsReport limits() override;
};

}  // namespace parley
