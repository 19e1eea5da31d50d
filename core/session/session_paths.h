// Where a session's files live: <state>/sessions/<id>.jsonl (the event log),
// <state>/sessions/<id>.meta.json (the metadata file) and its temporary twin. Every session
// file name is built here and nowhere else, and only from a valid session id, so that no
// caller can steer a path with an id it did not check.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace parley {

// The session-id rules, said once for the daemon's requests and for every file name: 1 to
// kMaxSessionIdBytes bytes of ASCII letters, digits, '.', '-' and '_', with no leading or
// trailing dot and no "..". The error is "invalid session id: " and the first rule broken.
inline constexpr size_t kMaxSessionIdBytes = 128;
std::expected<void, std::string> validate_session_id(std::string_view id);

// Whether the text holds a byte outside ASCII letters, digits, '.', '-' and '_'.
bool find_bad_id_char(std::string_view text);

// <state>/sessions.
std::string sessions_dir();

// <state>/sessions/<id>.jsonl, or the id's error.
std::expected<std::string, std::string> session_log_path(std::string_view id);

// <state>/sessions/<id>.meta.json, or the id's error.
std::expected<std::string, std::string> session_meta_path(std::string_view id);

// <dir>/.<id>.meta.<pid>: where a new metadata document is written before it replaces the
// file in `dir` (the same directory, so that the rename is atomic).
std::expected<std::string, std::string> session_meta_temp_path(std::string_view dir,
                                                               std::string_view id);

}  // namespace parley
