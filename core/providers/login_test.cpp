/*
 * Exercises the login registry with shell scripts as login commands: URL extraction, handing on
 * the pasted code, the answer when no URL appears, replacement, the sweeper, shutdown and the
 * shutdown notice. Each test uses provider names of its own because the registry and its shutdown
 * counter are process-wide. Several tests read a pid that the script records, to check that its
 * process is gone.
 */
#include "core/providers/login.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/shared/shutdown_notice.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Fake login commands are small shell scripts; each test uses providers of its own name,
// since the registry is process-wide.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ignore_sigpipe(); }

  // Each call writes a new numbered script, so a test's several commands never overwrite one
  // another. The script alone is the argv.
  std::vector<std::string> command(const std::string& body) {
    return {testing::write_script(dir_ / ("login" + std::to_string(++scripts_)), body)};
  }
  std::string pid_file() const { return dir_ / "pid"; }
  // The fake command records its pid, so the test can see it stopped.
  std::string records_pid() const { return "echo $$ > " + pid_file() + "\n"; }
  // Polls until the pid file holds a positive number; an empty or partly written file reads as 0
  // through atoi.
  pid_t recorded_pid() const {
    pid_t pid = 0;
    // Without a pid every "the command is gone" would hold of no process at all.
    if (!testing::eventually(
            [&] { return (pid = std::atoi(testing::read_file(pid_file()).c_str())) > 0; })) {
      ADD_FAILURE() << "the login command never recorded its pid";
    }
    return pid;
  }

  TempDir dir_;
  int scripts_ = 0;
};

TEST(FindLoginUrl, TakesTheUrlUpToItsEnd) {
  struct Case {
    const char* line;
    std::optional<std::string> url;
  } cases[] = {
      {"Visit <https://auth.example.com/oauth?a=1&b=2> to log in",
       "https://auth.example.com/oauth?a=1&b=2"},
      {"first https://secure.example/a then http://plain.example/b", "http://plain.example/b"},
      {"(see https://x.example/p)", "https://x.example/p"},
      {"url=\"https://x.example/q\"", "https://x.example/q"},
      {"'https://x.example/r'", "https://x.example/r"},
      {"[https://x.example/s]", "https://x.example/s"},
      {"go to https://x.example/t, then https://x.example/u.", "https://x.example/t,"},
      {"ends at a tab https://x.example/v\tand more", "https://x.example/v"},
      {"ends at a no-break space https://x.example/w\u00a0here", "https://x.example/w"},
      {"http://a is too short", std::nullopt},
      {"https:// alone", std::nullopt},
      {"https://b", "https://b"},
      {"no link here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_login_url(c.line), c.url) << c.line;
}

TEST_F(LoginTest, TheUrlIsAnsweredAndThePastedCodeReachesTheWaitingCommand) {
  std::string got = dir_ / "got";
  // The URL comes on stderr. head takes exactly one line, so `got` stays empty until the code
  // arrives, and cat appends whatever follows.
  auto argv = command(
      "echo 'Opening your browser...'\n"
      "echo 'If it does not open, visit <https://auth.example.com/device?c=42>' >&2\n"
      "head -n 1 > " +
      got + "\ncat >> " + got + "\n");
  EXPECT_EQ(start_login("login-test-code", argv, 10s), "https://auth.example.com/device?c=42");
  EXPECT_EQ(testing::read_file(got), "");  // still waiting for its code

  // The surrounding blanks and the newline are trimmed, and the code arrives as one line.
  // finish_login took the attempt out of the registry, so nothing is left behind.
  finish_login("login-test-code", "  the-code-123 \n", 500ms);
  EXPECT_EQ(testing::read_file(got), "the-code-123\n");
  EXPECT_EQ(take_login("login-test-code", std::nullopt), nullptr);
}

TEST_F(LoginTest, ABlankCodeWritesNothing) {
  std::string got = dir_ / "got";
  // The redirection creates `got` before cat reads. A blank code sends nothing, so the file stays
  // empty after the stop.
  auto argv = command("echo https://auth.example.com/x; cat > " + got + "\n");
  EXPECT_EQ(start_login("login-test-blank", argv, 10s), "https://auth.example.com/x");
  finish_login("login-test-blank", " \n\t", 200ms);
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(got); }));
  EXPECT_EQ(testing::read_file(got), "");
}

TEST_F(LoginTest, WithoutAUrlTheOutputAndTheAdviceAreAnswered) {
  // With no output at all, trimming leaves only the advice.
  auto quiet = command("exit 1");
  EXPECT_EQ(start_login("login-test-quiet", quiet, 10s),
            "parley could not drive this login. Run it yourself: " + quiet[0]);
  EXPECT_EQ(take_login("login-test-quiet", std::nullopt), nullptr);

  // Both stderr lines are joined by newlines ahead of the advice, and the extra argument shows in
  // the command named. The one-second wait ends without a URL, and the command is stopped.
  auto chatty = command(records_pid() + "echo one >&2; echo two >&2; read x\n");
  chatty.push_back("--device");
  EXPECT_EQ(
      start_login("login-test-chatty", chatty, 1s),
      "one\ntwo\n\nparley could not drive this login. Run it yourself: " + chatty[0] + " --device");
  EXPECT_TRUE(testing::process_gone(recorded_pid()));
  EXPECT_EQ(take_login("login-test-chatty", std::nullopt), nullptr);
}

