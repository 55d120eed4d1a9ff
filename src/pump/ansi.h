// ANSI colour rendering.
#pragma once

#include <cstdint>

/// Takes the colour sequences out of the pending output: writes the text
/// before each sequence, sets the console attribute once per sequence, and
/// leaves in *pos and *count the text after the last sequence (or all of it
/// when there is no sequence). When standard output takes nothing, it stops
/// there and leaves the unwritten text and everything after it pending.
void applyansi(char** pos, std::int32_t* count);

/// The number at p as atoi reads it (leading blanks and a sign allowed, 0
/// when no digit follows), read only from the bytes before end, as an
/// unsigned 32-bit value that wraps.
std::uint32_t ansiparam(const char* p, const char* end);

/// The console attribute after one colour parameter value.
std::uint16_t sgrattribute(std::uint16_t attr, std::uint32_t value);
