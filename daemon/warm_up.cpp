/*
 * Captures the user's login-shell environment and logs whether that worked and how. It then probes
 * providers and logs which are ready. Any exception ends the warm-up silently.
 */
#include "daemon/warm_up.h"

#include <fmt/format.h>

#include "core/providers/probe.h"
#include "core/shared/login_env.h"
#include "daemon/log.h"

namespace parley {

void warm_up() {
  try {
    std::string shell = user_shell();
    if (capture_login_env()) {
      log_line(fmt::format(
          "environment from {}{}", shell,
          interactive_login_failed() ? " (asked in two steps: login, then interactive)" : ""));
    } else {
      log_line(fmt::format("{} did not describe its environment; using the daemon's own", shell));
    }
    std::vector<std::string> ready = probe_providers();
    // fmt::join separates the names with ", ", so ready providers a and b log as "ready: a, b".
    log_line(ready.empty() ? std::string("ready: none logged in")
                           : "ready: " + fmt::format("{}", fmt::join(ready, ", ")));
  } catch (...) {
    // The daemon serves without a warm-up; captures and probes happen again on demand.
  }
}

}  // namespace parley
