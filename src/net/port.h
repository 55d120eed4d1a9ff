// Port lookup: port texts and numbers to port numbers and service names.
#pragma once

#include <cstdint>

struct PortRecord {
    char name[64];
    char digits[8];
    std::uint16_t number;
};

/// Looks up a port given as text (name) or as a number, exactly one of them;
/// fills portrec and returns the port, 0 on failure.
std::uint16_t lookupport(const char* name, std::uint16_t number);
