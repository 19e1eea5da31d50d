// Ask resolution: turns a session's Ask into a concrete Pick against the providers available,
// or into a message saying why it cannot. A model ask is settled here; a key or an
// intelligence level goes to a fresh cache entry, then the registry, then a stale entry.
// Called by the session engine (the session's active providers) and by the daemon's dial
// operation (the probed providers), on the caller's thread; no lock of its own.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/choose/ask.h"

namespace parley {

// How long a registry answer stays fresh, and how long a stale entry served again does.
inline constexpr double kRegistryAnswerTtl = 3600;
inline constexpr double kStaleAnswerTtl = 300;

// The pick for `ask` among `names` (a set: order and repeats do not matter), or a message.
std::expected<Pick, std::string> resolve_ask(const Ask& ask, const std::vector<std::string>& names);

// The provider-set text, then "name=value" for each request pair, joined with "|", unescaped:
// "claude-code-cli+codex-app-server|intelligence=7|bench=swe".
std::string choose_cache_key(const Ask& ask, const std::vector<std::string>& names);

// The names as a bracketed list of quoted, escaped texts: ["a", "b\"c"].
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace parley
