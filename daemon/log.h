// The daemon's log: one line per event of note, "{timestamp} parleyd[{pid}] {message}", to
// standard output and, unless PARLEY_STDIO_LOGGED is set (standard output already goes to
// the log), appended to parleyd.log in the state directory. Never synced, never fails.
// Callable from any thread: each line is written whole.
#pragma once

#include <string_view>

namespace parley {

void log_line(std::string_view message);

}  // namespace parley
