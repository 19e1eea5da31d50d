// The built-in test provider: a provider that runs no program and answers turns from a small
// prompt grammar, so that sessions, failover, hand-overs and the client run end to end without
// any outside agent. Any name serves as a test provider once the daemon's `test` operation has
// registered it.
//
// Everything a test provider knows lives in one TestProviderState per name, shared by every
// TestRunner of that name and by the test-control operations: two sessions on one test provider
// share it, and both runners emit into the sink of the runner made last.
//
// Process-wide tables (TestProviderRegistry), never held together: the registered names under
// their reader-writer lock, and the states by name under theirs. Inside a state, the only
// nesting is its state lock before its knob lock; no lock is held while the sink is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/provider.h"
#include "core/session/event.h"

namespace parley {

// The four switches of a test provider, always read and written together.
struct TestKnobs {
  bool autoreply = true;  // send answers at once; when off it only records the message
  bool tunable = true;    // retune is accepted
  bool defer = false;     // history handed over is not taken natively until the next send
  bool startable = true;  // open succeeds

  friend bool operator==(const TestKnobs&, const TestKnobs&) = default;
};

// The shared state of one test provider name.
struct TestProviderState {
  explicit TestProviderState(std::string provider) : name(std::move(provider)) {}
  TestProviderState(const TestProviderState&) = delete;
  TestProviderState& operator=(const TestProviderState&) = delete;

  const std::string name;

  std::mutex knob_lock;  // guards knobs
  TestKnobs knobs;

  std::mutex state_lock;          // guards everything below, up to the sink
  std::string native_id;          // of the last successful open; empty until then
  std::string model;              // from the runner factory and retune; stamped on every event
  std::string effort;             // from the runner factory; plays no part in the answers
  std::vector<Event> transcript;  // history given at the last open, then everything injected
  std::vector<std::string> sent;  // messages received since the last open
  uint64_t retuned = 0;           // accepted retunes since the last open
  bool up = false;
  bool deferred = false;
  bool resumed = false;  // whether the last open was given a usable resume id

  std::mutex sink_lock;           // guards sink
  std::optional<EventSink> sink;  // of the runner made last
};

// ---- the registry -------------------------------------------------------------------------

// The state of `name`, created with the defaults when it has none. Never fails.
std::shared_ptr<TestProviderState> test_state_for(const std::string& name);

// The state of `name` if it has one; nothing is created.
std::shared_ptr<TestProviderState> find_test_state(const std::string& name);

// Adds names to the registered set, all under one hold of its lock.
void register_test_providers(const std::vector<std::string>& names);

// Whether exactly `name` is registered.
bool is_test_provider(std::string_view name);

// The registered names in ascending byte order.
std::vector<std::string> registered_test_names();

// Empties the state table, then the registered set (one lock after the other). Runners and
// callers that still hold a state keep using it; a name gets a fresh state on its next use.
void forget_all_test_providers();

// ---- the provider's operations ------------------------------------------------------------

// The four knobs, read or replaced together under the knob lock.
TestKnobs test_knobs(TestProviderState& state);
void set_test_knobs(TestProviderState& state, const TestKnobs& knobs);

// Stamps the state's name and model on the event and hands it to the current sink, or drops
// it when there is none.
void test_emit(TestProviderState& state, Event event);

// What the provider has heard: the texts of the transcript lines of its history, then the
// messages it was sent.
std::vector<std::string> test_heard(TestProviderState& state);

// The account of a test provider: always installed and logged in.
class TestAccount final : public ProviderAccount {
 public:
  explicit TestAccount(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  std::string program() const override { return "python3"; }
  bool installed() override { return true; }
  AuthStatus auth_status() override { return AuthStatus(kAuthenticated); }
  std::string start_auth() override { return "the test provider needs no login"; }
  AuthStatus finish_auth(const std::string&) override { return AuthStatus(kAuthenticated); }
  LimitsReport limits() override { return empty_limits_report(); }

 private:
  const std::string name_;
};

// One session's runner of a test provider. Called from its session's thread only; everything
// it changes lives in the shared state, under that state's locks.
class TestRunner final : public ProviderRunner {
 public:
  TestRunner(std::string session, std::shared_ptr<TestProviderState> state)
      : session_(std::move(session)), state_(std::move(state)) {}

  std::string name() const override { return state_->name; }
  std::string native_id() const override;
  std::expected<void, std::string> open(const std::string& resume,
                                        std::vector<Event> prior) override;
  bool native_launch() const override;
  std::expected<SendOutcome, std::string> send(const std::string& text) override;
  bool retune(const std::string& model, const std::string& effort) override;
  bool inject(std::vector<Event> events) override;
  void close() override;
  bool up() const override;

  const std::shared_ptr<TestProviderState>& state() const { return state_; }

 private:
  const std::string session_;
  const std::shared_ptr<TestProviderState> state_;
};

// The runner factory's part for a test provider: null unless `name` is registered; otherwise
// the name's state takes `sink` in place of the one held before and the options' model and
// effort, and the runner holds the session id and the state.
std::unique_ptr<TestRunner> make_test_runner(const std::string& name, const std::string& session,
                                             const RunnerOptions& options, EventSink sink);

// The tool names a message asks for: the text between each "[tool:" and the next "]", when
// it is neither empty nor holds white space. The search for the next marker resumes right
// after the previous one.
std::vector<std::string> test_tool_names(std::string_view message);

}  // namespace parley
