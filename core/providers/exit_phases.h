// Who tells the session of the end of an agent's process, said once for every driver. A
// process is Starting while its driver waits to learn that it stands (the driver decides
// about an exit then, from `started`), and Running once it does. The first to see a running
// process lost (its exit, or a driver that finds it takes no more input) tells the session,
// once, and the process is Ended. While its driver stops it (Stopping), its end is no news.
//
//   Starting --exit--> ExitedStarting --started--> Ended (the driver tells of the exit)
//   Starting --started--> Running --exit or lost--> Ended (told by whoever moved it)
//   any phase --stopping--> Stopping (nothing is told any more)
//
// Shared by a driver and its child's exit callback; any thread, lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace parley {

class ExitPhases {
 public:
  enum class Phase : uint8_t { Starting, ExitedStarting, Running, Stopping, Ended };

  explicit ExitPhases(Phase first = Phase::Running) : phase_(first) {}
  ExitPhases(const ExitPhases&) = delete;
  ExitPhases& operator=(const ExitPhases&) = delete;

  // The exit callback: true when the end is news to tell as a crash now (the process was
  // running, and nobody had told of its loss). While starting, only the code is kept.
  bool exited(int32_t code);

  // A driver found its running process lost while it still runs: true when the driver is the
  // first to tell. Its exit tells nothing afterwards.
  bool lost();

  // The driver stops the process: its end is told by nobody.
  void stopping() { phase_.store(Phase::Stopping); }

  // The start-up is over and the process stands: Running. When it ended during the start-up,
  // Ended instead, and the code of that end, for the driver to tell.
  std::optional<int32_t> started();

  Phase phase() const { return phase_.load(); }

 private:
  std::atomic<Phase> phase_;
  std::atomic<int32_t> code_{-1};  // stored before the phase says ExitedStarting
};

}  // namespace parley
