// The agent this driver talks to: Claude Code's provider id, which the driver's runner and
// account answer as their name and stamp on every event, and its program. Its row in the
// driver table (core/providers/drivers.cpp) names it.
#pragma once

#include "core/providers/driver_edge.h"

namespace parley {

inline constexpr AgentName kClaudeCode{"claude-code-cli", "claude"};

}  // namespace parley
