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

/// Reads one port argument: a port, or a range of two joined by a dash (the
/// dash is overwritten by the end of the text). low is the port, or the part
/// before the dash; high the part after it, 0 without a dash. Ends the run
/// with "invalid port %s" when a part names no port, the part after the dash
/// looked up first.
void portrange(char* arg, std::uint16_t* low, std::uint16_t* high);
