// The provider probe: which providers can serve a session right now, that is, whose program is
// installed and whose agent is logged in. Each login question may take tens of seconds, so the
// questions run in parallel, one thread per provider, through the authentication-status cache.
// Called by the daemon's warm-up thread, its idle reaper and its request workers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/providers/provider.h"

namespace parley {

// The installed and authenticated providers, in candidate order: "claude-code-cli",
// "codex-app-server", "antigravity-cli", then the registered test providers in byte order.
// With `keep`, only candidates it holds are considered (an empty list gives nothing). Blocks
// until every question is answered; never fails.
std::vector<std::string> probe_providers(
    const std::optional<std::vector<std::string>>& keep = std::nullopt);

// The body of one probe thread: whether the cached status of `id` is "authenticated", and id.
std::pair<bool, std::string> probe_one_provider(const std::string& id);

// What a probe needs of the framework; the probe above uses the real lookup and cache.
struct ProbeServices {
  std::function<std::shared_ptr<ProviderAccount>(const std::string&)> lookup;
  std::function<std::pair<bool, std::string>(const std::string&)> ask;
};

// Filters `candidates` to the installed ones on the calling thread, asks each survivor on a
// thread of its own, and answers those that said yes, in candidate order. A question that
// ends abnormally drops its provider from this answer only.
std::vector<std::string> probe_candidates(const std::vector<std::string>& candidates,
                                          const ProbeServices& services);

}  // namespace parley
