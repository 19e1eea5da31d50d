// Finding and starting the daemon, with a scripted stand-in daemon started for real.
#include "client/daemon_start.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/sys.h"

namespace parley {
namespace {

namespace fs = std::filesystem;

// Reads the whole file into a string. A path that cannot be opened yields an empty string, so
// callers treat a vanished process or an unreadable /proc entry as having nothing in it.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the mode with chmod after writing, so the umask cannot change the bits. The tests rely on
// exact modes: 0644 for files that must not run and 0755 for ones that may.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission, setuid, setgid and sticky bits, so a directory made 0700 compares equal
  // to 0700u. If stat fails, `info` stays zeroed and the result is 0.
  return info.st_mode & 07777;
}

// Takes the state letter two characters after the last ')' in /proc/<pid>/stat. It uses rfind
// because the command name in parentheses may itself contain ')'. For "41 (fake parleyd) S 1 …"
// the letter is 'S', so the process is running. Zombie 'Z' and dead 'X' count as ended, and an
// unreadable file gives false.
bool running(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// The processes started with a state directory inside `dir`: the daemons, real or stand-in,
// that the client started for a test (it gives each its PARLEY_HOME).
std::vector<pid_t> daemons_under(const std::string& dir) {
  std::vector<pid_t> found;
  std::error_code failed;
  // A failure to open /proc goes into `failed` and leaves the loop empty instead of throwing.
  for (const auto& entry : fs::directory_iterator("/proc", failed)) {
    // atoi gives 0 for entries such as "self" or "sys", which the check below skips. The test
    // process is skipped too, because its own PARLEY_HOME lies inside the scratch directory.
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string environ = read_file(entry.path() / "environ");
    // environ holds NUL-separated NAME=value items. The last item is taken even without a trailing
    // NUL.
    for (size_t at = 0; at < environ.size();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      std::string_view item(environ.data() + at, end - at);
      if (item.starts_with("PARLEY_HOME=")) {
        std::string_view home = item.substr(std::string_view("PARLEY_HOME=").size());
        // Matches the directory itself or a path below it. The added "/" keeps "/tmp/bpd.ab" from
        // matching "/tmp/bpd.abc". A nested home such as scratch/h/nested counts.
        if ((home == dir || home.starts_with(dir + "/")) && running(pid)) found.push_back(pid);
      }
      at = end + 1;
    }
  }
  return found;
}

// Ends what a test's daemons left running, an assertion that cut the test short included:
// SIGTERM, and SIGKILL for one still running after 10 s. The client's reaper thread reaps them.
void end_daemons_under(const std::string& dir) {
  std::vector<pid_t> left = daemons_under(dir);
  // Two rounds. First SIGTERM, then up to 200 polls of 50 ms (10 s) for every process to end.
  // SIGKILL goes only to those still running after that, with the same wait again.
  for (int sig : {SIGTERM, SIGKILL}) {
    for (pid_t pid : left) ::kill(pid, sig);
    for (int i = 0; i < 200 && !left.empty(); ++i) {
      // A process that has become a zombie counts as ended here, because running() treats 'Z' as
      // not running.
      std::erase_if(left, [](pid_t pid) { return !running(pid); });
      if (!left.empty()) ::usleep(50 * 1000);
    }
    if (left.empty()) return;
  }
}

// Each test gets a short scratch directory and its own environment, restored afterwards.
class DaemonStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/bpd.XXXXXX";
    // mkdtemp fills in the XXXXXX in place. The short /tmp prefix keeps the daemon's socket path
    // under the state directory within the sun_path limit of a Unix socket address.
    scratch_ = ::mkdtemp(dir);
    for (const char* name :
         {"PARLEY_HOME", "PARLEY_DAEMON", "PATH", "HOME", "SHELL", "FAKE_PARLEYD_MODE"}) {
      const char* value = std::getenv(name);
      // An unset variable is saved as nullopt, so TearDown unsets it instead of setting it to an
      // empty value. Empty values mean something different here: an empty PARLEY_HOME falls back
      // and an empty PARLEY_DAEMON is an error.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("PARLEY_HOME", (scratch_ + "/h").c_str(), 1);
    // A wrapper, so the stand-in needs no execute bit of its own in the source tree.
    fake_ = scratch_ + "/fake-parleyd";
    write_file(fake_,
               "#!/bin/sh\nexec python3 " PARLEY_SOURCE_DIR "/tests/fake_parleyd.py \"$@\"\n",
               0755);
  }
  void TearDown() override {
    // Runs first, while the daemons can still be found by their PARLEY_HOME inside the scratch
    // directory, and before that directory is removed.
    end_daemons_under(scratch_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // Clears an invocation path a test set, so a later search does not look beside a removed
    // directory.
    set_invocation_path("");
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // The process id the stand-in wrote into the log.
  pid_t logged_pid() {
    std::string log = read_file(client_log_path());
    auto at = log.find("pid=");
    // Gives the number after the first "pid=", or -1 when the log has none or does not exist.
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 4);
  }

  std::string scratch_;
  std::string fake_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DaemonStart, StateDirectoryFollowsTheEnvironment) {
  ::setenv("PARLEY_HOME", "/x/y", 1);
  EXPECT_EQ(client_state_dir(), "/x/y");
  EXPECT_EQ(client_socket_path(), "/x/y/parleyd.sock");
  ::setenv("PARLEY_HOME", "", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(client_state_dir(), "/home/u/.parley");
  ::unsetenv("HOME");
  EXPECT_EQ(client_state_dir(), ".parley");
}

TEST_F(DaemonStart, ProgramSearchOrder) {
  const std::string not_installed = "the parley daemon (parleyd) is not installed";
  fs::create_directories(scratch_ + "/path");
  fs::create_directories(scratch_ + "/bin");
  write_file(scratch_ + "/path/parleyd", "", 0644);  // need not be executable to be found
  ::setenv("PATH", (scratch_ + "/path").c_str(), 1);

  ::setenv("PARLEY_DAEMON", (scratch_ + "/missing").c_str(), 1);
  // rfind(text, 0) == 0 is a prefix test. A PARLEY_DAEMON naming a missing file is an error and
  // does not fall through to PATH, even though path/parleyd exists.
  EXPECT_EQ(find_daemon_program().error().rfind(not_installed, 0), 0u);
  ::setenv("PARLEY_DAEMON", "", 1);
  // An empty PARLEY_DAEMON still counts as set and gives the same error.
  EXPECT_EQ(find_daemon_program().error().rfind(not_installed, 0), 0u);
  ::setenv("PARLEY_DAEMON", fake_.c_str(), 1);
  EXPECT_EQ(find_daemon_program().value_or(""), fake_);
  ::unsetenv("PARLEY_DAEMON");

  // Beside the client, by the path it was started by.
  write_file(scratch_ + "/bin/parleyd", "", 0755);
  set_invocation_path(scratch_ + "/bin/bp");
  // scratch/bin is the directory of the invocation path. Its parleyd wins over the one on PATH.
  EXPECT_EQ(find_daemon_program().value_or(""), scratch_ + "/bin/parleyd");

  set_invocation_path(scratch_ + "/elsewhere/bp");
  // No parleyd sits beside this invocation path, so the PATH entry is found, even though it is
  // mode 0644.
  EXPECT_EQ(find_daemon_program().value_or(""), scratch_ + "/path/parleyd");

  // An empty PATH entry is the current directory; a directory named parleyd is no program.
  fs::create_directories(scratch_ + "/cwd");
  fs::create_directories(scratch_ + "/path2/parleyd");
  write_file(scratch_ + "/cwd/parleyd", "", 0755);
  ::setenv("PATH", (scratch_ + "/path2::/nonexistent").c_str(), 1);
  auto previous = fs::current_path();
  fs::current_path(scratch_ + "/cwd");
  // Searching PATH "path2::/nonexistent", path2/parleyd is a directory and is skipped. The empty
  // entry between the colons is the current directory, reported as the bare name "parleyd".
  EXPECT_EQ(find_daemon_program().value_or(""), "parleyd");
  fs::current_path(previous);

  // Last, exactly the build output this client was built in.
  ::setenv("PATH", "/nonexistent", 1);
  // With nothing on PATH and nothing beside the invocation path, only the build directory is left.
  EXPECT_EQ(find_daemon_program().value_or(""), std::string(PARLEY_BUILD_DIR) + "/parleyd");
}

TEST_F(DaemonStart, StartsTheDaemonOnceAndLaterClientsShareIt) {
  ::setenv("PARLEY_DAEMON", fake_.c_str(), 1);
  std::string home = scratch_ + "/h/nested";
  ::setenv("PARLEY_HOME", home.c_str(), 1);
  // A fresh, not yet created nested home has nothing listening.
  ASSERT_FALSE(daemon_listening());
  auto first = ensure_daemon();
  ASSERT_TRUE(first) << error_text(first.error());
  auto info = ping_daemon(**first);
  ASSERT_TRUE(info) << error_text(info.error());
  EXPECT_EQ(info->home, home);
  EXPECT_EQ(static_cast<pid_t>(info->pid), logged_pid());

  // Its own session, standard input from the null device, told that its output is logged.
  std::string log = read_file(client_log_path());
  // "sid=<pid> " shows the daemon leads its own session: its session id equals its process id.
  EXPECT_NE(log.find("sid=" + std::to_string(info->pid) + " "), std::string::npos) << log;
  EXPECT_NE(log.find("stdin=/dev/null"), std::string::npos) << log;
  EXPECT_NE(log.find("logged=1 home=" + home), std::string::npos) << log;
  // The home, including the nested parent created for it, ends up 0700 and the log 0600.
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(client_log_path()), 0600u);

  auto second = ensure_daemon();
  ASSERT_TRUE(second);
  EXPECT_EQ(ping_daemon(**second)->pid, info->pid);
  // The second ensure_daemon found the listener and only connected, so the log is byte for byte
  // unchanged.
  EXPECT_EQ(read_file(client_log_path()), log);  // nothing was started or logged again

  Request shutdown;
  shutdown.op = "shutdown";
  EXPECT_TRUE(request(**second, shutdown, 10));
  EXPECT_TRUE(wait_stopped());
}

TEST_F(DaemonStart, StartsTheBuiltDaemon) {
  ::setenv("PARLEY_DAEMON", PARLEY_BUILD_DAEMON_DIR "/parleyd", 1);
  ::setenv("SHELL", "/bin/sh", 1);  // its login-environment capture stays quick
  auto connection = ensure_daemon();
  ASSERT_TRUE(connection) << error_text(connection.error());
  auto info = ping_daemon(**connection);
  ASSERT_TRUE(info) << error_text(info.error());
  EXPECT_EQ(info->home, scratch_ + "/h");
  EXPECT_EQ(info->protocol, 1);
  Request shutdown;
  shutdown.op = "shutdown";
  EXPECT_TRUE(request(**connection, shutdown, 10));
  EXPECT_TRUE(wait_stopped());
  EXPECT_FALSE(daemon_listening());
}

TEST_F(DaemonStart, AnExistingHomeKeepsItsLogWhichIsSecured) {
  ::setenv("PARLEY_DAEMON", fake_.c_str(), 1);
  std::string home = scratch_ + "/h";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0755);
  // The home is left 0755 and the log 0644 on purpose. Starting must append to the log rather than
  // truncate it, and must tighten both modes.
  write_file(home + "/parleyd.log", "earlier line\n", 0644);
  auto connection = ensure_daemon();
  ASSERT_TRUE(connection) << error_text(connection.error());
  EXPECT_EQ(read_file(home + "/parleyd.log").rfind("earlier line\nfake parleyd pid=", 0), 0u);
  EXPECT_EQ(mode_of(home + "/parleyd.log"), 0600u);
  EXPECT_EQ(mode_of(home), 0700u);
  Request shutdown;
  shutdown.op = "shutdown";
  EXPECT_TRUE(request(**connection, shutdown, 10));
  EXPECT_TRUE(wait_stopped());
}

TEST_F(DaemonStart, ADaemonThatNeverListensIsReported) {
  ::setenv("PARLEY_DAEMON", fake_.c_str(), 1);
  ::setenv("FAKE_PARLEYD_MODE", "never_listen", 1);
  DaemonWaits waits;
  // A 1 s limit both shortens the test and fixes the "after 1s" in the expected message.
  waits.start_limit = std::chrono::seconds(1);
  auto connection = ensure_daemon(waits);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, ClientError::Kind::Start);
  EXPECT_EQ(error_text(connection.error()), "started " + fake_ + " but nothing listened on " +
                                                client_socket_path() + " after 1s; see " +
                                                client_log_path());
  // The fake daemon was started but never listened, so it is killed by the pid it logged. It is
  // only killed when a pid was found.
  if (pid_t pid = logged_pid(); pid > 0) ::kill(pid, SIGKILL);
}

