#include "core/session/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "core/session/session_paths.h"
#include "core/shared/file_io.h"
#include "core/shared/json.h"
#include "core/shared/os_error.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"

namespace parley {
namespace {

// The log is read, and its end searched, in blocks of this size.
constexpr size_t kBlock = 8192;

// Every DurableMark of the process by path; its lock is taken alone. A path's entry stays
// once its marks are gone, with the count of marks it had: one small entry per log this
// process has appended to.
struct DurableTable {
  struct Path {
    std::vector<const DurableMark*> marks;
    uint64_t made = 0;
  };
  std::mutex lock;
  std::map<std::string, Path, std::less<>> paths;
};

DurableTable& durable_table() {
  static DurableTable* table = new DurableTable;  // never destroyed: marks may outlive main
  return *table;
}

// Validates the log line by line into `log`; stops at the first problem.
class LineChecker {
 public:
  LineChecker(EventLog& log, std::optional<int64_t> durable) : log_(log), durable_(durable) {}

  int64_t next_line() const { return line_ + 1; }

  // Takes one whole line (its line feed included when `terminated`); false ends the reading.
  bool take(std::string_view line, bool terminated) {
    // Past the last durable event: a commit under way, or one that failed.
    if (durable_ && log_.last_seq >= *durable_) return false;
    ++line_;
    auto event = read_event_line(line);
    if (!event && event.error().malformed) {
      // An unterminated tail that does not parse is a write in progress, or torn by a crash:
      // not part of the log.
      if (terminated) {
        fail(fmt::format("malformed JSON on complete line {}: {}", line_, event.error().message));
      }
      return false;
    }
    if (!event) {
      return fail(fmt::format("invalid event on line {}: {}", line_, event.error().message));
    }
    if (event->v != 1) {
      return fail(
          fmt::format("unsupported event schema {} on line {}; expected 1", event->v, line_));
    }
    if (event->type.empty()) {
      return fail(fmt::format("invalid event on line {}: type cannot be empty", line_));
    }
    int64_t expected = log_.last_seq + 1;
    if (event->seq != expected) {
      return fail(fmt::format("invalid event sequence {} on line {}; expected {}", event->seq,
                              line_, expected));
    }
    if (!event->session.empty() && event->session != log_.session) {
      return fail(fmt::format("event on line {} belongs to session {}, not {}", line_,
                              event->session, log_.session));
    }
    log_.last_seq = event->seq;
    log_.events.push_back(std::move(*event));
    return true;
  }

  bool fail(std::string why) {
    log_.corrupt = std::move(why);
    return false;
  }

 private:
  EventLog& log_;
  const std::optional<int64_t> durable_;
  int64_t line_ = 0;
};

// The number of lines in the file (a hint: the file may grow meanwhile; errors count as 0).
size_t count_lines(int fd) {
  size_t lines = 0;
  bool open_line = false;
  char block[kBlock];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(block, static_cast<size_t>(n));
    lines += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    open_line = chunk.back() != '\n';
    at += n;
  }
  return lines + (open_line ? 1 : 0);
}

void read_lines(int fd, LineChecker& checker) {
  std::string carry;  // the start of a line that continues in the next block
  char block[kBlock];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      checker.fail(
          fmt::format("could not read JSONL line {}: {}", checker.next_line(), last_os_error()));
      return;
    }
    if (n == 0) {
      if (!carry.empty()) checker.take(carry, false);
      return;
    }
    std::string_view rest(block, static_cast<size_t>(n));
    for (size_t feed; (feed = rest.find('\n')) != std::string_view::npos;) {
      std::string_view piece = rest.substr(0, feed + 1);
      rest.remove_prefix(feed + 1);
      bool more;
      if (carry.empty()) {
        more = checker.take(piece, true);
      } else {
        carry.append(piece);
        more = checker.take(carry, true);
        carry.clear();
      }
      if (!more) return;
    }
    carry.append(rest);
  }
}

std::expected<void, std::string> read_exactly(int fd, char* out, size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (got == 0) return std::unexpected("failed to fill whole buffer");
    out += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return {};
}

