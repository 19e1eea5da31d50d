// A session process killed with SIGKILL in the middle of a turn: after a reload no accepted
// message is lost, and none is recorded as delivered twice. A message that was handed to the
// provider and awaited its confirmation is still pending, and so goes to the provider again:
// the one repetition the engine allows.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/chat/engine_test_support.h"
#include "core/shared/test_home.h"

namespace parley {
namespace {

// Answers in a fixed rhythm: taken at once, or taken for confirmation (confirmed in batches
// later, one always left waiting); now and then it ends the turn.
class RhythmRunner final : public ProviderRunner {
 public:
  explicit RhythmRunner(EventSink sink) : sink_(std::move(sink)) {}
  std::string name() const override { return "fake-a"; }
  std::string native_id() const override { return "native-a"; }
  std::optional<uint64_t> attached() const override { return std::nullopt; }
  std::expected<void, std::string> open(const std::string&, std::vector<Event>) override {
    return {};
  }
  bool native_launch() const override { return true; }
  std::expected<SendOutcome, std::string> send(const std::string& text) override {
    ++sent_;
    // Confirms, in order, all but the latest message taken for confirmation.
    if (sent_ % 4 == 0) {
      while (awaiting_.size() > 1) {
        Event c = new_event(kEventSendConfirmed);
        c.text = awaiting_.front();
        awaiting_.pop_front();
        sink_(std::move(c), EventNote{.confirmed_as = ConfirmedAs::Injected});
      }
    }
    if (sent_ % 7 == 0) {
      Event end = new_event("end");
      end.provider = "fake-a";
      sink_(std::move(end));
    }
    if (sent_ % 3 == 0) {
      awaiting_.push_back(text);
      return SendOutcome::AwaitConfirmation;
    }
    return SendOutcome::SameTurn;
  }
  std::expected<bool, std::string> compact() override { return false; }
  bool retune(const std::string&, const std::string&) override { return false; }
  bool inject(std::vector<Event>) override { return true; }
  void interrupt() override {}
  void close() override {}
  bool up() const override { return true; }
  bool still_up() const override { return true; }

 private:
  EventSink sink_;
  int sent_ = 0;
  std::deque<std::string> awaiting_;
};

[[noreturn]] void run_child(const std::string& id, int report_fd) {
  EngineKnobs knobs;
  knobs.resolver = first_usable;
  knobs.extra_runners = [](const std::string&, const std::string& name, const RunnerOptions&,
                           EventSink sink) -> std::unique_ptr<ProviderRunner> {
    if (name != "fake-a") return nullptr;
    return std::make_unique<RhythmRunner>(std::move(sink));
  };
  auto [state, handle] =
      load_session(id, {"fake-a"}, std::nullopt, EventSubscriber(), std::move(knobs));
  auto settings = submit_settings(handle, {model_setting("fake-a", "m")});
  auto thread = spawn_session(std::move(state));
  if (!settings || !thread) ::_exit(2);
  settings->recv();
  for (int i = 0; i < 5000; ++i) {
    std::string text = "m" + std::to_string(i);
    if (!submit_message(handle, text)) ::_exit(3);
    std::string line = text + "\n";
    if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ::_exit(4);
    }
  }
  ::_exit(5);  // the parent should have killed us long before
}

// Runs a session in a child process, kills it once `kill_after` messages were accepted, and
// gives the texts whose acceptance the child saw.
std::vector<std::string> run_and_kill(const std::string& id, size_t kill_after) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    run_child(id, fds[1]);
  }
  ::close(fds[1]);
  std::vector<std::string> accepted;
  std::string buffer;
  char block[256];
  while (accepted.size() < kill_after) {
    ssize_t n = ::read(fds[0], block, sizeof block);
    if (n <= 0) break;
    buffer.append(block, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      accepted.push_back(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << status;
  return accepted;
}

TEST(SessionCrash, NoAcceptedMessageIsLostOrDeliveredTwice) {
  TempHome home;
  // Killed at a different point each round.
  for (size_t kill_after : {40u, 77u, 150u}) {
    const std::string id = "crash" + std::to_string(kill_after);
    SCOPED_TRACE(id);
    std::vector<std::string> accepted = run_and_kill(id, kill_after);
    ASSERT_GE(accepted.size(), kill_after);

    auto [state, handle] = load_session(id, {"fake-a"}, std::nullopt, EventSubscriber());
    ASSERT_FALSE(state.load_error) << *state.load_error;
    std::map<std::string, int> seen;  // by text: logged as delivered, or still pending
    std::set<std::string> delivered_ids;
    for (const Event& e : read_event_log(id).events) {
      if (e.type != "start" && e.type != "injected") continue;
      ++seen[e.text];
      delivered_ids.insert(e.extra["message_id"].get<std::string>());
    }
    size_t awaiting = 0;
    for (const PendingMessage& m : state.queue.pending) {
      ++seen[m.text];
      ++awaiting;
      EXPECT_FALSE(delivered_ids.contains(m.id)) << m.text << " is pending and delivered";
    }
    for (const std::string& text : accepted) {
      EXPECT_EQ(seen[text], 1) << text << (seen[text] == 0 ? " was lost" : " was recorded twice");
    }
    // The child may have had one more message accepted than it could report.
    EXPECT_LE(seen.size(), accepted.size() + 1);
    for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
    EXPECT_GT(awaiting, 0u) << "some messages were awaiting confirmation at the kill";
  }
}

}  // namespace
}  // namespace parley
