#include "core/shared/process.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/shared/test_support.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

auto soon() {
  return std::chrono::steady_clock::now() + 10s;
}

// Collects what a child's callbacks deliver. Each stream's callback holds a sender, so a
// stream's channel closes exactly when its reader has let go of the callback.
struct Recorder {
  Recorder() {
    std::tie(out_tx, out) = make_channel<std::string>();
    std::tie(err_tx, err) = make_channel<std::string>();
    std::tie(exit_tx, exit) = make_channel<int32_t>();
  }

  SpawnSpec spec(const std::string& script) {
    SpawnSpec s;
    s.argv = {"/bin/sh", "-c", script};
    s.on_stdout = [tx = out_tx](std::string_view line) { tx.send(std::string(line)); };
    s.on_stderr = [tx = err_tx](std::string_view line) { tx.send(std::string(line)); };
    s.on_exit = [tx = exit_tx](int32_t code) { tx.send(code); };
    out_tx = {};
    err_tx = {};
    exit_tx = {};
    return s;
  }

  // Every line until the stream's reader ends.
  static std::vector<std::string> all(Receiver<std::string>& rx) {
    std::vector<std::string> lines;
    while (auto line = rx.recv_until(soon())) lines.push_back(*line);
    return lines;
  }

  Sender<std::string> out_tx, err_tx;
  Receiver<std::string> out, err;
  Sender<int32_t> exit_tx;
  Receiver<int32_t> exit;
};

std::shared_ptr<ProcessHandle> start(SpawnSpec spec) {
  auto handle = spawn_streaming(std::move(spec));
  EXPECT_TRUE(handle) << handle.error();
  return handle ? *handle : nullptr;
}

TEST(ProcessHandle, LinesArriveInOrderWithoutTheirLineEnds) {
  std::string long_line(100000, 'y');
  struct Case {
    std::string script;
    std::vector<std::string> lines;
  } cases[] = {
      {"printf 'a\\r\\n\\r\\nb'", {"a", "b"}},
      {"printf 'x\\r\\r\\n'", {"x"}},
      {"printf 'one\\n\\n\\ntwo\\nthree\\n'", {"one", "two", "three"}},
      {"printf 'in\\rside\\n'", {"in\rside"}},
      {"printf '%s' " + long_line, {long_line}},
      {"i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done", {}},
  };
  for (int i = 0; i < 2000; ++i) cases[5].lines.push_back("line" + std::to_string(i));
  for (auto& c : cases) {
    Recorder r;
    auto child = start(r.spec(c.script));
    ASSERT_TRUE(child);
    EXPECT_EQ(Recorder::all(r.out), c.lines) << c.script.substr(0, 60);
    EXPECT_EQ(r.exit.recv_until(soon()), 0);
  }
}

TEST(ProcessHandle, ExitCodesAreTheStatusOrMinusOneForASignal) {
  struct Case {
    const char* script;
    int32_t code;
  } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -9 $$", -1}};
  for (const auto& c : cases) {
    Recorder r;
    auto child = start(r.spec(c.script));
    ASSERT_TRUE(child);
    EXPECT_EQ(r.exit.recv_until(soon()), c.code) << c.script;
    EXPECT_TRUE(testing::eventually([&] { return !child->is_running(); }));
  }
}

TEST(ProcessHandle, ALineThatIsNotUtf8IsSkippedAndTheStreamGoesOn) {
  Recorder r;
  auto child =
      start(r.spec("echo first; printf 'bad \\377 byte\\n'; printf '\\300\\n' >&2; echo after\n"
                   "echo err >&2; echo last"));
  ASSERT_TRUE(child);
  EXPECT_EQ(Recorder::all(r.out), (std::vector<std::string>{"first", "after", "last"}));
  EXPECT_EQ(Recorder::all(r.err), (std::vector<std::string>{"err"}));
  EXPECT_EQ(r.exit.recv_until(soon()), 0);
}

