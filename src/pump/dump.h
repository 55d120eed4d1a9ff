// Traffic hex dump.
#pragma once

#include <cstdint>

/// Room in dumpline: the lines of the largest block the pump hands over
/// (8192 bytes, 16 to a line of 78 characters) and a short line, built side
/// by side and written together.
constexpr std::int32_t dumplinesize = (8192 / 16 + 1) * 78;

/// Writes dump lines for bytes written to standard output, 16 bytes a line,
/// offsets from rcvdcount, with one file write per dumplinesize bytes of
/// lines.
void oprint(const char* bytes, std::int32_t count);
