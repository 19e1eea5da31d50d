// Provider lookup by id: the one place that maps a provider id to its account operations, and
// where the three drivers' ids are said (the drivers answer them as their names).
// The three drivers' ids are matched first, so a test provider registered under a built-in
// id is never returned; any other id is a registered test provider or nothing. Called from
// any thread (request workers, probe threads, the authentication-status cache).
#pragma once

#include <memory>
#include <string_view>

#include "core/providers/provider.h"

namespace parley {

inline constexpr std::string_view kClaudeCodeId = "claude-code-cli";
inline constexpr std::string_view kCodexId = "codex-app-server";
inline constexpr std::string_view kAntigravityId = "antigravity-cli";

// Whether `id` is one of the three drivers' ids.
inline bool is_driver_id(std::string_view id) {
  return id == kClaudeCodeId || id == kCodexId || id == kAntigravityId;
}

// A new shared account for the id, or null when nothing serves it.
std::shared_ptr<ProviderAccount> provider_by_name(std::string_view id);

}  // namespace parley
