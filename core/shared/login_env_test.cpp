/*
 * Drives the login-environment code through fake login shells that log the flags of each run,
 * checking which variables a capture keeps, when a shell is asked again, the two-step fallback,
 * concurrent callers sharing one capture, PATH merging, program lookup and the choice of the
 * user's shell. The captured copy, the capture turn and the one-step failure flag are
 * process-wide, so every test starts and ends by resetting them. Tests then count logged runs to
 * tell whether a call ran a shell or answered from the stored copy.
 */
#include "core/shared/login_env.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/shared/run.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Each test gets a fake login shell: a script that logs the flags of every run to `log`
// and then does what the test's body says ("$1" is the capture script).
class LoginEnvTest : public ::testing::Test {
 protected:
  // Reset on both sides: a copy captured by one test would otherwise still be fresh in the next,
  // which would then run no shell at all.
  void SetUp() override { reset_login_env_for_testing(); }
  void TearDown() override { reset_login_env_for_testing(); }

  // Installs the fake shell as SHELL.
  void fake_shell(const std::string& body) {
    // The loop logs every argument but the last, the capture script, each with a leading space, so
    // a run with -l -i -c logs " -l -i -c"; the tests compare against exactly these strings.
    testing::write_script(dir_ / "shell",
                          "flags=''\n"
                          "while [ $# -gt 1 ]; do flags=\"$flags $1\"; shift; done\n"
                          "echo \"$flags\" >> " +
                              log() + "\n" + body);
    // Kept in a member so SHELL stays set for the whole test; emplace replaces the earlier value
    // when a test installs a shell more than once.
    shell_env_.emplace("SHELL", (dir_ / "shell").c_str());
  }

  std::string log() const { return dir_ / "log"; }
  // One entry per logged line, in order, so a size check counts shell runs plus any lines a body
  // adds.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  std::optional<ScopedEnv> shell_env_;
};

// A shell body that prints the markers around a fixed environment.
std::string prints_env(const std::string& assignments) {
  // env -i starts from an empty environment, so the capture holds exactly the given assignments
  // and nothing the test process has.
  return "printf '%s' '-----parley-env-begin-----'\n"
         "/usr/bin/env -i " +
         assignments +
         " /usr/bin/env -0\n"
         "printf '%s' '-----parley-env-end-----'\n";
}

