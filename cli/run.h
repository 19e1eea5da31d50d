// The program's entry: picks the command by its first word, prints usage and version, and
// turns any failure into one line "basalt-parley: <message>" with exit status 1.
// basalt-parley, bp and parley all run this.
#pragma once

#include <string>

namespace parley {

// The usage text, exactly as printed: the command table's usage lines between fixed texts.
const std::string& usage_text();

// Runs one command; gives the exit status (0 or 1).
int run_cli(int argc, char** argv);

}  // namespace parley
