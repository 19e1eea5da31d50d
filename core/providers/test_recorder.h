// For tests: an EventSink that records every event it is handed, from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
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
    });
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
    std::vector<Event> events;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace parley::testing
