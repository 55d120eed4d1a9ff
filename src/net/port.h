// Port lookup: port texts and numbers to port numbers and service names.
#pragma once

#include <cstdint>

struct PortRecord {
    char name[64];
    char digits[8];
    std::uint16_t number;
};

/// The number at the start of text, read as atoi reads it (blanks, a sign,
/// digits, up to the first other character; 0 when there are no digits),
/// but held to the signed 32-bit range: a larger number is the largest
/// value, a smaller one the smallest, on every platform alike. Port texts
/// and the numbers of -w, -i and -G are all read so.
std::int32_t readnumber(const char* text);

/// Looks up a port given as text (name) or as a number, exactly one of them;
/// fills portrec and returns the port, 0 on failure.
std::uint16_t lookupport(const char* name, std::uint16_t number);
