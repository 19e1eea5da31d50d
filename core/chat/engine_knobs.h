// The engine's knobs (`EngineKnobs`): what the daemon gives every session it loads, copied into
// the session's state by load_session and fixed for the session's life. The daemon keeps the
// defaults; tests shorten the compaction limit or stand in for the providers and the model
// choice. The functions are called on the session's thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/choose/ask.h"
#include "core/providers/provider.h"

namespace parley {

// How long a compaction may run before the session hands off to a fresh native session.
inline constexpr std::chrono::seconds kCompactionTimeLimit{180};

// Resolves an ask against the usable provider names (model choice's resolve_ask). Tests
// answer from a table of their own instead of the registry and its cache.
using AskResolver = std::function<std::expected<Pick, std::string>(
    const Ask& ask, const std::vector<std::string>& names)>;

// Makes a runner of session `session` for a provider id that no driver serves; null for "not
// mine". Tests install one to run the engine against scripted runners; the daemon leaves it
// empty.
using RunnerMaker = std::function<std::unique_ptr<ProviderRunner>(
    const std::string& session, const std::string& name, const RunnerOptions& options,
    EventSink sink)>;

struct EngineKnobs {
  std::chrono::steady_clock::duration compaction_time_limit = kCompactionTimeLimit;
  RunnerMaker extra_runners;  // consulted before the built-in test provider
  AskResolver resolver;       // empty: model choice's resolve_ask
};

}  // namespace parley
