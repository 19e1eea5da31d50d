#include "core/shared/run.h"

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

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
    std::filesystem::remove(dir / "pid");
    auto started = std::chrono::steady_clock::now();
    auto out = run_with_timeout(shell(c.script), 1s);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.why) << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << c.what;
    pid_t left = std::atoi(testing::read_file(dir / "pid").c_str());
    ASSERT_GT(left, 0) << c.what;
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(left); }, 2s)) << c.what;
  }
}

}  // namespace
}  // namespace parley