TEST(ProcessHandle, AStreamWithoutACallbackGoesToTheNullDevice) {
  // Far more than a pipe holds on the unread stream: neither a block nor a broken pipe; the
  // other stream tells where the unread one points.
  struct Case {
    bool read_stdout;
    std::string script;
  } cases[] = {
      {false,
       "head -c 300000 /dev/zero | tr '\\0' x || exit 9; echo $(readlink /proc/$$/fd/1) >&2"},
      {true, "head -c 300000 /dev/zero | tr '\\0' y >&2 || exit 8; echo $(readlink /proc/$$/fd/2)"},
  };
  for (const auto& c : cases) {
    Recorder r;
    SpawnSpec spec = r.spec(c.script);
    (c.read_stdout ? spec.on_stderr : spec.on_stdout) = nullptr;
    auto child = start(std::move(spec));
    ASSERT_TRUE(child);
    EXPECT_EQ(Recorder::all(c.read_stdout ? r.out : r.err), (std::vector<std::string>{"/dev/null"}))
        << c.script;
    EXPECT_EQ(r.exit.recv_until(soon()), 0);
  }
}

TEST(ProcessHandle, AChildReapedBehindOurBackStillCountsAsExited) {
  // With SIGCHLD ignored the kernel reaps children itself and waitpid finds no such child.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  Recorder r;
  auto child = start(r.spec("exit 4"));
  ASSERT_TRUE(child);
  auto code = r.exit.recv_until(soon());
  ::signal(SIGCHLD, old);
  EXPECT_EQ(code, -1);  // the status is lost with the child
  EXPECT_FALSE(child->is_running());
}

TEST(ProcessHandle, TheSpecSetsRemovesAndPlacesTheChild) {
  TempDir dir;
  testing::ScopedEnv inherited("PROCESS_TEST_INHERITED", "from the daemon");
  Recorder r;
  SpawnSpec spec = r.spec("echo \"$A|${B-unset}|${PROCESS_TEST_INHERITED-unset}|$(pwd)\"");
  spec.with_env("A", "1").with_env("A", "2").with_env("B", "set");
  spec.env_remove = {"B", "PROCESS_TEST_INHERITED"};
  spec.working_dir = dir.path();
  auto child = start(std::move(spec));
  ASSERT_TRUE(child);
  EXPECT_EQ(Recorder::all(r.out), (std::vector<std::string>{"2|unset|unset|" + dir.path()}));
}

