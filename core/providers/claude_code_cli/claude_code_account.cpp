/*
 * Implements the claude-code-cli account against the `claude` program: installed checks that it
 * resolves, auth_status reads "loggedIn" from `claude auth status`, and login runs `claude auth
 * login` through the shared login driver.
 */
#include "core/providers/claude_code_cli/claude_code_account.h"

#include "core/providers/auth_cache.h"
#include "core/providers/login.h"
#include "core/shared/login_env.h"
#include "core/shared/run.h"

namespace parley {

bool ClaudeCodeAccount::installed() {
  return resolve_program("claude").has_value();
}

AuthStatus ClaudeCodeAccount::auth_status() {
  Command command = program_command("claude");
  command.arg("auth").arg("status");
  auto run = run_with_timeout(std::move(command), kClaudeStatusTimeout);
  // Failing to run, timing out or a non-zero exit all count as logged out.
  if (!run || run->code != 0) return AuthStatus(kUnauthenticated);
  auto answer = parse_json(run->text);
  if (!answer || !answer->is_object()) return AuthStatus(kUnauthenticated);
  auto logged_in = answer->find("loggedIn");
  // Only a JSON boolean true counts; a string "true" or a number does not.
  bool yes = logged_in != answer->end() && logged_in->is_boolean() && logged_in->get<bool>();
  return AuthStatus(yes ? kAuthenticated : kUnauthenticated);
}

std::string ClaudeCodeAccount::start_auth() {
  return start_login(name(), {"claude", "auth", "login"}, kClaudeLoginUrlWait);
}

AuthStatus ClaudeCodeAccount::finish_auth(const std::string& code) {
  finish_login(name(), code, kClaudeLoginFinishWait);
  forget_auth_status(name());
  return auth_status();
}

}  // namespace parley
