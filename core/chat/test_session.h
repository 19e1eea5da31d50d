// For tests and benchmarks of the session store: a session state read from its two files
// with nothing else set up, and a runner that only records what it was asked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/chat/session_state.h"

namespace parley {

inline SessionState bare_session_state(const std::string& id) {
  SessionState state;
  state.id = id;
  Snapshot initial;
  initial.session = id;
  state.log = read_event_log(id);
  initial.seq = state.log.last_seq;
  state.status = std::make_shared<StatusRecord>(std::move(initial));
  state.meta = load_session_meta(id);
  return state;
}

// A runner that answers with fixed values and records the calls that change it.
class FakeRunner final : public ProviderRunner {
 public:
  explicit FakeRunner(std::string name, std::shared_ptr<std::vector<std::string>> calls = nullptr)
      : name_(std::move(name)),
        calls_(calls ? std::move(calls) : std::make_shared<std::vector<std::string>>()) {}

  std::string name() const override { return name_; }
  std::string native_id() const override { return "native-" + name_; }
  std::expected<void, std::string> open(const std::string&, std::vector<Event>) override {
    return {};
  }
  bool native_launch() const override { return true; }
  std::expected<SendOutcome, std::string> send(const std::string&) override {
    return SendOutcome::SameTurn;
  }
  bool retune(const std::string&, const std::string&) override { return false; }
  bool inject(std::vector<Event>) override { return true; }
  void interrupt() override { calls_->push_back("interrupt " + name_); }
  void close() override { calls_->push_back("close " + name_); }
  bool up() const override { return true; }
  bool still_up() const override { return true; }

  const std::shared_ptr<std::vector<std::string>>& calls() const { return calls_; }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

}  // namespace parley
