// The account operations of the provider "codex-app-server": whether `codex` is installed.
// Its login state is asked of a shared Codex app-server, which this daemon does not run yet:
// until it does, the provider answers "unauthenticated" (so no session is routed to it), has
// no login to start and reports no usage. Holds no data; any thread.
#pragma once

#include "core/providers/provider.h"
#include "core/providers/provider_lookup.h"

namespace parley {

class CodexAccount final : public ProviderAccount {
 public:
  std::string name() const override { return std::string(kCodexId); }
  std::string program() const override { return "codex"; }
  bool installed() override;
  AuthStatus auth_status() override { return AuthStatus(kUnauthenticated); }
  std::string start_auth() override;
  AuthStatus finish_auth(const std::string& code) override;
  LimitsReport limits() override { return empty_limits_report(); }
};

}  // namespace parley
