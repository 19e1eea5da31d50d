#include "core/providers/claude_code_cli/watch.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/providers/claude_code_cli/agent.h"
#include "core/providers/driver_events.h"

namespace parley {
namespace {

using Clock = std::chrono::steady_clock;

// How long a child that failed is given to end by itself, and again after SIGTERM: it can no
// longer be asked to finish what it does, so the grace a stop gives it would be lost time.
constexpr std::chrono::seconds kFailedStopGrace{2};

// While the session holds as many events as it may, claude's output is not read: what it
// printed meanwhile cannot count against it. The bound is looked at again after this.
constexpr std::chrono::seconds kHeldOutputRecheck{1};

// How often claude's input is looked at while a message waits to be repeated: a claude that
// closes it drops what it had not read, and would otherwise be found out only by the bound,
// or not at all once a turn is taken for begun.
constexpr std::chrono::milliseconds kInputRecheck{250};

}  // namespace

ClaudeWatch::ClaudeWatch(std::shared_ptr<ClaudeShared> shared, EventSink sink,
                         std::shared_ptr<ExitPhases> exit, std::shared_ptr<ProcessHandle> child)
    : shared_(std::move(shared)),
      sink_(std::move(sink)),
      exit_(std::move(exit)),
      child_(std::move(child)) {
  thread_ = std::thread([this] { run(); });
}

ClaudeWatch::~ClaudeWatch() {
  {
    std::lock_guard guard(shared_->lock);
    done_ = true;
  }
  shared_->watch_wake.notify_all();
  thread_.join();
}

void ClaudeWatch::fail(const std::string& why, bool claimed) {
  {
    std::lock_guard guard(shared_->lock);
    if (failed_ || done_) return;
    failed_ = true;
    shared_->take_by.reset();
  }
  // From here on the child's end is this watch's doing, not a crash of its own.
  if ((claimed || exit_->lost()) && !sink_.halted()) {
    sink_(stamped_error({kClaudeCode}, ProviderErrorKind::Crash, why));
  }
  shared_->watch_wake.notify_all();
}

bool ClaudeWatch::failed() const {
  std::lock_guard guard(shared_->lock);
  return failed_;
}

bool ClaudeWatch::input_usable() {
  if (child_->input_open()) return true;
  if (!ended_within(*child_, kAgentExitSettle) && !sink_.halted()) {
    fail(std::string(kClaudeInputClosed));
  }
  return false;
}

void ClaudeWatch::run() {
  try {
    std::unique_lock lock(shared_->lock);
    // The child ended, or is being stopped: its exit, or the stop, says the rest.
    bool over = false;
    // A message written and not yet repeated: claude's input is looked at until it is.
    auto watching = [&] { return !over && (shared_->take_by || !shared_->pending_echoes.empty()); };
    for (;;) {
      // A failed child is ended even when the runner is closing meanwhile.
      if (failed_) {
        lock.unlock();
        child_->terminate_process(kFailedStopGrace);
        lock.lock();
        shared_->watch_wake.wait(lock, [&] { return done_; });
        return;
      }
      if (done_) return;
      if (!watching()) {
        shared_->watch_wake.wait(lock, [&] { return done_ || failed_ || watching(); });
        continue;
      }
      if (!child_->is_running() || exit_->phase() != ExitPhases::Phase::Running || sink_.halted()) {
        over = true;
        shared_->take_by.reset();
        continue;
      }
      std::optional<Clock::time_point> by = shared_->take_by;
      if (!by || Clock::now() < *by) {
        lock.unlock();
        bool usable = input_usable();
        lock.lock();
        if (usable) {
          Clock::time_point next = Clock::now() + kInputRecheck;
          shared_->watch_wake.wait_until(lock, by ? std::min(*by, next) : next);
        }
        continue;
      }
      if (sink_.backed_up()) {
        shared_->take_by = Clock::now() + kHeldOutputRecheck;
        continue;
      }
      double seconds = std::chrono::duration<double>(shared_->take_limit).count();
      lock.unlock();
      fail(fmt::format(
          "claude did not take the message: in {} s it neither began a turn nor repeated "
          "the message, so parley stopped it",
          seconds));
      lock.lock();
    }
  } catch (...) {
    // Nothing is watched any more; the runner's close still ends the child.
  }
}

}  // namespace parley