TEST_F(DaemonStart, FailuresBeforeTheStart) {
  ::setenv("PARLEY_DAEMON", (scratch_ + "/missing").c_str(), 1);
  auto missing = ensure_daemon();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClientError::Kind::Start);
  // The program is looked up before the home is created, so a missing program leaves no directory
  // behind.
  EXPECT_FALSE(fs::exists(scratch_ + "/h"));  // nothing is created for a daemon not found

  write_file(scratch_ + "/file", "", 0644);
  ::setenv("PARLEY_HOME", (scratch_ + "/file/h").c_str(), 1);
  ::setenv("PARLEY_DAEMON", fake_.c_str(), 1);
  // The home's parent is a regular file, so creating the home fails with ENOTDIR, shown as os
  // error 20.
  EXPECT_EQ(error_text(ensure_daemon().error()),
            "cannot create parley home " + scratch_ + "/file/h: Not a directory (os error 20)");

  ::setenv("PARLEY_HOME", (scratch_ + "/h").c_str(), 1);
  write_file(scratch_ + "/not-a-program", "", 0644);
  ::setenv("PARLEY_DAEMON", (scratch_ + "/not-a-program").c_str(), 1);
  // The file exists but is not executable, so starting it fails with EACCES, os error 13.
  EXPECT_EQ(error_text(ensure_daemon().error()),
            "cannot start " + scratch_ + "/not-a-program: Permission denied (os error 13)");
}

TEST_F(DaemonStart, WaitStoppedAnswersAtOnceWhenNobodyListens) {
  EXPECT_FALSE(daemon_listening());
  // In a fresh home nothing listens, so wait_stopped returns true without waiting for a limit.
  EXPECT_TRUE(wait_stopped());
}

}  // namespace
}  // namespace parley
