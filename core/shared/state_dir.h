// Where the daemon keeps its durable state, and the one way every directory in it is made.
// Read by every subsystem that locates a file: the socket, the sessions, the choice cache.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace parley {

// Joins `name` onto `path`: the name alone when the path is empty, else the path, a slash
// unless the path already ends with one, and the name.
std::string join_path(std::string_view path, std::string_view name);

// The state directory: PARLEY_HOME when set and not empty, else $HOME joined with ".parley"
// (a relative ".parley" when HOME is unset or empty). Read afresh at every call.
std::string state_dir();

// The daemon's socket: state_dir() joined with "parleyd.sock".
std::string socket_path();

// The parent of `path` (without its last component), or "" when it has none.
std::string parent_path(std::string_view path);

// mkdir -p: creates `path` and every missing parent with mode 0777 (less the umask). The
// error is the one the system gives for the path itself, e.g. "Not a directory" below a
// regular file.
std::expected<void, std::string> make_dirs(const std::string& path);

// Creates `path` and its missing parents, sets the directory to mode 0700, and, when it did
// not exist before, makes the new entry durable with a full sync of its parent.
// The error is the OS error text of the step that failed.
std::expected<void, std::string> create_dir_durable(const std::string& path);

}  // namespace parley
