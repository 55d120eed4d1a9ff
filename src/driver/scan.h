// Connect and scan mode.
#pragma once

#include <cstdint>

#include "run/state.h"

/// Visits every port of every port argument; never returns.
[[noreturn]] void scanports(RunState* rs);

/// The first port to visit of the port argument arg, with the lowest in low:
/// the port itself, or for a range its high end (a random pick of it under
/// -r). A range makes the run one of several ports.
std::uint16_t firstport(RunState* rs, char* arg, std::uint16_t* low);

/// The port to visit after port: the next one down, or under -r a random
/// pick of the ports still pending (0 when none is).
std::uint16_t nextport(RunState* rs, std::uint16_t port);

/// Opens a socket to port of the target: from the -p port, or from one
/// drawn at random under -r without -p (drawn again while someone else
/// holds it, at bind or at the connect, a few dozen times at most); a UDP
/// port under -z is probed as well. With begin, a TCP connect is only begun
/// (opensock). The socket (above 0) when the port is open or its connect
/// under way; -1 when not, the reason as the last error.
std::int32_t openport(const RunState* rs, std::uint16_t port, bool begin);

/// Reports port, the one portrec describes: open, then pumped unless -z; or
/// not open, shown for a single port, at -v -v, or when the reason (the
/// last error) is other than a refusal. The port's status: what the pump
/// gives (0 under -z) when open, 1 when not.
int reportport(const RunState* rs, std::uint16_t port, bool open);

/// Marks the ports from high down to low as pending.
void loadports(unsigned char* block, std::uint16_t low, std::uint16_t high);

/// The next pending port, marked done; 0 when none is pending.
std::uint16_t pickport(unsigned char* block);

/// Reads one port argument as portrange does, without ending the run: the
/// part that names no port (the part after the dash looked up first), or
/// null when both do.
const char* readrange(char* arg, std::uint16_t* low, std::uint16_t* high);

/// Reads one port argument: a port, or a range of two joined by a dash (the
/// dash is overwritten by the end of the text). low is the port, or the part
/// before the dash; high the part after it, 0 without a dash. Ends the run
/// with "invalid port %s" when a part names no port, the part after the dash
/// looked up first.
void portrange(char* arg, std::uint16_t* low, std::uint16_t* high);
