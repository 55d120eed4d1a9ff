// The parallel zero-I/O scan.
#pragma once

#include "run/state.h"

/// How many connects the scan has under way at once: 0 for one port after
/// another, as without --parallel, or under --parallel with -z over TCP its
/// count, held to the sockets the process may open. At -v says why it is 0
/// when --parallel was given, and when the count is lowered.
int scanwidth();

/// Scans every port of every port argument with up to width TCP connects
/// under way at once, reporting each port as the scan one after another
/// does, in its order, as soon as every port before it is decided. The
/// status of the last port (0 open, 1 not).
int scanparallel(RunState* rs, int width);
