// What the Codex driver's tests share: a fixture that puts the fake `codex` (tests/fakes,
// built into <build>/fakes) alone on the PATH, gives it a state directory and a home of its
// own, chooses its scenario and reads back the lines it received; and a sink that keeps the
// events a runner hands to its session. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/providers/codex_app_server/appserver.h"
#include "core/providers/provider.h"
#include "core/shared/intake_gauge.h"
#include "core/shared/json.h"
#include "core/shared/login_env.h"
#include "core/shared/test_support.h"

namespace parley::testing {

inline const std::string kFakesDir = std::string(PARLEY_BUILD_DIR) + "/fakes";

class CodexTest : public ::testing::Test {
 protected:
  CodexTest()
      : path_("PATH", (kFakesDir + ":/usr/bin:/bin").c_str()),
        shell_("SHELL", "/bin/false"),
        state_("PARLEY_HOME", (dir_ / "state").c_str()),
        home_("HOME", (dir_ / "home").c_str()),
        log_("FAKE_CODEX_LOG", (dir_ / "codex.log").c_str()),
        scenario_("FAKE_CODEX_SCENARIO", "") {
    reset_login_env_for_testing();
    ignore_sigpipe();
  }
  ~CodexTest() override {
    stop_every_app_server();
    reset_login_env_for_testing();
  }

  // The scenario of the app-servers started from now on.
  void scenario(const std::string& words) { ::setenv("FAKE_CODEX_SCENARIO", words.c_str(), 1); }

  // Every line the fake app-servers received, in order, parsed.
  std::vector<Json> received() const {
    std::vector<Json> out;
    std::string text = read_file(dir_ / "codex.log");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      if (line.rfind("< ", 0) != 0) continue;
      if (auto parsed = parse_json(line.substr(2))) out.push_back(std::move(*parsed));
    }
    return out;
  }

  // The received requests of one method.
  std::vector<Json> requests(const std::string& method) const {
    std::vector<Json> out;
    for (Json& message : received()) {
      if (json_text_member(message, "method") == method) out.push_back(std::move(message));
    }
    return out;
  }

  // The value of a FAKE_CODEX_* variable (`name` a literal) for the app-servers started from
  // now on, until the end of the test; once per variable.
  void fake_env(const char* name, const std::string& value) {
    extra_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }

  // Whether the fake app-servers have received a request of `method`.
  bool asked(const std::string& method) const { return !requests(method).empty(); }

  // The raw received lines that hold `text`.
  std::vector<std::string> raw_lines_with(const std::string& text) const {
    std::vector<std::string> out;
    std::string log = read_file(dir_ / "codex.log");
    size_t start = 0;
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = log.substr(start, nl - start);
      if (line.rfind("< ", 0) == 0 && line.find(text) != std::string::npos) {
        out.push_back(line.substr(2));
      }
    }
    return out;
  }

  // How many app-server processes were started.
  size_t starts() const {
    std::string log = read_file(dir_ / "codex.log");
    size_t n = 0;
    for (size_t at = 0; (at = log.find("start app-server", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string jail() const { return dir_ / "state/jails/codex"; }

  TempDir dir_;

 private:
  ScopedEnv path_;
  ScopedEnv shell_;
  ScopedEnv state_;
  ScopedEnv home_;
  ScopedEnv log_;
  ScopedEnv scenario_;
  std::vector<std::unique_ptr<ScopedEnv>> extra_;
};

// Keeps every event handed to it; any thread, also after the recorder is gone. A sink with
// controls counts each event into their intake, as the session's sink does, and the test
// takes them out with `drain`.
class EventRecorder {
 public:
  EventSink sink(SinkControls controls = {}) {
    IntakeGauge* intake = controls.intake.get();  // kept alive by the sink's controls
    return EventSink(
        [state = state_, intake](Event e) {
          if (intake) intake->add(1);
          {
            std::lock_guard lock(state->lock);
            state->events.push_back(std::move(e));
          }
          state->changed.notify_all();
        },
        std::move(controls));
  }

  std::vector<Event> events() {
    std::lock_guard lock(state_->lock);
    return state_->events;
  }

  std::vector<Event> of_type(std::string_view type) {
    std::vector<Event> out;
    for (Event& e : events()) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }

  // Waits until `count` events satisfy `match`; false after `limit`.
  bool wait_for(const std::function<bool(const Event&)>& match, size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->lock);
    return state_->changed.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const Event& e : state_->events) seen += match(e) ? 1 : 0;
      return seen >= count;
    });
  }

  bool wait_for_type(std::string_view type, size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for([&](const Event& e) { return e.type == type; }, count, limit);
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace parley::testing
