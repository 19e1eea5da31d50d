// The agent this driver talks to: Antigravity's provider id, which the driver's runner and
// account answer as their name and stamp on every event, and its program. Its row in the
// driver table (core/providers/drivers.cpp) names it.
#pragma once

#include "core/providers/driver_edge.h"

namespace parley {

inline constexpr AgentName kAntigravity{"antigravity-cli", "agy"};

}  // namespace parley
