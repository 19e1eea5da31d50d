// Whole reads of a descriptor (a small document, a child's output collected to its end),
// the opening of the daemon's own files without following links, and durable whole-file
// replacement, for the small documents the daemon rewrites in one piece: a session's metadata
// file and the choice cache. A replacement never leaves a reader an empty or half-written
// file, and survives a crash at any point.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "core/shared/fd.h"

namespace parley {

// Opens one of the daemon's own files (`flags` as for open; close-on-exec is added) without
// following a symbolic link at `path`, and only when it is a regular file: a link or a FIFO
// planted in the state directory must not make the daemon truncate, append to or change the
// mode of another file, nor hang. Without O_CREAT a missing file gives an empty descriptor.
// The error is "{path} is a symbolic link, which parley does not follow", "{path} is not a
// regular file", or the OS error text.
std::expected<UniqueFd, std::string> open_regular_file(const std::string& path, int flags,
                                                       mode_t mode = 0);

// Everything that remains to be read from `fd`, retrying interrupted reads. The error is the
// OS error text.
std::expected<std::string, std::string> read_all(int fd);

// Replaces the file `path` in directory `dir` by `text`: writes `temp` (whatever was at that
// path removed first, then created anew with mode 0600, never through a link, and set to 0600
// before anything is written), syncs it fully, renames it over `path` (a link there is
// replaced, its target left alone) and syncs `dir`. On failure the temporary is removed and `path`
// keeps its old content (or, when only the directory sync failed, the new one). The error is the OS
// error text of the step.
std::expected<void, std::string> replace_file_durably(const std::string& dir,
                                                      const std::string& temp,
                                                      const std::string& path,
                                                      std::string_view text);

}  // namespace parley
