// The few operating-system and text services the client needs of its own: an owned
// descriptor, error texts, UTF-8 checks, white-space trimming, thread names and paths.
// The client shares no code with the daemon, so these are small, client-only versions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parley {

// A descriptor closed exactly once; move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "No such file or directory (os error 2)" for an errno value.
std::string errno_text(int err);

// A close-on-exec stream socket connected to the Unix socket at `path`, or the errno value
// that stopped it (ENAMETOOLONG for a path that does not fit an address).
std::expected<OwnedFd, int> connect_unix_socket(const std::string& path);

// Whether `path` names a regular file (symbolic links followed).
bool is_regular_file(const std::string& path);

// Whether `text` is well-formed UTF-8.
bool utf8_valid(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_repaired(std::string_view text);

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_blanks(std::string_view text);

// A signed 64-bit decimal number: an optional "-" (and "+" when allowed), then ASCII
// digits and nothing else; none when the text is anything else or does not fit.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text, bool allow_plus);

// Names the calling thread. A name longer than the system allows is cut to fit; naming
// never fails a caller.
void name_this_thread(std::string_view name);

// Remembers how the program was started (its argv[0]); the daemon search looks beside it.
void set_invocation_path(std::string_view argv0);

// The path this client was started by: argv[0] when it names a path, else the PATH entry
// that holds it, else the system's record of the running executable. Symbolic links are
// not resolved, so a `bp` link finds the `parleyd` that lies beside the link.
std::string client_executable_path();

// The current directory as text (bytes that are not UTF-8 replaced), or "" when unreadable.
std::string current_dir_text();

}  // namespace parley