TEST_F(LoginEnvTest, CapturesWhatTheLoginShellPrintsBetweenTheMarkers) {
  // The banner and "logout" fall outside the markers and are ignored; MULTI keeps its newline and
  // second "=" because entries are split on NUL and the name ends at the first "=".
  fake_shell(
      "echo 'Welcome to your shell'\n"
      "export MULTI='line one\nline two=2' EMPTY= PARLEY_OWN=x SHLVL=7 OLDPWD=/x\n"
      "echo \"resolving=$PARLEY_RESOLVING_ENVIRONMENT\" >> " +
      log() +
      "\n"
      "/bin/sh -c \"$1\"\n"
      "echo 'logout'\n");
  EXPECT_TRUE(capture_login_env());
  EXPECT_TRUE(env_is_fresh());
  EXPECT_FALSE(interactive_login_failed());
  EnvMap env = captured_env();
  EXPECT_EQ(env["MULTI"], "line one\nline two=2");
  EXPECT_EQ(env.count("EMPTY"), 1u);
  for (const char* left_out :
       {"_", "PWD", "OLDPWD", "SHLVL", "PARLEY_OWN", "PARLEY_RESOLVING_ENVIRONMENT"}) {
    EXPECT_EQ(env.count(left_out), 0u) << left_out;
  }
  // The prologue's flags line, then the body's line: one interactive login run, with
  // PARLEY_RESOLVING_ENVIRONMENT set to 1 while it ran.
  EXPECT_EQ(runs(), (std::vector<std::string>{" -l -i -c", "resolving=1"}));

  // Fresh: no second shell run.
  EXPECT_TRUE(capture_login_env());
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(LoginEnvTest, AFailedOneStepCaptureAsksInTwoStepsFromThenOn) {
  // The one-step run exits without markers, so the capture falls back to a login run and then an
  // interactive run seeded with the login run's map; "saw:1" shows the seed arrived.
  fake_shell(
      "case \"$flags\" in\n"
      "  ' -l -i -c') exit 1 ;;\n"
      "  ' -l -c') export FROM_LOGIN=1 ;;\n"
      "  ' -i -c') export FROM_INTERACTIVE=\"saw:$FROM_LOGIN\" ;;\n"
      "esac\n"
      "/bin/sh -c \"$1\"\n");
  EXPECT_TRUE(capture_login_env());
  EXPECT_TRUE(interactive_login_failed());
  EnvMap env = captured_env();
  // The interactive run's map, which started from the login run's variables.
  EXPECT_EQ(env["FROM_LOGIN"], "1");
  EXPECT_EQ(env["FROM_INTERACTIVE"], "saw:1");

  expire_login_env_for_testing();
  EXPECT_TRUE(capture_login_env());
  // Three runs for the first capture, then two for the second: the failure flag stays set, so the
  // one-step run is not tried again.
  EXPECT_EQ(runs(),
            (std::vector<std::string>{" -l -i -c", " -l -c", " -i -c", " -l -c", " -i -c"}));
}

TEST_F(LoginEnvTest, WhenOnlyTheLoginRunWorksItsMapIsUsed) {
  // The one-step and interactive runs both fall to the "*" branch and print no markers; only the
  // login run parses, so its map is stored.
  fake_shell(
      "case \"$flags\" in\n"
      "  ' -l -c') export FROM_LOGIN=1; /bin/sh -c \"$1\" ;;\n"
      "  *) echo 'no markers here' ;;\n"
      "esac\n");
  EXPECT_TRUE(capture_login_env());
  EnvMap env = captured_env();
  EXPECT_EQ(env["FROM_LOGIN"], "1");
}

TEST_F(LoginEnvTest, AShellThatDescribesNothingIsNotAskedAgainForAMinute) {
  // Markers in the wrong order, then nothing usable between them.
  fake_shell(
      "case \"$flags\" in\n"
      "  ' -l -i -c') printf '%s' '-----parley-env-end----------parley-env-begin-----' ;;\n"
      "  *) printf '%s' '-----parley-env-begin-----no-equals-sign-----parley-env-end-----' ;;\n"
      "esac\n");
  // The first run's end marker precedes its begin marker; the other two have text with no "=",
  // giving an empty map. All three fail, yet the empty result is stored and counts as fresh.
  EXPECT_FALSE(capture_login_env());
  EXPECT_TRUE(captured_env().empty());
  EXPECT_TRUE(env_is_fresh());
  EXPECT_FALSE(capture_login_env());
  // Still three: the second call found the copy fresh and ran nothing.
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(LoginEnvTest, ConcurrentCallersShareOneCapture) {
  // The sleep keeps the first capture running long enough that the other threads find it in flight
  // and wait for its result rather than run the shell again.
  fake_shell("sleep 0.3\n" + prints_env("A=1"));
  std::vector<std::thread> callers;
  std::atomic<int> answered_true{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { answered_true += capture_login_env() ? 1 : 0; });
  }
  for (auto& t : callers) t.join();
  // Each caller sees the stored A=1, whether it ran, waited or found the copy fresh.
  EXPECT_EQ(answered_true.load(), 4);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(LoginEnvTest, MergedPathPutsTheLoginShellsEntriesFirst) {
  struct Case {
    const char* captured;  // nullptr: nothing captured
    const char* own;       // nullptr: the daemon has no PATH
    const char* want;
  } cases[] = {
      {"/opt/x/bin:/usr/bin", "/usr/bin:/bin", "/opt/x/bin:/usr/bin:/bin"},
      {"::/a::", nullptr, "/a"},
      {"/a:/b:/a", "/b::/c", "/a:/b:/c"},
      {nullptr, "/usr/bin:/bin", "/usr/bin:/bin"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Without this a case with no capture would still see the previous case's PATH.
    reset_login_env_for_testing();
    if (c.captured) {
      fake_shell(prints_env(std::string("PATH='") + c.captured + "'"));
      ASSERT_TRUE(capture_login_env()) << c.captured;
    }
    ScopedEnv own("PATH", c.own);
    // E.g. captured "/a:/b:/a" and own "/b::/c": /a, /b, the repeated /a dropped, own /b dropped,
    // empty dropped, /c appended, giving "/a:/b:/c".
    EXPECT_EQ(merged_path(), c.want)
        << (c.captured ? c.captured : "-") << " " << (c.own ? c.own : "-");
  }
}

TEST_F(LoginEnvTest, ProgramsOnlyTheLoginShellKnowsAreFoundAndSeeItsPathFirst) {
  std::filesystem::create_directories(dir_ / "login-bin");
  testing::write_script(dir_ / "login-bin/mytool", "echo \"$PATH\"\n");
  fake_shell(prints_env("PATH=" + dir_ / "login-bin"));
  ScopedEnv own("PATH", "/usr/bin:/bin");

  // Nothing captured yet, so the copy is stale: the miss captures once and finds it.
  EXPECT_EQ(resolve_program("mytool"), dir_ / "login-bin/mytool");
  EXPECT_EQ(runs().size(), 1u);
  auto out = run_with_timeout(program_command("mytool"), 10s);
  ASSERT_TRUE(out);
  // The script echoes the PATH it was given: the login directory first, then the daemon's own.
  EXPECT_EQ(out->text, dir_ / "login-bin" + ":/usr/bin:/bin");
}

TEST_F(LoginEnvTest, AMissCapturesAgainOnlyWithAStaleCopy) {
  fake_shell(prints_env("A=1"));
  // A name with "/" is never searched and never captures.
  EXPECT_FALSE(resolve_program(dir_ / "missing"));
  EXPECT_EQ(resolve_program(dir_ / "shell"), dir_ / "shell");
  EXPECT_TRUE(runs().empty());

  EXPECT_FALSE(resolve_program("no-such-tool-anywhere"));  // stale: one capture
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(resolve_program("no-such-tool-anywhere"));  // fresh: none at once
  EXPECT_EQ(runs().size(), 1u);
  // Ages the copy past the minute so the next miss captures again.
  expire_login_env_for_testing();
  EXPECT_FALSE(resolve_program("no-such-tool-anywhere"));
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(LoginEnvTest, TheDaemonsOwnVariablesWinOverTheLoginShells) {
  fake_shell(prints_env("SHARED=login ONLY_LOGIN=yes PATH=/login/bin SHLVL=9 PWD=/login"));
  ASSERT_TRUE(capture_login_env());
  ScopedEnv shared("SHARED", "daemon");
  ScopedEnv parley("PARLEY_HOME", "/tmp/p");
  ScopedEnv shlvl("SHLVL", nullptr);
  ScopedEnv own("PATH", "/usr/bin:/bin");

  Command command = program_command("env");
  // Searched on the merged PATH: /login/bin first, then the daemon's /usr/bin.
  EXPECT_EQ(command.program, "/usr/bin/env");
  EXPECT_TRUE(command.args.empty());
  // The daemon's own variables are added first and captured ones only where absent, so "daemon"
  // wins.
  EXPECT_EQ(command.env["SHARED"], "daemon");
  EXPECT_EQ(command.env["ONLY_LOGIN"], "yes");
  EXPECT_EQ(command.env["PARLEY_HOME"], "/tmp/p");
  EXPECT_EQ(command.env["PATH"], "/login/bin:/usr/bin:/bin");
  EXPECT_EQ(command.env.count("SHLVL"), 0u);  // not captured, and the daemon has none
  // PWD is dropped from every capture, so the child gets only the daemon's own PWD, if any.
  EXPECT_EQ(command.env["PWD"], std::getenv("PWD") ? std::getenv("PWD") : "");
  // A program found nowhere keeps its bare name.
  EXPECT_EQ(program_command("not-installed-anywhere").program, "not-installed-anywhere");
}

TEST_F(LoginEnvTest, TheUsersShellComesFromShellOnlyWhenItIsAnAbsoluteFile) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string account = pw->pw_shell;
  testing::write_script(dir_ / "myshell", "");
  std::filesystem::create_directories(dir_ / "adir");
  struct Case {
    std::optional<std::string> shell;
    std::string want;
  } cases[] = {
      {dir_ / "myshell", dir_ / "myshell"},
      {"zsh", account},
      {"", account},
      {std::nullopt, account},
      {dir_ / "adir", account},
      {dir_ / "missing", account},
  };
  for (const auto& c : cases) {
    std::string shell = c.shell.value_or("(unset)");
    ScopedEnv env("SHELL", c.shell ? c.shell->c_str() : nullptr);
    // Every case but the first fails the SHELL check (relative, empty, unset, a directory,
    // missing), so the answer falls back to the account's shell.
    EXPECT_EQ(user_shell(), c.want) << shell;
  }
}

TEST_F(LoginEnvTest, ARealPosixShellDescribesItsEnvironment) {
  shell_env_.emplace("SHELL", "/bin/sh");
  ScopedEnv marker("PARLEY_TEST_ONLY", "daemon");
  ScopedEnv seen("LOGIN_ENV_TEST_VISIBLE", "yes");
  ASSERT_TRUE(capture_login_env());
  EnvMap env = captured_env();
  EXPECT_EQ(env["LOGIN_ENV_TEST_VISIBLE"], "yes");
  // The daemon's variable reaches the shell through its environment but is dropped by the PARLEY_
  // prefix rule when parsed.
  EXPECT_EQ(env.count("PARLEY_TEST_ONLY"), 0u);
  EXPECT_EQ(env.count("PATH"), 1u);
}

}  // namespace
}  // namespace parley
