#include "core/providers/codex_app_server/codex_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/shared/fd.h"
#include "core/shared/file_io.h"
#include "core/shared/login_env.h"
#include "core/shared/os_error.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"

namespace parley {
namespace {

// The whole of the jail's config.toml: codex then runs with its own defaults and whatever the
// system-wide configuration says, never with the user's personal configuration.
constexpr std::string_view kJailConfig =
    "# written by basalt parley \xE2\x80\x94 deliberately almost empty\n";

// The user's home for the credentials link: HOME when it is an absolute path, else the
// account's home from the password database; none when neither gives one. A relative home
// would make the link resolve inside the jail instead of the user's own ~/.codex.
std::optional<std::string> credentials_home() {
  const char* env = std::getenv("HOME");
  if (env && env[0] == '/') return std::string(env);
  std::optional<std::string> home = account_home();
  if (home && home->starts_with('/')) return home;
  return std::nullopt;
}

// A link or a FIFO planted at the config's path is refused, never written through.
std::expected<void, std::string> write_jail_config(const std::string& path) {
  auto opened = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened) return std::unexpected(fmt::format("cannot open {}: {}", path, opened.error()));
  UniqueFd fd = std::move(*opened);
  // Also corrects the mode of a file that was there before.
  if (auto mode = set_file_mode(fd.get(), 0600); !mode) {
    return std::unexpected(fmt::format("cannot set the mode of {}: {}", path, mode.error()));
  }
  if (auto written = write_all(fd.get(), kJailConfig); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", path, written.error()));
  }
  return {};
}

}  // namespace

std::string codex_jail_dir() {
  return join_path(join_path(state_dir(), "jails"), "codex");
}

std::expected<void, std::string> build_jail(const std::string& jail) {
  if (auto made = create_dir_durable(jail); !made) {
    return std::unexpected(fmt::format("cannot create {}: {}", jail, made.error()));
  }
  std::string link = join_path(jail, "auth.json");
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0 && ::unlink(link.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot remove {}: {}", link, last_os_error()));
  }
  if (std::optional<std::string> home = credentials_home()) {
    std::string target = join_path(join_path(*home, ".codex"), "auth.json");
    std::error_code ec;
    std::filesystem::create_directories(parent_path(target), ec);
    if (ec) {
      return std::unexpected(
          fmt::format("cannot create {}: {}", parent_path(target), os_error_text(ec.value())));
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      return std::unexpected(fmt::format("cannot link {}: {}", link, last_os_error()));
    }
  }
  return write_jail_config(join_path(jail, "config.toml"));
}

}  // namespace parley
