/*
 * Thin POSIX helpers for the client: an owning descriptor, errno text, connecting to a Unix socket
 * path, UTF-8 checking, repair and blank trimming, strict decimal parsing, thread naming and
 * finding the client's own executable. The three UTF-8 routines share utf8_sequence, so they agree
 * on which bytes are ill-formed. client_executable_path reads the argv[0] that set_invocation_path
 * stored under a mutex, searches PATH for a bare name, and otherwise falls back to /proc/self/exe.
 */
#include "client/sys.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace parley {

// Closes the descriptor held so far, if any, before taking ownership of fd.
void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, err);
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is ill-formed.
size_t utf8_sequence(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 are refused because they can only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // For example, F4 90 80 80 is refused because its second byte is above 0x8F; it would encode
    // U+110000.
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as ill-formed.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Decodes the code point of a well-formed sequence of `length` bytes at text[i].
char32_t utf8_decode(std::string_view text, size_t i, size_t length) {
  // Each mask keeps the payload bits of a lead byte for that length, and index 0 is unused.
  // Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(text[i]) & kLeadMask[length];
  for (size_t k = 1; k < length; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return c;
}

// These are the code points of the Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::mutex invocation_lock;
std::string invocation_path;  // guarded by invocation_lock

}  // namespace

std::expected<OwnedFd, int> connect_unix_socket(const std::string& path) {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for the terminator, so it is refused before
  // copying.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int connected;
  do connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  while (connected != 0 && errno == EINTR);
  if (connected != 0) return std::unexpected(errno);
  return fd;
}

bool is_regular_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_sequence(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string utf8_repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_sequence(text, i);
    // Each ill-formed byte becomes one U+FFFD and the scan goes on at the next byte, so
    // "a\xff\xfeb" becomes a, two replacement characters, then b.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  // Walk code points; remember where the first and the last non-blank ones are.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_sequence(text, i);
    // Ill-formed bytes count as non-blank and advance one byte, so they stay in the result; "
    // \xffx " trims to "\xffx".
    bool blank = length != 0 && white_space(utf8_decode(text, i, length));
    if (length == 0) length = 1;
    if (!blank) {
      if (begin == text.size()) begin = i;
      end = i + length;
    }
    i += length;
  }
  // Empty or all-blank text gives an empty view.
  return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text, bool allow_plus) {
  bool negative = false;
  // A lone sign leaves the text empty and fails; spaces and a plus sign without allow_plus fail
  // too.
  if (!text.empty() && (text[0] == '-' || (allow_plus && text[0] == '+'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Accumulate towards the sign so that the most negative number fits as well.
    if (negative) {
      // Division truncates toward zero: with value -922337203685477580, digit 8 passes and reaches
      // the minimum exactly, while digit 9 fails.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      // With value 922337203685477580, digit 7 reaches the maximum, while digit 8 fails because
      // (max - 8) / 10 is 922337203685477579.
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

void name_this_thread(std::string_view name) {
  // Linux allows 15 bytes plus the terminator.
  std::string cut(name.substr(0, 15));
  // The reader's name basalt-parley:reader becomes basalt-parley:r.
  pthread_setname_np(pthread_self(), cut.c_str());
}

void set_invocation_path(std::string_view argv0) {
  std::lock_guard lock(invocation_lock);
  invocation_path = argv0;
}

std::string client_executable_path() {
  std::string started;
  {
    std::lock_guard lock(invocation_lock);
    started = invocation_path;
  }
  // A name with a slash is used as given, without searching PATH.
  if (started.find('/') != std::string::npos) return started;
  if (!started.empty()) {
    if (const char* path = std::getenv("PATH")) {
      std::string_view entries(path);
      while (true) {
        size_t colon = entries.find(':');
        std::string dir(entries.substr(0, colon));
        // An empty PATH entry stands for the current directory.
        std::string candidate = dir.empty() ? "./" + started : dir + "/" + started;
        if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        entries.remove_prefix(colon + 1);
      }
    }
  }
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink writes no terminator, and a result that fills the buffer may be cut, so it is
  // refused; an empty string means the path is unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

std::string current_dir_text() {
  // With a null buffer and size 0, glibc's getcwd allocates the text, which must be released with
  // free.
  char* dir = ::getcwd(nullptr, 0);
  if (dir == nullptr) return "";
  // The directory is repaired so that a name that is not UTF-8 still yields valid UTF-8.
  std::string text = utf8_repaired(dir);
  std::free(dir);
  return text;
}

}  // namespace parley
