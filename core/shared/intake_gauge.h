// How much one consumer holds of what producers handed it and it has not yet taken: a count
// and a byte weight, each with a limit. Producers add without ever waiting; whoever feeds
// them from outside (the output readers of an agent) asks `full` before reading more, and
// stops reading while it answers true, so that an outside program cannot make the daemon
// hold more than the limits (its pipe fills, and it waits, as in a shell pipeline).
//
// Threads: every member may be called from any thread; nothing here blocks.
#pragma once

#include <atomic>
#include <cstddef>

namespace parley {

class IntakeGauge {
 public:
  IntakeGauge(size_t max_items, size_t max_bytes) : max_items_(max_items), max_bytes_(max_bytes) {}
  IntakeGauge(const IntakeGauge&) = delete;
  IntakeGauge& operator=(const IntakeGauge&) = delete;

  // One more item of `bytes`, whatever the limits say: what was read is never refused.
  void add(size_t bytes) {
    items_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }

  // The consumer took an item that was added with `bytes`.
  void remove(size_t bytes) {
    items_.fetch_sub(1, std::memory_order_relaxed);
    bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }

  // At a limit, and not closed.
  bool full() const {
    if (closed_.load(std::memory_order_relaxed)) return false;
    return items_.load(std::memory_order_relaxed) >= max_items_ ||
           bytes_.load(std::memory_order_relaxed) >= max_bytes_;
  }

  // The consumer is gone: nobody will take anything any more, so nobody is held back.
  void close() { closed_.store(true, std::memory_order_relaxed); }

  size_t items() const { return items_.load(std::memory_order_relaxed); }
  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  const size_t max_items_;
  const size_t max_bytes_;
  std::atomic<size_t> items_{0};
  std::atomic<size_t> bytes_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace parley
