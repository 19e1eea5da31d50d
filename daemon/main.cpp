// parleyd: the per-user daemon. Everything but the process entry lives in parley_daemon.
#include <cstdio>
#include <cstdlib>

#include "daemon/daemon.h"

int main(int argc, char** argv) {
  int status = parley::daemon_main(argc, argv);
  // Detached threads (connections, the warm-up, the idle reaper) may still run: leave without
  // running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
