// Listen mode.
#pragma once

#include <cstdint>

#include "run/state.h"

/// Makes the listening socket, waits for one peer, checks and reports it.
/// The connection socket, or -1 when no peer could be taken.
std::int32_t awaitpeer(const std::uint32_t* targetaddr, std::uint16_t remoteport,
                       const std::uint32_t* localaddr, std::uint16_t localport);

/// Serves one peer, or one after another with -L; never returns.
[[noreturn]] void listenloop(RunState* rs);
