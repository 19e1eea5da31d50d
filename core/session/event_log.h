// A session's durable history: the append-only JSON-lines file <state>/sessions/<id>.jsonl.
//
// The file: one Event per line in its log-line form (event.h), each followed by a line feed;
// no header, no blank lines; line n holds the event whose seq is n - 1 (0, 1, 2, ... without
// gaps). Only the last line may lack its line feed: a torn tail left by a crash, which the
// next opening for appending repairs (incomplete_last_line). Mode 0600.
//
// Threads: a session's log is appended only on that session's thread (append_to_log), and
// the write takes no lock. Daemon workers read the file at the same time with read_event_log and
// always see a prefix of the log that is durable: it stops at the last event whose sync has
// returned (DurableMark), so a line written but not yet synced, or whose sync failed, is never
// shown. jsonl_lock serializes the preparation of JSONL files for appending; the durable marks'
// table has a lock of its own; each is taken alone.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/event.h"
#include "core/shared/fd.h"

namespace parley {

// The open file of a log.
struct JsonlAppender {
  std::string path;            // the path it was opened for
  UniqueFd fd;                 // read and append; closed (invalid) after a failed write or sync
  bool needs_newline = false;  // the file ends in a complete record without its line feed
  int64_t size = -1;           // the file's length after the last good write; -1: not known
};

// What the process knows, at one moment, of how far the log at `path` is durable.
struct DurableView {
  // The last durable seq while this process appends to the log (with several marks on one
  // path, the lowest); none when it does not, and everything in the file counts.
  std::optional<int64_t> seq;
  // How many marks the path has had: a reader that saw none can tell whether an appender
  // began while it read.
  uint64_t marks_made = 0;
};

// How far this process has made a log durable, for as long as it appends to it: registered in
// a process-wide table under the log's path when its appender opens, advanced after every
// sync that returns, gone with its EventLog. Readers stop at it (read_event_log).
class DurableMark {
 public:
  DurableMark(std::string path, int64_t seq);
  ~DurableMark();
  DurableMark(const DurableMark&) = delete;
  DurableMark& operator=(const DurableMark&) = delete;

  // Every event up to `seq` is durable now.
  void advance(int64_t seq);

 private:
  friend DurableView durable_view(std::string_view path);
  const std::string path_;
  int64_t seq_;  // under the table's lock
};

// The view of the log at `path` now.
DurableView durable_view(std::string_view path);

// One log as it was read, and the handle that appends to it. A corrupt log (a problem met
// while reading) keeps the valid events before the problem line and refuses every append;
// nothing clears that state but reading the file again. The appender is opened by the first
// append. Appends do not add to `events`: a session does not keep its whole history in
// memory, and reads the file again when it needs it.
struct EventLog {
  std::string session;  // the id it was read for
  std::string path;
  std::vector<Event> events;  // as read: the event with seq i at index i
  int64_t last_seq = -1;      // of the last event read or appended; -1 while there is none
  std::optional<std::string> corrupt;
  std::optional<JsonlAppender> appender;
  // Appended but not yet written and synced (stage_to_log): they count only once commit_log
  // has made them durable.
  std::vector<Event> staged;
  std::string staged_lines;
  // Made with the appender; what readers of the file may be shown.
  std::unique_ptr<DurableMark> durable;
};

// Reads and validates a session's log. Never fails: a missing file is an empty, healthy log,
// and every problem ends in the corrupt text. While this process appends to the log it shows
// no further than the last event made durable (durable_view): a read that began before the
// log's first commit is cut back to the mark that commit registered.
EventLog read_event_log(std::string_view session);

// Copies, in log order, of the events whose seq is at least `from` (negative: all).
std::vector<Event> events_since(const std::vector<Event>& events, int64_t from);

// Appends one event: gives it the next seq (0 for the first) and, when unset, the log's
// session, writes it as one line with a full sync (opening the appender on first use), and
// gives it back as stored. Refused for a corrupt log ("refusing to append to a corrupt session
// log: {reason}"); after a failed write or sync the appender stays closed ("JSONL appender is
// no longer writable"). A failure leaves `last_seq` as it was. Anything staged before goes
// with it, in one write and one sync.
std::expected<Event, std::string> append_to_log(EventLog& log, Event event);

// Several appends that share one write and one sync (a group commit): stage_to_log gives the
// event its seq and session as append_to_log does and keeps its line in memory; commit_log
// writes every staged line at once, syncs, and only then counts them: it gives the staged
// events back, in order, and moves `last_seq` past them. A failed commit drops what was staged
// and cuts the file back to its length before the write, as far as the failing file lets it
// (what may be left is a prefix of what was staged: the next opening repairs a torn line).
// Nobody is shown a line of a commit before its sync returns. The staged event is readable in
// `staged` until the commit.
const Event& stage_to_log(EventLog& log, Event event);
std::expected<std::vector<Event>, std::string> commit_log(EventLog& log);

// The seq the next appended event gets.
int64_t next_log_seq(const EventLog& log);

// Prepares a JSONL file for appending: creates its directory durably, opens (creating with
// mode 0600) for reading and appending, sets mode 0600 on the descriptor, repairs the end,
// and syncs the directory when the file is new.
std::expected<JsonlAppender, std::string> open_jsonl_append(const std::string& path);

// The same for a caller that holds jsonl_lock() and has made the directory itself.
std::expected<JsonlAppender, std::string> open_jsonl_append_locked(const std::string& path);

// Inspects the end of a JSONL file open for reading: false for an empty file or one that
// ends in a line feed; true when the last line is complete JSON lacking only its line feed
// (the caller writes one before the next record); otherwise truncates the torn last line away
// and answers false.
std::expected<bool, std::string> incomplete_last_line(int fd);

// Serializes the preparation of JSONL files for appending (open_jsonl_append holds it while it
// opens and repairs a file). Taken with no other lock held.
std::mutex& jsonl_lock();

}  // namespace parley
