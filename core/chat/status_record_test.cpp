/*
 * Checks that StatusRecord::read never returns a snapshot caught partway through a write. One
 * thread writes 20000 updates, and each update keeps seq + 1, queued and model in step. Three
 * reader threads keep reading and flag any snapshot in which these three disagree.
 */
#include "core/chat/status_record.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace parley {
namespace {

TEST(StatusRecord, ReadersNeverSeeHalfAnUpdate) {
  Snapshot initial;
  initial.model = "0";  // consistent with seq -1 and queued 0
  StatusRecord record(initial);
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Snapshot s = record.read();
        // The cast turns seq + 1 into the unsigned type of queued; for the initial seq of -1 it
        // gives 0.
        if (static_cast<uint64_t>(s.seq + 1) != s.queued || s.model != std::to_string(s.queued)) {
          torn = true;
        }
      }
    });
  }
  for (int64_t n = 0; n < 20000; ++n) {
    record.write([n](Snapshot& s) {
      s.seq = n;
      s.queued = static_cast<uint64_t>(n + 1);
      s.model = std::to_string(n + 1);
    });
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace parley
