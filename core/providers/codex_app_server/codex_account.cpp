/*
 * Answers the codex provider's account questions: it counts as installed when a `codex` program
 * resolves, and it has no login to start.
 */
#include "core/providers/codex_app_server/codex_account.h"

#include "core/providers/auth_cache.h"
#include "core/shared/login_env.h"

namespace parley {

bool CodexAccount::installed() {
  return resolve_program("codex").has_value();
}

std::string CodexAccount::start_auth() {
  return "parley cannot log in to codex-app-server yet";
}

AuthStatus CodexAccount::finish_auth(const std::string&) {
  // The code is ignored; the cached status under this provider's name is dropped before the status
  // is reported again.
  forget_auth_status(name());
  return auth_status();
}

}  // namespace parley
