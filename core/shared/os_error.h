// How an operating-system error reads in every message of the daemon:
// the system's description, then " (os error N)". Callers put their context in front.
#pragma once

#include <string>

namespace parley {

// The text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The text for the current errno.
std::string last_os_error();

}  // namespace parley
