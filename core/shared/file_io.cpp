#include "core/shared/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/shared/fd.h"
#include "core/shared/os_error.h"
#include "core/shared/platform.h"

namespace parley {

std::expected<std::string, std::string> read_all(int fd) {
  std::string text;
  char block[8192];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return text;
    text.append(block, static_cast<size_t>(n));
  }
}

std::expected<UniqueFd, std::string> open_regular_file(const std::string& path, int flags,
                                                       mode_t mode) {
  auto not_regular = [&](const struct stat& st) {
    return std::unexpected(
        S_ISLNK(st.st_mode)
            ? fmt::format("{} is a symbolic link, which parley does not follow", path)
            : fmt::format("{} is not a regular file", path));
  };
  // Without blocking: opening a FIFO for reading would wait for a writer. Regular files do
  // not heed the flag, and it is cleared again below.
  UniqueFd fd(open_cloexec(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd) {
    int err = errno;
    if (err == ENOENT && (flags & O_CREAT) == 0) return UniqueFd();
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular(st);
    return std::unexpected(os_error_text(err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return not_regular(st);
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_os_error());
  }
  return fd;
}

std::expected<void, std::string> replace_file_durably(const std::string& dir,
                                                      const std::string& temp,
                                                      const std::string& path,
                                                      std::string_view text) {
  auto replaced = [&]() -> std::expected<void, std::string> {
    // A leftover of a crash, or a link planted at the temporary's path, goes first: the new
    // file is made anew, and nothing is written through a link.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
    UniqueFd fd(open_cloexec(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(last_os_error());
    if (auto ok = set_file_mode(fd.get(), 0600); !ok) return ok;
    if (auto ok = write_all(fd.get(), text); !ok) return ok;
    if (auto ok = full_sync(fd.get()); !ok) return ok;
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(last_os_error());
    return sync_directory(dir);
  }();
  if (!replaced) ::unlink(temp.c_str());
  return replaced;
}

}  // namespace parley
