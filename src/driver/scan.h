// Connect and scan mode.
#pragma once

#include <cstdint>

#include "run/state.h"

/// Visits every port of every port argument; never returns.
[[noreturn]] void scanports(RunState* rs);

/// Marks the ports from high down to low as pending.
void loadports(unsigned char* block, std::uint16_t low, std::uint16_t high);

/// The next pending port, marked done; 0 when none is pending.
std::uint16_t pickport(unsigned char* block);

/// Probes a connected UDP socket; the socket when the port seems open,
/// otherwise -1 after closing it.
std::int32_t udptest(std::int32_t sock);
