// A session's public state (`Snapshot`) and the shared status record that holds it: the only
// part of a session that threads other than its session thread may read. Written by the
// session thread (and, for the status word only, by a worker submitting a message); read by
// the daemon's workers, its registry and its idle reaper.
//
// Lock order: the status record's lock is the innermost lock of the daemon. It is held only
// while values are copied or assigned, never across a channel, file or process operation.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/choose/ask.h"
#include "core/shared/wire_keys.h"

namespace parley {

// The status words, which the client reads too (core/shared/wire_keys.h).
using wire_keys::kStatusBusy;
using wire_keys::kStatusIdle;
using wire_keys::kStatusStopped;
using wire_keys::kStatusWaiting;

struct Snapshot {
  std::string session;
  std::string status{kStatusIdle};
  Ask ask;
  std::vector<std::string> providers;  // active, without those left out for this failover pass
  std::string provider;                // of the running launch while a runner is live, else ""
  std::string model;
  std::string effort;
  std::string cwd;
  int64_t seq = -1;  // of the last logged event; -1 while the log is empty
  bool in_turn = false;
  uint64_t queued = 0;  // messages pending plus messages awaiting the provider's confirmation

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// A Snapshot behind a reader-writer lock, shared (std::shared_ptr) by the session's state and
// its handle. Readers always see one consistent record. Beside it, and not part of it, what
// ended the session when a failure did, for the answers the daemon gives afterwards.
class StatusRecord {
 public:
  explicit StatusRecord(Snapshot initial = {}) : snapshot_(std::move(initial)) {}
  StatusRecord(const StatusRecord&) = delete;
  StatusRecord& operator=(const StatusRecord&) = delete;

  // A copy of the whole record, taken under the read lock.
  Snapshot read() const {
    std::shared_lock lock(lock_);
    return snapshot_;
  }

  // Applies `change` to the record under the write lock. `change` only assigns.
  template <class F>
  void write(F&& change) {
    std::unique_lock lock(lock_);
    change(snapshot_);
  }

  // The text of the error event with which a failure ended the session; empty while none did.
  std::string failure() const {
    std::shared_lock lock(lock_);
    return failure_;
  }
  void set_failure(std::string text) {
    std::unique_lock lock(lock_);
    failure_ = std::move(text);
  }

 private:
  mutable std::shared_mutex lock_;
  Snapshot snapshot_;
  std::string failure_;
};

}  // namespace parley
