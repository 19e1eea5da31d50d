// For tests: an EventSink that records every event it is handed, from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/provider.h"

namespace parley::testing {

class RecordingSink {
 public:
  EventSink sink() {
    auto shared = shared_;
    return EventSink([shared](Event e) {
      std::lock_guard guard(shared->lock);
      shared->events.push_back(std::move(e));
      shared->changed.notify_all();
    });
  }

  // Waits until an event of `type` has come (at most `limit`); the events until then.
  std::vector<Event> wait_for(std::string_view type,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock guard(shared_->lock);
    shared_->changed.wait_for(guard, limit, [&] {
      return std::any_of(shared_->events.begin(), shared_->events.end(),
                         [&](const Event& e) { return e.type == type; });
    });
    return shared_->events;
  }

  std::vector<Event> events() const {
    std::lock_guard guard(shared_->lock);
    return shared_->events;
  }

  // The texts of the "text" events, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Event& e : events()) {
      if (e.type == kEventText) out.push_back(e.text);
    }
    return out;
  }

  void clear() {
    std::lock_guard guard(shared_->lock);
    shared_->events.clear();
  }

 private:
  struct Shared {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Event> events;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace parley::testing
