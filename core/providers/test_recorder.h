// For the drivers' tests: an EventSink that records every event it is handed, with its note,
// from any thread. The sink holds the record by a shared reference of its own, so that it may
// be called after the recorder is gone (as the sink contract allows). A sink made with
// controls counts each event into their intake, as the session's sink does; the test takes
// them out again. Test code only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/driver_events.h"
#include "core/providers/provider.h"

namespace parley::testing {

class RecordingSink {
 public:
  // `controls` stand in for the session's: its intake and its stop request.
  EventSink sink(SinkControls controls = {}) const {
    IntakeGauge* intake = controls.intake.get();  // kept alive by the sink's controls
    return EventSink(
        [record = record_, intake](Event event, EventNote note) {
          if (intake) intake->add(1);
          {
            std::lock_guard guard(record->lock);
            record->events.emplace_back(std::move(event), note);
          }
          record->changed.notify_all();
        },
        std::move(controls));
  }

  // The events so far, with their notes.
  std::vector<NotedEvent> noted() const {
    std::lock_guard guard(record_->lock);
    return record_->events;
  }

  std::vector<Event> events() const {
    std::vector<Event> out;
    for (NotedEvent& noted_event : noted()) out.push_back(std::move(noted_event.event));
    return out;
  }

  std::vector<NotedEvent> noted_of_type(std::string_view type) const {
    std::vector<NotedEvent> out;
    for (NotedEvent& e : noted()) {
      if (e.event.type == type) out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<Event> of_type(std::string_view type) const {
    std::vector<Event> out;
    for (Event& e : events()) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }

  // The texts of the "text" events, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Event& e : of_type(kEventText)) out.push_back(e.text);
    return out;
  }

  // Waits until `count` events satisfy `match`; false after `limit`.
  bool wait_until(const std::function<bool(const Event&)>& match, size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock guard(record_->lock);
    return record_->changed.wait_for(guard, limit, [&] {
      size_t seen = 0;
      for (const NotedEvent& e : record_->events) seen += match(e.event) ? 1 : 0;
      return seen >= count;
    });
  }

  // Waits until `count` events of `type` have come; false after `limit`.
  bool wait_for_type(std::string_view type, size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until([&](const Event& e) { return e.type == type; }, count, limit);
  }

  // Waits until an event of `type` has come (at most `limit`); the events until then.
  std::vector<Event> wait_for(std::string_view type,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    wait_for_type(type, 1, limit);
    return events();
  }

  void clear() {
    std::lock_guard guard(record_->lock);
    record_->events.clear();
  }

 private:
  struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<NotedEvent> events;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// The types of the events, in order.
inline std::vector<std::string> types_of(const std::vector<Event>& events) {
  std::vector<std::string> types;
  for (const Event& e : events) types.push_back(e.type);
  return types;
}

}  // namespace parley::testing
