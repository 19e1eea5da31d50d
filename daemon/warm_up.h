// The warm-up, run once on its own thread right after the daemon listens: captures the
// user's login environment (through which the agents' programs are found), probes which
// providers are logged in, and logs both.
#pragma once

namespace parley {

void warm_up();

}  // namespace parley
