/*
 * Moves the shared phase by compare-and-swap, so at most one caller tells of a process's end.
 */
#include "core/providers/exit_phases.h"

namespace parley {

// The code is stored before the swap, so started can read it once it sees ExitedStarting. A failed
// weak swap reloads `phase` and retries.
bool ExitPhases::exited(int32_t code) {
  code_.store(code);
  Phase phase = phase_.load();
  for (;;) {
    if (phase != Phase::Starting && phase != Phase::Running) return false;
    Phase next = phase == Phase::Starting ? Phase::ExitedStarting : Phase::Ended;
    if (phase_.compare_exchange_weak(phase, next)) return phase == Phase::Running;
  }
}

bool ExitPhases::lost() {
  Phase running = Phase::Running;
  return phase_.compare_exchange_strong(running, Phase::Ended);
}

std::optional<int32_t> ExitPhases::started() {
  Phase phase = Phase::Starting;
  if (phase_.compare_exchange_strong(phase, Phase::Running)) return std::nullopt;
  if (phase == Phase::ExitedStarting && phase_.compare_exchange_strong(phase, Phase::Ended)) {
    return code_.load();
  }
  return std::nullopt;
}

}  // namespace parley