// Reads the file as it is, stopping past `durable` when there is one.
EventLog read_log_file(std::string_view session, std::string path, std::optional<int64_t> durable) {
  EventLog log;
  log.session = session;
  log.path = std::move(path);
  auto opened = open_regular_file(log.path, O_RDONLY);
  if (!opened) log.corrupt = "could not open JSONL file: " + opened.error();
  if (!opened || !*opened) return log;
  UniqueFd fd = std::move(*opened);
  // Holding a long log is dominated by touching fresh memory; counting its lines first lets
  // the event list be allocated once instead of growing through doublings.
  log.events.reserve(count_lines(fd.get()));
  LineChecker checker(log, durable);
  read_lines(fd.get(), checker);
  return log;
}

// Cuts what was read back to the events up to `durable`. What lay past it (a commit whose
// sync has not returned, its torn tail or a problem met in it) is not part of the log yet.
void cut_to_durable(EventLog& log, int64_t durable) {
  auto kept = static_cast<size_t>(durable + 1);
  if (log.events.size() < kept) return;  // a problem before the mark is the log's own
  log.events.resize(kept);
  log.last_seq = durable;
  log.corrupt.reset();
}

}  // namespace

EventLog read_event_log(std::string_view session) {
  auto path = session_log_path(session);
  if (!path) {
    EventLog log;
    log.session = session;
    log.corrupt = std::move(path.error());
    return log;
  }
  for (;;) {
    // Asked before the file is read: everything up to the mark is in the file by then.
    const DurableView before = durable_view(*path);
    EventLog log = read_log_file(session, *path, before.seq);
    if (before.seq) return log;
    // Nobody appended when the read began; somebody may have begun meanwhile, with lines
    // whose sync has not returned. Their first commit registered its mark before it wrote.
    const DurableView after = durable_view(*path);
    if (after.marks_made == before.marks_made) return log;
    if (after.seq) {
      cut_to_durable(log, *after.seq);
      return log;
    }
    // An appender came and went during the read: what it left is read again.
  }
}

DurableMark::DurableMark(std::string path, int64_t seq) : path_(std::move(path)), seq_(seq) {
  DurableTable& table = durable_table();
  std::lock_guard lock(table.lock);
  DurableTable::Path& entry = table.paths[path_];
  entry.marks.push_back(this);
  ++entry.made;
}

DurableMark::~DurableMark() {
  DurableTable& table = durable_table();
  std::lock_guard lock(table.lock);
  auto found = table.paths.find(path_);
  if (found == table.paths.end()) return;
  std::erase(found->second.marks, this);
}

void DurableMark::advance(int64_t seq) {
  DurableTable& table = durable_table();
  std::lock_guard lock(table.lock);
  seq_ = seq;
}

DurableView durable_view(std::string_view path) {
  DurableTable& table = durable_table();
  std::lock_guard lock(table.lock);
  DurableView view;
  auto found = table.paths.find(path);
  if (found == table.paths.end()) return view;
  view.marks_made = found->second.made;
  for (const DurableMark* mark : found->second.marks) {
    view.seq = std::min(mark->seq_, view.seq.value_or(mark->seq_));
  }
  return view;
}

std::vector<Event> events_since(const std::vector<Event>& events, int64_t from) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.seq >= from) out.push_back(e);
  }
  return out;
}

int64_t next_log_seq(const EventLog& log) {
  return log.staged.empty() ? log.last_seq + 1 : log.staged.back().seq + 1;
}

const Event& stage_to_log(EventLog& log, Event event) {
  event.seq = next_log_seq(log);
  if (event.session.empty()) event.session = log.session;
  // Whatever made the event, the log writes nothing its reader would refuse.
  bound_event(event);
  append_event_log_line(log.staged_lines, event);
  log.staged_lines += '\n';
  log.staged.push_back(std::move(event));
  return log.staged.back();
}