TEST(ProcessHandle, AFailedStartReleasesTheCallbacksUncalled) {
  auto token = std::make_shared<int>(0);
  auto spec_with = [&](std::vector<std::string> argv) {
    SpawnSpec spec;
    spec.argv = std::move(argv);
    spec.on_stdout = [token](std::string_view) { ++*token; };
    spec.on_exit = [token](int32_t) { ++*token; };
    return spec;
  };
  auto empty = spawn_streaming(spec_with({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "nothing to run");
  auto missing = spawn_streaming(spec_with({"/nonexistent/agent", "--flag"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(*token, 0);
}

TEST(ProcessHandle, TerminateClosesInputThenSignalsAfterEachGrace) {
  TempDir dir;
  std::string log = dir / "signals";
  {
    // Exits by itself once its input closes: no signal is sent.
    Recorder r;
    auto child = start(r.spec("trap 'echo TERM >> " + log + "' TERM; read x; sleep 0.3; exit 7"));
    ASSERT_TRUE(child);
    child->terminate_process(5s);
    EXPECT_FALSE(child->is_running());
    EXPECT_EQ(testing::read_file(log), "");
  }
  {
    // Ignores SIGTERM: SIGKILL after two graces.
    Recorder r;
    auto child = start(r.spec("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(child);
    EXPECT_EQ(r.out.recv_until(soon()), "ready");
    auto started = std::chrono::steady_clock::now();
    child->terminate_process(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_FALSE(child->is_running());
    EXPECT_TRUE(testing::eventually([&] { return testing::group_gone(child->pgid()); }));
    if (auto code = r.exit.try_recv()) {
      EXPECT_EQ(*code, -1);
    }
  }
}

TEST(ProcessHandle, NoCallbackAfterTerminate) {
  TempDir dir;
  std::string go = dir / "go";
  Recorder r;
  // A descendant in a session of its own survives the group's end and writes once the test
  // says so, after terminate_process has returned (while the readers may still drain the pipe,
  // or after they have closed it: either way nothing is delivered).
  auto child = start(r.spec("setsid sh -c 'echo escaped; while [ ! -e " + go +
                            " ]; do sleep 0.02; done; echo late' & read x"));
  ASSERT_TRUE(child);
  EXPECT_EQ(r.out.recv_until(soon()), "escaped");
  child->terminate_process(2s);
  testing::write_file(go, "");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.out.try_recv(), std::nullopt);
}

TEST(ProcessHandle, ReleasingTheLastReferenceEndsTheGroupTermFirst) {
  TempDir dir;
  std::string escaped_pid = dir / "escaped";
  Recorder r;
  // Like an agent: a command in a session of its own, which only the leader can stop (on its
  // SIGTERM), and a member of the group that ignores SIGTERM and needs the SIGKILL.
  // "up" only once the member ignores SIGTERM: a member not yet that far would die of it.
  std::string ignoring = dir / "ignoring";
  auto child = start(r.spec("setsid sleep 100 & e=$!; echo $e > " + escaped_pid +
                            "; trap 'kill $e; exit 0' TERM\n"
                            "(trap '' TERM; : > " +
                            ignoring +
                            "; while :; do sleep 0.05; done) &\n"
                            "while [ ! -e " +
                            ignoring +
                            " ]; do sleep 0.01; done\n"
                            "echo up; while :; do sleep 0.05; done"));
  ASSERT_TRUE(child);
  EXPECT_EQ(r.out.recv_until(soon()), "up");
  pid_t escaped = std::atoi(testing::read_file(escaped_pid).c_str());
  ASSERT_GT(escaped, 0);
  pid_t pgid = child->pgid();
  child.reset();
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(escaped); }, 2s));
  EXPECT_FALSE(testing::group_gone(pgid));  // the member that ignores SIGTERM, for now
  EXPECT_TRUE(testing::eventually([&] { return testing::group_gone(pgid); }, 5s));
}

TEST(ProcessHandle, LinesWrittenFromManyThreadsStayWhole) {
  Recorder r;
  SpawnSpec spec = r.spec("exec cat");
  auto child = start(std::move(spec));
  ASSERT_TRUE(child);
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(child->write_line(std::string(5000, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& w : writers) w.join();
  child->close_stdin();
  auto lines = Recorder::all(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    EXPECT_EQ(line, std::string(5000, line[0]));
  }
  EXPECT_FALSE(child->write_line("after close"));
}

// A child that has exited and been reaped: its input pipe is broken.
std::shared_ptr<ProcessHandle> gone_child(Recorder& r) {
  testing::ignore_sigpipe();
  auto child = start(r.spec("exit 0"));
  EXPECT_TRUE(child && testing::eventually([&] { return !child->is_running(); }));
  return child;
}

TEST(ProcessHandle, AWriteToAChildThatIsGoneFailsAndClosesTheInput) {
  Recorder r;
  auto child = gone_child(r);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->write_line("anyone there?"));
  EXPECT_TRUE(child->input_gone()) << "nothing reads its input any more";
  EXPECT_FALSE(child->write_line("still?"));
}

TEST(ProcessHandle, AWriteThatCannotProceedNeverHangsForever) {
  testing::ignore_sigpipe();
  std::string big(1 << 20, 'z');  // far more than a pipe holds
  {
    // Cut short by a stop from another thread.
    Recorder r;
    auto child = start(r.spec("exec sleep 100"));
    ASSERT_TRUE(child);
    std::atomic<bool> wrote{true};
    std::thread writer([&] { wrote = child->write_line(big); });
    std::this_thread::sleep_for(200ms);
    child->terminate_process(100ms);
    writer.join();
    EXPECT_FALSE(wrote.load());
  }
  {
    // A child that stops reading: the write gives up after the stall limit.
    Recorder r;
    auto child = start(r.spec("exec sleep 100"));
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->write_line(big, 300ms));
    EXPECT_FALSE(child->input_gone()) << "its input is there, unread";
    EXPECT_FALSE(child->write_line("x"));  // the input is closed for good
  }
  {
    // The child is gone but something else holds its input open without reading.
    Recorder r;
    auto child = start(r.spec("exec 3<&0; sleep 100 <&3 3<&- & exit 0"));
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->write_line(big));
  }
  {
    // Its owner gives up on the child (a stop): the write lets go at once, long before the
    // stall limit, and the input is closed for good.
    Recorder r;
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    SpawnSpec spec = r.spec("exec sleep 100");
    spec.abandon_writes = abandon;
    auto child = start(std::move(spec));
    ASSERT_TRUE(child);
    std::atomic<bool> wrote{true};
    std::thread writer([&] { wrote = child->write_line(big, 1h); });
    std::this_thread::sleep_for(200ms);
    abandon->store(true);
    writer.join();
    EXPECT_FALSE(wrote.load());
    EXPECT_FALSE(child->write_line("x"));
    EXPECT_TRUE(child->is_running()) << "giving up a write stops nothing";
  }
}

// While the consumer is full the reader reads nothing more: the child waits on its full pipe,
// as in a shell pipeline; once there is room everything arrives, in order. A stop of a held
// child does not wait for the consumer.
TEST(ProcessHandle, AHeldReaderLeavesTheChildWaitingOnItsPipe) {
  constexpr int kLines = 50000;
  auto held = std::make_shared<std::atomic<bool>>(true);
  Recorder r;
  SpawnSpec spec = r.spec("seq 1 " + std::to_string(kLines) + "; echo done >&2");
  spec.hold_output = [held] { return held->load(); };
  auto child = start(std::move(spec));
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(r.out.try_recv()) << "read while held";
  EXPECT_TRUE(child->is_running()) << "the child waits for its pipe";
  held->store(false);
  std::vector<std::string> lines = Recorder::all(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], std::to_string(i + 1));
  EXPECT_EQ(r.err.recv_until(soon()), "done");

  Recorder stuck;
  spec = stuck.spec("seq 1 " + std::to_string(kLines));
  spec.hold_output = [] { return true; };
  child = start(std::move(spec));
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(100ms);
  child->terminate_process(100ms);
  // Its last wait is as short as the grace: on a busy machine the end of the killed child may
  // be seen a moment after the stop returns.
  EXPECT_TRUE(testing::eventually([&] { return !child->is_running(); }));
}

// A descendant that left the group and keeps the agent's output open (and writes on) does not
// keep the readers: once the agent has ended and its output is read, they stop and close their
// end of the pipes. The late lines come well after the readers' drain time, and the descendant
// outlives its writes to the closed pipes, so that neither depends on how busy the machine is.
TEST(ProcessHandle, ReadersStopOnceTheChildHasEndedWhoeverHoldsItsPipes) {
  TempDir dir;
  std::string pid_file = dir / "grandchild";
  Recorder r;
  auto child = start(r.spec("(setsid sh -c 'echo $$ > " + pid_file +
                            "; trap \"\" TERM PIPE; sleep 3; echo late; echo late >&2; sleep 30' "
                            "&); echo bye; echo bye >&2"));
  ASSERT_TRUE(child);
  EXPECT_EQ(r.out.recv_until(soon()), "bye");
  EXPECT_EQ(r.err.recv_until(soon()), "bye");
  EXPECT_EQ(r.exit.recv_until(soon()), 0);
  // Both readers let go of their callbacks (their channels close) without the late lines.
  RecvStatus out_status, err_status;
  EXPECT_FALSE(r.out.recv_until(soon(), &out_status));
  EXPECT_FALSE(r.err.recv_until(soon(), &err_status));
  EXPECT_EQ(out_status, RecvStatus::closed);
  EXPECT_EQ(err_status, RecvStatus::closed);
  pid_t grandchild = std::atoi(testing::read_file(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(testing::process_gone(grandchild)) << "it was not the readers' to stop";
  ::kill(grandchild, SIGKILL);
}

TEST(JsonLineWriter, WritesCompactSortedLinesUntilTheSendersAreGone) {
  Recorder r;
  auto child = start(r.spec("exec cat"));
  ASSERT_TRUE(child);
  auto [tx, rx] = make_channel<Json>();
  std::thread writer(json_line_writer, std::move(rx), child);
  tx.send(Json{{"b", 1}, {"a", Json::array({1, "two"})}});
  tx.send(Json("text"));
  EXPECT_EQ(r.out.recv_until(soon()), R"({"a":[1,"two"],"b":1})");
  EXPECT_EQ(r.out.recv_until(soon()), R"("text")");
  tx = {};
  writer.join();
}

TEST(JsonLineWriter, StopsAtTheFirstFailedWrite) {
  Recorder r;
  auto child = gone_child(r);
  ASSERT_TRUE(child);
  auto [tx, rx] = make_channel<Json>();
  tx.send(Json(1));
  tx.send(Json(2));
  std::thread writer(json_line_writer, std::move(rx), child);
  writer.join();  // returns although a sender is still alive
  EXPECT_FALSE(tx.send(Json(3)));
}

}  // namespace
}  // namespace parley
