/*
 * Tests run_with_timeout by running small shell scripts through testing::shell and checking the
 * result. They cover the exit code and trimmed text on success, the failure messages, and that no
 * process of the group outlives an overrun or a shutdown notice. Each case reads back the pid of a
 * background sleep that the script wrote to a file.
 */
#include "core/shared/run.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/shared/shutdown_notice.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::shell;
using testing::TempDir;

TEST(RunWithTimeout, GivesTheExitCodeAndTheTrimmedOutput) {
  struct Case {
    const char* script;
    int code;
    const char* text;
  } cases[] = {
      {"printf '  hello\\n'; exit 3", 3, "hello"},
      {"echo '  ' ; echo '  a message ' >&2", 0, "a message"},
      {"printf 'bad \\377 bytes\\n'; echo 'the error' >&2", 0, "the error"},
      {"echo out; echo err >&2", 0, "out"},
      {"echo last words; kill -9 $$", -1, "last words"},
      {"cat; echo read nothing", 0, "read nothing"},  // standard input is the null device
      {"printf '\\342\\200\\203wide space\\342\\200\\203'", 0, "wide space"},
  };
  // The second case shows that whitespace-only standard output falls back to standard error. The
  // fifth gives -1 for a SIGKILL yet keeps the output already written.
  for (const auto& c : cases) {
    auto out = run_with_timeout(shell(c.script), 10s);
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->code, c.code) << c.script;
    EXPECT_EQ(out->text, c.text) << c.script;
  }
}

TEST(RunWithTimeout, AProgramThatCannotStartGivesNothing) {
  Command c;
  c.program = "/nonexistent/program";
  auto out = run_with_timeout(c, 10s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("cannot start /nonexistent/program: ")) << out.error();
}

TEST(RunWithTimeout, AProgramReapedElsewhereGivesNothing) {
  // With SIGCHLD ignored the kernel reaps the program itself: its status is lost, and no
  // result is made up for it.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  // SIGCHLD is restored before the ASSERT below: a failing assertion returns early and would leave
  // it ignored for later tests.
  auto out = run_with_timeout(shell("echo hello"), 10s);
  ::signal(SIGCHLD, old);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "/bin/sh was reaped elsewhere; its status is lost");
}

TEST(RunWithTimeout, OverrunningTheDeadlineGivesNothingAndLeavesNothingBehind) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string script;
    const char* why;
  } cases[] = {
      {"never exits", "sleep 100 & echo $! > " + (dir / "pid") + "; wait",
       "/bin/sh did not finish within 1 s"},
      // Exits at once, but a process of its group keeps standard output open.
      {"leaves its output open", "sleep 100 & echo $! > " + (dir / "pid") + "; exit 0",
       "/bin/sh did not close its output within 1 s"},
  };
  for (const auto& c : cases) {
    // A pid file left by the earlier case would hand this one a stale pid to check.
    std::filesystem::remove(dir / "pid");
    auto started = std::chrono::steady_clock::now();
    auto out = run_with_timeout(shell(c.script), 1s);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.why) << c.what;
    // Proves the run waited out its whole deadline rather than failing early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << c.what;
    pid_t left = std::atoi(testing::read_file(dir / "pid").c_str());
    ASSERT_GT(left, 0) << c.what;
    // The background sleep shares the script's group, so its end shows that the group was killed,
    // not just the shell.
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(left); }, 2s)) << c.what;
  }
}

TEST(RunWithTimeout, TheShutdownNoticeEndsARunAtOnceAndStartsNoOther) {
  // Withdraws the notice when the test ends, also on a failed assertion, so that later tests in
  // this process do not see a shutdown.
  struct Withdrawn {
    ~Withdrawn() { withdraw_shutdown_notice(); }
  } withdrawn;
  TempDir dir;
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"never exits", "sleep 600 & echo $! > " + (dir / "pid") + "; wait"},
      {"leaves its output open", "sleep 600 & echo $! > " + (dir / "pid") + "; exit 0"},
  };
  for (const auto& c : cases) {
    withdraw_shutdown_notice();
    std::filesystem::remove(dir / "pid");
    pid_t left = 0;
    // Gives the notice only once the pid file exists, so the run is already under way when it
    // arrives.
    std::thread notice([&] {
      testing::eventually(
          [&] { return (left = std::atoi(testing::read_file(dir / "pid").c_str())) > 0; });
      give_shutdown_notice();
    });
    // Far beyond the test's own limit: only the notice can end it.
    auto out = run_with_timeout(shell(c.script), 600s);
    // Joined first, so `left` is final before it is checked.
    notice.join();
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), "/bin/sh was given up: the parley daemon is shutting down") << c.what;
    ASSERT_GT(left, 0) << c.what;
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(left); }, 2s)) << c.what;
  }
  // The notice from the last case is still in force here, so this run must start nothing; the
  // absent file proves the shell never ran.
  auto late = run_with_timeout(shell("touch " + (dir / "started")), 10s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "/bin/sh was given up: the parley daemon is shutting down");
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

}  // namespace
}  // namespace parley
