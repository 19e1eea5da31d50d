// A preloaded stand-in for a slow or failing disk under the daemon: each sync of a session's
// event log (a descriptor whose path ends in ".jsonl") first reads the control file named by
// PARLEY_SLOW_SYNC, which holds "<milliseconds>", "hold" or either followed by "fail": the
// sync waits that long, or while the control file still says "hold" (until the test lets it
// go), and then fails with EIO when "fail" was said, else syncs. A missing or empty control
// file leaves syncs alone. Each sync that waits adds one line to "<control>.entered" as it
// begins and to "<control>.left" as it returns, so that a test can wait for the moment a sync
// is under way.
//
// While the control file also says "pause-reads", a read of an event log that has read past
// its first block waits until it no longer does (one read at a time: others pass meanwhile),
// and adds one line to "<control>.paused" as it begins to wait: a test can hold a reader in
// the middle of a log while the daemon goes on.
//
// Built as a shared library in build/fakes and put in LD_PRELOAD of the daemon under test.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool is_event_log(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  std::string_view name(path, static_cast<size_t>(n));
  return name.size() >= 6 && name.substr(name.size() - 6) == ".jsonl";
}

std::string read_control(const char* control) {
  std::string text;
  if (FILE* f = std::fopen(control, "r")) {
    char buffer[128];
    size_t n = std::fread(buffer, 1, sizeof buffer, f);
    text.assign(buffer, n);
    std::fclose(f);
  }
  return text;
}

void note(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, "1\n", 2);
  (void)ignored;
  ::close(fd);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  using Read = ssize_t (*)(int, void*, size_t);
  static Read real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
  static std::atomic<bool> pausing{false};
  const char* control = std::getenv("PARLEY_SLOW_SYNC");
  if (control == nullptr) return real(fd, buffer, count);
  const int saved = errno;
  bool expected = false;
  if (::lseek(fd, 0, SEEK_CUR) > 0 && is_event_log(fd) &&
      read_control(control).find("pause-reads") != std::string::npos &&
      pausing.compare_exchange_strong(expected, true)) {
    note(std::string(control) + ".paused");
    while (read_control(control).find("pause-reads") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pausing = false;
  }
  errno = saved;
  return real(fd, buffer, count);
}

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  const char* control = std::getenv("PARLEY_SLOW_SYNC");
  if (control == nullptr || !is_event_log(fd)) return real(fd);
  std::string text = read_control(control);
  long wait_ms = std::strtol(text.c_str(), nullptr, 10);
  bool fail = text.find("fail") != std::string::npos;
  bool hold = text.find("hold") != std::string::npos;
  if (wait_ms <= 0 && !fail && !hold) return real(fd);
  note(std::string(control) + ".entered");
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  while (hold && read_control(control).find("hold") != std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int rc = 0;
  if (fail) {
    rc = -1;
  } else {
    rc = real(fd);
  }
  note(std::string(control) + ".left");
  if (fail) errno = EIO;
  return rc;
}
