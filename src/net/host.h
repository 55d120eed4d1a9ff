// Host lookup: host arguments and dotted addresses to host records.
#pragma once

#include <cstdint>

#include "platform/socket.h"

struct HostRecord {
    char name[256];
    char dotted[8][24];
    std::uint32_t addrs[8];
};

/// A new record for a dotted address or a host name; ends the run when no
/// address can be had.
HostRecord* gethostpoop(const char* text, std::uint16_t numericonly);

/// 0 when the record's name and the entry's name agree, ignoring case;
/// otherwise warns and returns 1.
int samehost(const HostRecord* record, const plat::HostEnt* found);
