/*
 * Finds the daemon's state directory from the environment and creates directories inside it. At
 * each call, state_dir reads PARLEY_HOME, or else HOME, through env_or_null, and socket_path
 * builds on state_dir with join_path. create_dir_durable calls make_dirs, which uses parent_path
 * to climb to the first existing ancestor. It then sets the leaf's mode to 0700 and, when the leaf
 * is new, syncs the leaf's parent.
 */
#include "core/shared/state_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/shared/os_error.h"
#include "core/shared/platform.h"

namespace parley {
namespace {

// A variable that is set but empty counts as unset, so PARLEY_HOME="" falls through to HOME.
const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

std::string join_path(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out(path);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string state_dir() {
  if (const char* home = env_or_null("PARLEY_HOME")) return home;
  const char* home = env_or_null("HOME");
  // With HOME unset, the empty path makes join_path return the bare ".parley", which is relative
  // to the working directory.
  return join_path(home ? home : "", ".parley");
}

std::string socket_path() {
  return join_path(state_dir(), "parleyd.sock");
}

std::string parent_path(std::string_view path) {
  // Trailing slashes belong to the last component.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string_view trimmed = path.substr(0, end);
  size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return "";  // a single relative component
  if (trimmed == "/") return "";                   // the root has no parent
  size_t cut = slash;
  while (cut > 0 && trimmed[cut - 1] == '/') --cut;
  if (cut == 0) return "/";
  return std::string(trimmed.substr(0, cut));
}

std::expected<void, std::string> make_dirs(const std::string& path) {
  if (path.empty()) return std::unexpected(os_error_text(ENOENT));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  // Only a missing component (ENOENT) starts the climb: the parent is made first, then mkdir is
  // retried once.
  if (err == ENOENT) {
    std::string parent = parent_path(path);
    if (!parent.empty()) {
      if (auto made = make_dirs(parent); !made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Every failure path reaches this check. A directory already at path counts as success; anything
  // else returns the last mkdir error, e.g. EEXIST for a regular file.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(os_error_text(err));
}

std::expected<void, std::string> create_dir_durable(const std::string& path) {
  struct stat st;
  // This is checked before make_dirs, so only a directory this call created leads to the parent
  // sync.
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (auto made = make_dirs(path); !made) return made;
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_os_error());
  if (existed) return {};
  std::string parent = parent_path(path);
  if (parent.empty()) return {};
  return sync_directory(parent);
}

}  // namespace parley
