#include "core/shared/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/shared/platform.h"
#include "core/shared/process.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::shell;
using testing::TempDir;

// Run as a helper (this test binary re-executed with PARLEY_SPAWN_HELPER set), the binary
// starts a long-lived child through the streaming handle, prints its pid and waits to be
// killed. It runs before main, so no test of the binary runs in the helper.
const bool kRunAsHelper = [] {
  const char* mode = std::getenv("PARLEY_SPAWN_HELPER");
  if (mode == nullptr) return false;
  SpawnSpec spec;
  spec.argv = {"/bin/sleep", "100"};
  auto child = spawn_streaming(std::move(spec));
  if (!child) ::_exit(3);
  std::printf("%d\n", static_cast<int>((*child)->pgid()));
  std::fflush(stdout);
  for (;;) ::pause();
}();

// Spawns with standard output piped, reads it to its end and reaps the child.
std::string output_of(Command command) {
  command.stdout_mode = Stdio::piped;
  auto spawned = spawn_guarded(std::move(command));
  if (!spawned) return "spawn failed: " + spawned.error();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(spawned->child.stdout_fd.get(), buf, sizeof buf)) > 0) out.append(buf, n);
  kill_and_reap(spawned->child, 0);
  return out;
}

// The watchdog is the one child of the program, in a session of its own.
pid_t watchdog_of(pid_t child) {
  pid_t found = 0;
  testing::eventually([&] {
    for (pid_t p : testing::children_of(child)) {
      auto info = testing::proc_info(p);
      if (info && info->session == p) found = p;
    }
    return found != 0;
  });
  return found;
}

TEST(SpawnGuarded, AKilledOwnerTakesItsChildsGroupAlong) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error();
  auto [pids_tx, pids_rx] = make_channel<pid_t>();
  SpawnSpec spec;
  spec.argv = {*exe};
  spec.with_env("PARLEY_SPAWN_HELPER", "1");
  spec.on_stdout = [tx = pids_tx](std::string_view line) {
    tx.send(std::atoi(std::string(line).c_str()));
  };
  auto helper = spawn_streaming(std::move(spec));
  ASSERT_TRUE(helper) << helper.error();
  auto child = pids_rx.recv_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(child && *child > 0);
  pid_t watchdog = watchdog_of(*child);
  ASSERT_GT(watchdog, 0);
  EXPECT_FALSE(testing::group_gone(*child));

  // The watchdog reacts at once; the slack is for a loaded machine, where the group's
  // SIGTERM may be slow to take effect and the SIGKILL comes only after the grace.
  ::kill((*helper)->pgid(), SIGKILL);
  auto slack = std::chrono::milliseconds(kGroupTermGraceMs) + 3s;
  EXPECT_TRUE(testing::eventually([&] { return testing::group_gone(*child); }, slack));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(watchdog); }, slack));
}

TEST(SpawnGuarded, TheChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
  // What the daemon does to itself: SIGTERM and SIGINT blocked for the signal watcher,
  // SIGPIPE ignored. A descriptor left open without close-on-exec must not leak either.
  sigset_t watched, old_mask;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &watched, &old_mask);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_hup = ::signal(SIGHUP, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);

  std::string fds = output_of(shell("ls /proc/$$/fd"));
  std::string signals = output_of(shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));

  ::close(leaked);
  ::signal(SIGHUP, old_hup);
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(fds, "0\n1\n2\n");
  EXPECT_EQ(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A shell that waits until its input closes.
Command waits_for_input() {
  Command c = shell("read x");
  c.stdin_mode = Stdio::piped;
  return c;
}

TEST(SpawnGuarded, TheChildLeadsItsOwnSessionAndGroup) {
  auto spawned = spawn_guarded(waits_for_input());
  ASSERT_TRUE(spawned);
  auto info = testing::proc_info(spawned->child.pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pgrp, spawned->child.pid);
  EXPECT_EQ(info->session, spawned->child.pid);
  kill_and_reap(spawned->child, spawned->child.pid);
  EXPECT_EQ(exit_code_of(*spawned->child.status), -1);
}

TEST(SpawnGuarded, ClosingTheGuardKillsTheWholeGroup) {
  TempDir dir;
  auto spawned = spawn_guarded(shell("sleep 100 & echo $! > " + (dir / "bg") + "; wait"));
  ASSERT_TRUE(spawned);
  pid_t pid = spawned->child.pid;
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(dir / "bg").empty(); }));
  pid_t background = std::atoi(testing::read_file(dir / "bg").c_str());
  pid_t watchdog = watchdog_of(pid);
  ASSERT_GT(watchdog, 0);  // else "gone" below would hold of no process at all

  spawned->guard.reset();
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(background); }, 1s));
  // A member that nobody reaps yet still counts as the group's, so the watchdog may sit out
  // its whole grace.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(watchdog); },
                                  std::chrono::milliseconds(kGroupTermGraceMs) + 2s));
}

