// TEMPORARY: replaced by the command-line reader.
#include "driver/cmdline.h"
#include "diag/diag.h"
void usage() { fatal("port numbers can be individual or ranges: m-n [inclusive]"); }
void readoptions(int argc, char** argv, RunState* rs) { rs->args = argv + 1; rs->nargs = argc - 1; }
void setupoptions(RunState*) {}
void hostargument(RunState*) {}
