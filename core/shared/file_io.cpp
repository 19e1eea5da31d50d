#include "core/shared/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

std::expected<void, std::string> replace_file_durably(const std::string& dir,
                                                      const std::string& temp,
                                                      const std::string& path,
                                                      std::string_view text) {
  auto replaced = [&]() -> std::expected<void, std::string> {
    UniqueFd fd(open_cloexec(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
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
