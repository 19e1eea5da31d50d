/*
 * Performs the account checks for the provider kAntigravityId, with the program written out as
 * "agy". installed is a path lookup, auth_status runs `agy models` under a 60 s limit, and login
 * runs the usage command through the shared login driver.
 */
#include "core/providers/antigravity_cli/antigravity_account.h"

#include "core/providers/auth_cache.h"
#include "core/providers/login.h"
#include "core/shared/login_env.h"
#include "core/shared/run.h"

namespace parley {

bool AntigravityAccount::installed() {
  return resolve_program("agy").has_value();
}

AuthStatus AntigravityAccount::auth_status() {
  Command command = program_command("agy");
  command.arg("models");
  auto run = run_with_timeout(std::move(command), kAntigravityStatusTimeout);
  return AuthStatus(run && run->code == 0 ? kAuthenticated : kUnauthenticated);
}

std::string AntigravityAccount::start_auth() {
  return start_login(name(), {"agy", "-p", "/usage", "--output-format", "stream-json"},
                     kAntigravityLoginUrlWait);
}

AuthStatus AntigravityAccount::finish_auth(const std::string& code) {
  finish_login(name(), code, kAntigravityLoginFinishWait);
  // The status held for this name is dropped before the fresh check, since the login may have
  // changed it.
  forget_auth_status(name());
  return auth_status();
}

}  // namespace parley