TEST(SpawnGuarded, TheWatchdogLeavesOnceTheGroupIsGone) {
  auto spawned = spawn_guarded(waits_for_input());
  ASSERT_TRUE(spawned);
  pid_t watchdog = watchdog_of(spawned->child.pid);
  ASSERT_GT(watchdog, 0);
  spawned->child.stdin_fd.reset();  // `read` sees end of file and the shell exits
  int status;
  ASSERT_EQ(::waitpid(spawned->child.pid, &status, 0), spawned->child.pid);
  EXPECT_EQ(exit_code_of(status), 1);
  // The guard is still open: the watchdog goes because its group is empty.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(watchdog); }, 2s));
}

TEST(SpawnGuarded, FailuresBeforeTheProgramRunsComeBackAsErrors) {
  TempDir dir;
  testing::write_file(dir / "plain", "echo hi\n");  // not executable
  struct Case {
    const char* what;
    Command command;
    std::string error;
  } cases[] = {
      {"missing program", Command{.program = dir / "nothing"},
       "No such file or directory (os error 2)"},
      {"not executable", Command{.program = dir / "plain"}, "Permission denied (os error 13)"},
      {"bare name nowhere on the child's PATH",
       Command{.program = "no-such-program-here", .env = {{"PATH", dir.path()}}},
       "No such file or directory (os error 2)"},
      {"missing working directory", Command{.program = "/bin/true", .working_dir = dir / "gone"},
       "No such file or directory (os error 2)"},
      {"nul in an argument", Command{.program = "/bin/true", .args = {std::string("a\0b", 3)}},
       "nul byte found in provided data"},
      {"nul in a variable", Command{.program = "/bin/true", .env = {{"X", std::string("\0", 1)}}},
       "nul byte found in provided data"},
  };
  for (auto& c : cases) {
    auto spawned = spawn_guarded(c.command);
    ASSERT_FALSE(spawned) << c.what;
    EXPECT_EQ(spawned.error(), c.error) << c.what;
  }
  // Every failed child was reaped: no zombie is waiting.
  int status;
  EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0);
}

TEST(SpawnGuarded, ProgramsAreFoundOnTheChildsPathAndScriptsWithoutAHashBangRun) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  testing::write_script(dir / "bin/greet", "echo \"hello $1\"\n");
  testing::write_file(dir / "bin/bare", "echo bare script\n");
  ::chmod((dir / "bin/bare").c_str(), 0755);
  Command greet{
      .program = "greet", .args = {"there"}, .env = {{"PATH", "/nowhere:" + dir / "bin"}}};
  EXPECT_EQ(output_of(greet), "hello there\n");
  Command bare{.program = "bare", .env = {{"PATH", dir / "bin"}}};
  EXPECT_EQ(output_of(bare), "bare script\n");
}

TEST(SpawnGuarded, ConcurrentSpawnsGetGroupsOfTheirOwn) {
  std::optional<GuardedChild> a, b;
  std::thread ta([&] { a = *spawn_guarded(shell("exec sleep 100")); });
  std::thread tb([&] { b = *spawn_guarded(shell("exec sleep 100")); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->child.pid, b->child.pid);
  a->guard.reset();
  int status;
  ASSERT_EQ(::waitpid(a->child.pid, &status, 0), a->child.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(::waitpid(b->child.pid, &status, WNOHANG), 0);  // still running
  b->guard.reset();
  ASSERT_EQ(::waitpid(b->child.pid, &status, 0), b->child.pid);
}

}  // namespace
}  // namespace parley
