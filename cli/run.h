// The program's entry: picks the command by its first word, prints usage and version, and
// turns any failure into one line "basalt-parley: <message>" with exit status 1.
// basalt-parley, bp and parley all run this.
#pragma once

namespace parley {

// The usage text, exactly as printed.
extern const char* const kUsageText;

// Runs one command; gives the exit status (0 or 1).
int run_cli(int argc, char** argv);

}  // namespace parley
