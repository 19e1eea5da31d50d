// The account operations of the provider "codex-app-server". Every question goes as a JSON-RPC
// request to a shared Codex app-server (a live one whatever its flags, else one started with a
// new session's defaults); login completion and rate-limit changes arrive as notifications
// that name no thread and are read back from the app-server's latest notifications.
// Holds no data; called from any thread at once.
#pragma once

#include "core/providers/codex_app_server/agent.h"
#include "core/providers/provider.h"
#include "core/shared/json.h"

namespace parley {

class CodexAccount final : public ProviderAccount {
 public:
  std::string name() const override { return std::string(kCodex.provider); }
  std::string program() const override { return std::string(kCodex.program); }
  bool installed() override;
  AuthStatus auth_status() override;
  std::string start_auth() override;
  // Waits (up to about 300 s, or until the daemon's shutdown notice) for Codex to report the
  // login complete: the code is not used.
  AuthStatus finish_auth(const std::string& code) override;
  // The text "unauthenticated" when no app-server can be had.
  LimitsReport limits() override;
};

// The "5h" and "7d" windows of a rate-limit source: "rateLimits", then each entry of
// "rateLimitsByLimitId" in key order; the first window that gives a usage for a label wins.
LimitsReport codex_limits_report(const Json& source);

}  // namespace parley
