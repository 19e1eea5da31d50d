#include "core/shared/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace parley {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(err, buf, sizeof buf);
#else
  const char* text = strerror_r(err, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return fmt::format("{} (os error {})", text, err);
}

std::string last_os_error() {
  return os_error_text(errno);
}

}  // namespace parley
