// basalt-parley (also bp and parley): the command-line client of the parley daemon.
#include "cli/run.h"

int main(int argc, char** argv) {
  return parley::run_cli(argc, argv);
}
