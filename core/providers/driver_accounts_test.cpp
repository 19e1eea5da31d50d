// The three drivers' accounts against fake agent programs on the PATH.
#include <gtest/gtest.h>

#include "core/providers/antigravity_cli/account.h"
#include "core/providers/auth_cache.h"
#include "core/providers/claude_code_cli/account.h"
#include "core/providers/codex_app_server/account.h"
#include "core/shared/login_env.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A PATH that holds only the test's fake programs and the system's tools, and a login shell
// that fails at once, so nothing of this machine's own agents or shell takes part.
class DriverAccountTest : public ::testing::Test {
 protected:
  DriverAccountTest()
      : path_("PATH", (dir_.path() + ":/usr/bin:/bin").c_str()), shell_("SHELL", "/bin/false") {
    reset_login_env_for_testing();
    // The process-wide status cache would hand a test the answer an earlier one stored.
    for (const char* id : {"claude-code-cli", "codex-app-server", "antigravity-cli"}) {
      forget_auth_status(id);
    }
  }
  ~DriverAccountTest() override { reset_login_env_for_testing(); }

  void program(const std::string& name, const std::string& body) {
    testing::write_script(dir_ / name, body);
  }

  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv shell_;
};

TEST_F(DriverAccountTest, NothingInstalled) {
  ClaudeCodeAccount claude;
  CodexAccount codex;
  AntigravityAccount agy;
  EXPECT_FALSE(claude.installed());
  EXPECT_FALSE(codex.installed());
  EXPECT_FALSE(agy.installed());
  EXPECT_EQ(claude.auth_status(), "unauthenticated");
  EXPECT_EQ(agy.auth_status(), "unauthenticated");
  EXPECT_EQ(dump_json(claude.limits()), dump_json(empty_limits_report()));
  EXPECT_EQ(dump_json(agy.limits()), dump_json(empty_limits_report()));
}

TEST_F(DriverAccountTest, ClaudeStatusNeedsExitZeroAndLoggedInTrue) {
  ClaudeCodeAccount claude;
  EXPECT_EQ(claude.name(), "claude-code-cli");
  EXPECT_EQ(claude.program(), "claude");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo '{\"loggedIn\": true, \"email\": \"x\"}'", "authenticated"},
      {"echo '  {\"loggedIn\":true}  '", "authenticated"},
      {"echo '{\"loggedIn\": false}'", "unauthenticated"},
      {"echo '{\"loggedIn\": \"true\"}'", "unauthenticated"},
      {"echo '{\"loggedIn\": true}'; exit 1", "unauthenticated"},
      {"echo '[true]'", "unauthenticated"},
      {"echo 'logged in'", "unauthenticated"},
      {"echo \"$1 $2\" >&2; [ \"$1 $2\" = 'auth status' ] && echo '{\"loggedIn\":true}'",
       "authenticated"},
  };
  for (const auto& [body, status] : cases) {
    program("claude", body + "\n");
    EXPECT_TRUE(claude.installed());
    EXPECT_EQ(claude.auth_status(), status) << body;
  }
}

TEST_F(DriverAccountTest, AntigravityStatusIsTheExitOfAgyModels) {
  AntigravityAccount agy;
  EXPECT_EQ(agy.name(), "antigravity-cli");
  EXPECT_EQ(agy.program(), "agy");
  program("agy", "[ \"$*\" = models ] || exit 3\necho 'error: whatever'\n");
  EXPECT_TRUE(agy.installed());
  EXPECT_EQ(agy.auth_status(), "authenticated");
  program("agy", "exit 2\n");
  EXPECT_EQ(agy.auth_status(), "unauthenticated");
}

// The whole login road: the URL comes back, the pasted code reaches the login command, the
// cached status is dropped and the status is asked afresh.
TEST_F(DriverAccountTest, ClaudeLoginRunsThroughTheLoginDriver) {
  std::string done = dir_ / "logged-in";
  program("claude",
          "case \"$1 $2\" in\n"
          "'auth login') echo 'Open <https://example.test/login?x=1> to sign in'\n"
          "  read code; [ \"$code\" = 'abc' ] && touch " +
              done +
              "; exit 0;;\n"
              "'auth status') [ -e " +
              done +
              " ] && echo '{\"loggedIn\":true}' || echo '{\"loggedIn\":false}';;\n"
              "esac\n");
  ClaudeCodeAccount claude;
  EXPECT_EQ(auth_status_cached("claude-code-cli"), "unauthenticated");
  EXPECT_EQ(claude.start_auth(), "https://example.test/login?x=1");
  EXPECT_EQ(claude.finish_auth("  abc \n"), "authenticated");
  EXPECT_EQ(auth_status_cached("claude-code-cli"), "authenticated");  // forgotten, asked again
}

TEST_F(DriverAccountTest, AntigravityLoginReportsWhatTheCommandSaid) {
  program("agy", "echo 'no browser here'\nexit 1\n");
  AntigravityAccount agy;
  std::string answer = agy.start_auth();
  EXPECT_NE(answer.find("no browser here"), std::string::npos) << answer;
  EXPECT_NE(answer.find("agy -p /usage --output-format stream-json"), std::string::npos) << answer;
  EXPECT_EQ(agy.finish_auth(""), "unauthenticated");  // no login running: status only
}

}  // namespace
}  // namespace parley