TEST_F(LoginTest, AProgramThatCannotStartIsNamed) {
  EXPECT_EQ(start_login("login-test-missing", {dir_ / "no-such-login", "auth", "login"}, 1s),
            "parley could not run " + dir_ / "no-such-login" + " auth login");
}

TEST_F(LoginTest, ANewStartReplacesAndStopsTheEarlierOne) {
  std::string stopped = dir_ / "first-stopped";
  // The first script writes "yes" only once its read returns, so the file shows it got past
  // waiting after it was replaced.
  auto first = command("echo https://auth.example.com/first; read x; echo yes > " + stopped + "\n");
  auto second = command("echo https://auth.example.com/second; read x\n");
  EXPECT_EQ(start_login("login-test-twice", first, 10s), "https://auth.example.com/first");
  EXPECT_EQ(start_login("login-test-twice", second, 10s), "https://auth.example.com/second");
  EXPECT_EQ(testing::read_file(stopped), "yes\n");
  // The second attempt stays registered and running, so the test stops it itself.
  auto attempt = take_login("login-test-twice", std::nullopt);
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(attempt->child->is_running());
  attempt->child->terminate_process(kLoginStopGrace);
}

TEST_F(LoginTest, ACommandThatEndsByItselfLeavesTheRegistry) {
  EXPECT_EQ(start_login("login-test-ends",
                        command(records_pid() + "echo https://auth.example.com/e\n"), 10s),
            "https://auth.example.com/e");
  // The exit watcher sees the end within 10 ms and its callback removes the attempt.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(recorded_pid()); }));
  std::this_thread::sleep_for(500ms);
  // The exit callback removed the attempt under its own id.
  EXPECT_EQ(take_login("login-test-ends", std::nullopt), nullptr);
  finish_login("login-test-ends", "code", 10s);  // nothing running: returns at once
}

TEST_F(LoginTest, TheSweeperStopsLoginsPastTheirDeadline) {
  auto argv = command(records_pid() + "echo https://auth.example.com/s; read x\n");
  EXPECT_EQ(start_login("login-test-sweep", argv, 10s), "https://auth.example.com/s");
  pid_t pid = recorded_pid();
  // The deadline is kLoginLifetime after the start. A sweep at the present time keeps the login,
  // and one a full lifetime ahead stops it.
  sweep_logins(std::chrono::steady_clock::now());
  EXPECT_FALSE(testing::process_gone(pid));  // not yet due
  sweep_logins(std::chrono::steady_clock::now() + kLoginLifetime);
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_EQ(take_login("login-test-sweep", std::nullopt), nullptr);
}

TEST_F(LoginTest, ShutdownStopsEveryWaitingLogin) {
  auto argv = command(records_pid() + "echo https://auth.example.com/d; read x\n");
  EXPECT_EQ(start_login("login-test-down", argv, 10s), "https://auth.example.com/d");
  pid_t pid = recorded_pid();
  stop_all_logins();
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_EQ(take_login("login-test-down", std::nullopt), nullptr);
}

TEST_F(LoginTest, TheShutdownNoticeEndsTheWaitsOfALogin) {
  struct Withdrawn {
    // Withdraws the notice however the test ends, so later tests in the process can still start
    // logins.
    ~Withdrawn() { withdraw_shutdown_notice(); }
  } withdrawn;
  // The notice comes once `ready` exists; the waits go far beyond the test's own limit, so
  // that only the notice can end them. The commands ignore the end of their input: the stop's
  // SIGTERM ends them.
  std::string ready = dir_ / "ready";
  auto notice_when_ready = [&] {
    return std::thread([&] {
      testing::eventually([&] { return std::filesystem::exists(ready); });
      give_shutdown_notice();
    });
  };

  // Waiting for its URL.
  auto silent = command(records_pid() + "touch " + ready + "; sleep 600\n");
  std::thread notice = notice_when_ready();
  // The script touches `ready` and then prints nothing, so only the notice ends the 600 s wait for
  // a URL.
  EXPECT_EQ(start_login("login-test-notice-url", silent, 600s),
            "parley stopped this login during shutdown");
  notice.join();
  pid_t pid = recorded_pid();
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid); }));
  EXPECT_EQ(take_login("login-test-notice-url", std::nullopt), nullptr);

  // Waiting for its end, once it has its code.
  withdraw_shutdown_notice();
  // The notice was withdrawn so the second start is allowed. The old `ready` and pid files are
  // removed so that neither the notice thread nor recorded_pid sees a stale one.
  std::filesystem::remove(ready);
  std::filesystem::remove(pid_file());
  auto stuck = command(records_pid() + "echo https://auth.example.com/stuck; read code; touch " +
                       ready + "; sleep 600\n");
  EXPECT_EQ(start_login("login-test-notice-finish", stuck, 10s), "https://auth.example.com/stuck");
  pid = recorded_pid();
  notice = notice_when_ready();
  // The code makes the script touch `ready`. The notice then ends finish_login's polling, and the
  // command is stopped.
  finish_login("login-test-notice-finish", "code", 600s);
  notice.join();
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid); }));

  // Once the notice is given, a login is not even started.
  std::filesystem::remove(pid_file());
  // With the notice still given, start_login returns before spawning, so no pid file appears.
  EXPECT_EQ(start_login("login-test-notice-late", silent, 10s),
            "parley stopped this login during shutdown");
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

}  // namespace
}  // namespace parley
