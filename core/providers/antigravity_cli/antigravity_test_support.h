// What the Antigravity driver's tests share: the fake `agy` built into <build>/fakes, found
// on a PATH of the test's own, its scenario and its log, and a sink that records events.
// Test code only.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/providers/provider.h"
#include "core/shared/json.h"
#include "core/shared/login_env.h"
#include "core/shared/test_support.h"

namespace parley::testing {

// A private bin directory holding only `agy` (the fake), first on PATH; a login shell that
// fails at once, so that nothing of this machine's own programs takes part.
class FakeAgy {
 public:
  explicit FakeAgy(const char* scenario = "")
      : path_("PATH", (dir_.path() + "/bin:/usr/bin:/bin").c_str()),
        shell_("SHELL", "/bin/false"),
        log_dir_("FAKE_AGY_DIR", dir_.path().c_str()),
        scenario_("FAKE_AGY_SCENARIO", scenario) {
    std::string bin = dir_ / "bin";
    ::mkdir(bin.c_str(), 0700);
    [[maybe_unused]] int linked = ::symlink(PARLEY_BUILD_DIR "/fakes/agy", (bin + "/agy").c_str());
    reset_login_env_for_testing();
    ignore_sigpipe();
  }
  ~FakeAgy() { reset_login_env_for_testing(); }

  void scenario(const char* words) { ::setenv("FAKE_AGY_SCENARIO", words, 1); }
  const std::string& dir() const { return dir_.path(); }

  // The fake's log records, in order.
  std::vector<Json> log() const {
    std::vector<Json> records;
    std::string text = read_file(dir_ / "agy.log");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (auto record = parse_json(std::string_view(text).substr(start, end - start))) {
        records.push_back(std::move(*record));
      }
    }
    return records;
  }

  // The values of every record that has `key`.
  std::vector<Json> logged(const std::string& key) const {
    std::vector<Json> values;
    for (const Json& record : log()) {
      if (record.contains(key)) values.push_back(record[key]);
    }
    return values;
  }

 private:
  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv shell_;
  ScopedEnv log_dir_;
  ScopedEnv scenario_;
};

// An EventSink whose events a test can wait for. Any thread may feed it.
class RecordingSink {
 public:
  // `controls` stand in for the session's: its intake and its stop request.
  EventSink sink(SinkControls controls = {}) {
    return EventSink(
        [this](Event event) {
          std::lock_guard guard(lock_);
          events_.push_back(std::move(event));
          changed_.notify_all();
        },
        std::move(controls));
  }

  std::vector<Event> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

  // Waits until an event of `type` has come (at most `limit`); the events until then.
  std::vector<Event> wait_for(std::string_view type,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, limit, [&] {
      for (const Event& e : events_) {
        if (e.type == type) return true;
      }
      return false;
    });
    return events_;
  }

  void clear() {
    std::lock_guard guard(lock_);
    events_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The types of the events, in order.
inline std::vector<std::string> types_of(const std::vector<Event>& events) {
  std::vector<std::string> types;
  for (const Event& e : events) types.push_back(e.type);
  return types;
}

}  // namespace parley::testing
