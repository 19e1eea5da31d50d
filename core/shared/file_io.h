// Whole reads of a descriptor (a small document, a child's output collected to its end) and
// durable whole-file replacement, for the small documents the daemon rewrites in one piece:
// a session's metadata file and the choice cache. A replacement never leaves a reader an
// empty or half-written file, and survives a crash at any point.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace parley {

// Everything that remains to be read from `fd`, retrying interrupted reads. The error is the
// OS error text.
std::expected<std::string, std::string> read_all(int fd);

// Replaces the file `path` in directory `dir` by `text`: writes `temp` (created with mode
// 0600, set to 0600 before anything is written), syncs it fully, renames it over `path` and
// syncs `dir`. On failure the temporary is removed and `path` keeps its old content (or, when
// only the directory sync failed, the new one). The error is the OS error text of the step.
std::expected<void, std::string> replace_file_durably(const std::string& dir,
                                                      const std::string& temp,
                                                      const std::string& path,
                                                      std::string_view text);

}  // namespace parley
