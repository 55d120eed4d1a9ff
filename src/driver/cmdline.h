// The command line.
#pragma once

#include "run/state.h"

/// Prints the usage text and ends the run with status 1.
[[noreturn]] void usage();

/// Reads the options in command-line order into the settings and run state.
/// Leaves in rs->args and rs->nargs the positional arguments.
void readoptions(int argc, char** argv, RunState* rs);

/// The set-up that follows the options: the seed and port block of -r and the
/// dump file of -o.
void setupoptions(RunState* rs);

/// Looks up the host argument when one is left and consumes it.
void hostargument(RunState* rs);
