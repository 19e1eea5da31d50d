/*
 * Formats one line with a timestamp and the process id, then writes it to standard output. It then
 * appends the same line to parleyd.log in the state directory, unless the environment says
 * standard output already goes there. Any exception is swallowed.
 */
#include "daemon/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/shared/fd.h"
#include "core/shared/file_io.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"
#include "core/shared/timestamp.h"

namespace parley {

void log_line(std::string_view message) {
  try {
    std::string line = fmt::format("{} parleyd[{}] {}\n", now_timestamp(), ::getpid(), message);
    std::fwrite(line.data(), 1, line.size(), stdout);  // one call: lines never mix
    std::fflush(stdout);
    if (std::getenv("PARLEY_STDIO_LOGGED") != nullptr) return;
    std::string path = join_path(state_dir(), "parleyd.log");
    // The file is reopened for every line. If it cannot be opened, only the standard output copy
    // of the line is kept.
    auto file = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!file) return;
    (void)set_file_mode(file->get(), 0600);
    (void)write_all(file->get(), line);
  } catch (...) {
    // A log line is never worth stopping for.
  }
}

}  // namespace parley
