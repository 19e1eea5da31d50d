/*
 * Builds every session file path under the state directory's `sessions` folder, each from an id
 * that must first pass validate_session_id. The checks run in a fixed order and the message names
 * only the first rule broken, so "../etc" is reported for its separator and not for its dots.
 */
#include "core/session/session_paths.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/shared/state_dir.h"

namespace parley {
namespace {

// Only the id is validated; `dir` and the affixes are joined as given.
std::expected<std::string, std::string> file_in(std::string_view dir, std::string_view prefix,
                                                std::string_view id, std::string_view suffix) {
  if (auto valid = validate_session_id(id); !valid) return std::unexpected(valid.error());
  return join_path(dir, fmt::format("{}{}{}", prefix, id, suffix));
}

}  // namespace

std::expected<void, std::string> validate_session_id(std::string_view id) {
  auto refuse = [](std::string_view why) {
    return std::unexpected(fmt::format("invalid session id: {}", why));
  };
  if (id.empty()) return refuse("it cannot be empty");
  if (id.size() > kMaxSessionIdBytes) {
    return refuse(fmt::format("it cannot exceed {} bytes", kMaxSessionIdBytes));
  }
  // Separators are checked before dots, so any id holding a slash gets this message, whatever else
  // is wrong with it.
  if (id.find_first_of("/\\") != std::string_view::npos) {
    return refuse("paths and separators are not allowed");
  }
  // Together with the character check below, this rules out ".", "..", hidden names and any id
  // containing two dots in a row.
  if (id.front() == '.' || id.back() == '.' || id.find("..") != std::string_view::npos) {
    return refuse("dot traversal is not allowed");
  }
  // Bytes of UTF-8 text such as "caf\xC3\xA9" fall outside every accepted range and are refused
  // here.
  if (find_bad_id_char(id)) {
    return refuse("use only ASCII letters, numbers, dots, hyphens, and underscores");
  }
  return {};
}

// Returns true when a byte outside the accepted set is found. A NUL byte inside a string_view is
// checked like any other byte.
bool find_bad_id_char(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return true;
  }
  return false;
}

std::string sessions_dir() {
  return join_path(state_dir(), "sessions");
}

std::expected<std::string, std::string> session_log_path(std::string_view id) {
  return file_in(sessions_dir(), "", id, ".jsonl");
}

std::expected<std::string, std::string> session_meta_path(std::string_view id) {
  return file_in(sessions_dir(), "", id, ".meta.json");
}

std::expected<std::string, std::string> session_meta_temp_path(std::string_view dir,
                                                               std::string_view id) {
  // The pid keeps temporary files of different processes apart, and the leading dot hides the file
  // from a plain listing.
  return file_in(dir, ".", id, fmt::format(".meta.{}", ::getpid()));
}

}  // namespace parley