std::expected<std::vector<Event>, std::string> commit_log(EventLog& log) {
  std::vector<Event> staged;
  staged.swap(log.staged);
  std::string lines;
  lines.swap(log.staged_lines);
  if (staged.empty()) return staged;
  if (log.corrupt) {
    return std::unexpected(
        fmt::format("refusing to append to a corrupt session log: {}", *log.corrupt));
  }
  if (!log.appender || log.appender->path != log.path) {
    auto opened = open_jsonl_append(log.path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    log.appender = std::move(*opened);
    struct stat st;
    if (::fstat(log.appender->fd.get(), &st) == 0) log.appender->size = st.st_size;
    // What the file held when it was read (and its torn tail repaired) is durable.
    log.durable = std::make_unique<DurableMark>(log.path, log.last_seq);
  }
  JsonlAppender& out = *log.appender;
  if (!out.fd) return std::unexpected("JSONL appender is no longer writable");
  if (out.needs_newline) lines.insert(lines.begin(), '\n');
  out.needs_newline = false;
  auto written = write_all(out.fd.get(), lines);
  if (written) written = full_sync(out.fd.get());
  if (!written) {
    // The lines were never logged: as far as the file lets us, they are not left in it for
    // the next reading to find. What stays is a prefix; the next opening repairs a torn line.
    if (out.size >= 0) {
      while (::ftruncate(out.fd.get(), out.size) != 0 && errno == EINTR) {
      }
    }
    out.fd.reset();
    return std::unexpected(std::move(written.error()));
  }
  if (out.size >= 0) out.size += static_cast<int64_t>(lines.size());
  log.last_seq = staged.back().seq;
  if (log.durable) log.durable->advance(log.last_seq);
  return staged;
}

std::expected<Event, std::string> append_to_log(EventLog& log, Event event) {
  stage_to_log(log, std::move(event));
  auto committed = commit_log(log);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return std::move(committed->back());
}

std::expected<JsonlAppender, std::string> open_jsonl_append(const std::string& path) {
  std::string parent = parent_path(path);
  if (!parent.empty()) {
    if (auto made = create_dir_durable(parent); !made) return std::unexpected(made.error());
  }
  std::lock_guard lock(jsonl_lock());
  return open_jsonl_append_locked(path);
}

std::expected<JsonlAppender, std::string> open_jsonl_append_locked(const std::string& path) {
  std::string parent = parent_path(path);
  struct stat st;
  bool is_new = ::stat(path.c_str(), &st) != 0;
  auto opened = open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  if (auto mode = set_file_mode(fd.get(), 0600); !mode) return std::unexpected(mode.error());
  auto needs_newline = incomplete_last_line(fd.get());
  if (!needs_newline) return std::unexpected(std::move(needs_newline.error()));
  if (is_new) {
    if (auto synced = sync_directory(parent.empty() ? "." : parent); !synced) {
      return std::unexpected(synced.error());
    }
  }
  return JsonlAppender{path, std::move(fd), *needs_newline};
}

std::expected<bool, std::string> incomplete_last_line(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  const off_t size = st.st_size;
  if (size == 0) return false;
  char last;
  if (auto read = read_exactly(fd, &last, 1, size - 1); !read) return std::unexpected(read.error());
  if (last == '\n') return false;
  // Find where the last line starts, reading backwards a block at a time.
  off_t line_start = 0;
  char block[kBlock];
  for (off_t end = size; end > 0;) {
    off_t begin = std::max<off_t>(end - static_cast<off_t>(kBlock), 0);
    auto n = static_cast<size_t>(end - begin);
    if (auto read = read_exactly(fd, block, n, begin); !read) {
      return std::unexpected(read.error());
    }
    std::string_view chunk(block, n);
    if (size_t feed = chunk.rfind('\n'); feed != std::string_view::npos) {
      line_start = begin + static_cast<off_t>(feed) + 1;
      break;
    }
    end = begin;
  }
  std::string line(static_cast<size_t>(size - line_start), '\0');
  if (auto read = read_exactly(fd, line.data(), line.size(), line_start); !read) {
    return std::unexpected(read.error());
  }
  if (parse_json(line)) return true;
  for (;;) {
    if (::ftruncate(fd, line_start) == 0) return false;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::mutex& jsonl_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace parley
