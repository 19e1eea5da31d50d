/*
 * Wraps the system calls whose form differs between macOS and Linux, retrying those that can be
 * interrupted and turning errno into the daemon's OS error text. Descriptors opened here are
 * close-on-exec, so none reach a child by accident. raise_open_file_limit records the soft limit
 * it replaced in an atomic that inherited_open_file_limit reads, where 0 means the limit was never
 * raised.
 */
#include "core/shared/platform.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "core/shared/fd.h"
#include "core/shared/os_error.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace parley {
namespace {

// The soft limit of open files before raise_open_file_limit, or 0 while it has not raised
// it. Written once before any thread starts; read by every spawn.
std::atomic<rlim_t> inherited_files_limit{0};

}  // namespace

std::expected<void, std::string> full_sync(int fd) {
  for (;;) {
#if defined(__APPLE__)
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    // Only EINTR loops; any other failure is reported with errno's text.
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<void, std::string> sync_directory(const std::string& dir) {
  UniqueFd fd(open_cloexec(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd) return std::unexpected(last_os_error());
  return full_sync(fd.get());
}

std::expected<void, std::string> random_bytes(std::span<std::byte> out) {
  while (!out.empty()) {
    // getentropy takes at most 256 bytes per call, so e.g. 600 bytes take calls of 256, 256 and
    // 88.
    size_t n = out.size() < 256 ? out.size() : 256;
    if (::getentropy(out.data(), n) != 0) return std::unexpected(last_os_error());
    out = out.subspan(n);
  }
  return {};
}

std::expected<std::string, std::string> executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // This call fails on purpose: with a zero size it stores the needed size in size.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::unexpected("path too long");
  // The buffer may be longer than the path; it is cut at the first NUL.
  path.resize(std::char_traits<char>::length(path.c_str()));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(last_os_error());
  return std::string(resolved);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(last_os_error());
  // readlink writes no terminating NUL, so the string is built from the n bytes it returned.
  return std::string(buf, static_cast<size_t>(n));
#endif
}

int open_cloexec(const char* path, int flags, int mode) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    // Returns on success or on any error but EINTR, leaving errno for the caller.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // A write of zero bytes would otherwise loop forever with nothing written.
    if (n == 0) return std::unexpected("failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, std::string> set_file_mode(int fd, mode_t mode) {
  for (;;) {
    if (::fchmod(fd, mode) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

bool pipe_cloexec(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  if (set_cloexec(fds[0]) && set_cloexec(fds[1])) return true;
  // errno is saved because the closes could overwrite it; the caller sees the pipe's own failure.
  int err = errno;
  ::close(fds[0]);
  ::close(fds[1]);
  errno = err;
  return false;
#endif
}

int open_exit_watch(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void close_descriptors(int first, int end) noexcept {
  if (first >= end) return;
#if defined(__linux__)
  // close_range takes an inclusive last descriptor, hence end - 1; if it fails, the loop below
  // closes one by one.
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(end - 1), 0) == 0) return;
#endif
  for (int fd = first; fd < end; ++fd) ::close(fd);
}

void cloexec_descriptors(int first, int end) noexcept {
  if (first >= end) return;
#if defined(__linux__)
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(end - 1),
                    CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
#endif
  for (int fd = first; fd < end; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    // Descriptors already close-on-exec, or not open, are left as they are.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::expected<void, std::string> raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error());
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
  if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  // When no raise is needed the stored value stays 0, so inherited_open_file_limit reports none.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return {};
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error());
  // Stored only after setrlimit succeeded, so a failed raise leaves "not raised" in place.
  inherited_files_limit.store(before);
  return {};
}

std::optional<rlim_t> inherited_open_file_limit() {
  rlim_t before = inherited_files_limit.load();
  if (before == 0) return std::nullopt;
  return before;
}

void release_free_memory() noexcept {
#if defined(__APPLE__)
  malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace parley
