// Traffic hex dump.
#pragma once

#include <cstdint>

/// Writes dump lines for bytes written to standard output, 16 bytes a line,
/// offsets from rcvdcount.
void oprint(const char* bytes, std::int32_t count);
