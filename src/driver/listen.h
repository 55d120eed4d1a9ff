// Listen mode.
#pragma once

#include <cstdint>

#include "run/state.h"

/// Serves one peer, or one after another with -L; never returns.
[[noreturn]] void listenloop(RunState* rs);
