// The rewrite of received bytes above 126.
#pragma once

#include <cstdint>

/// True when a byte of the block is above 126. Only reads.
bool anyunshowable(const unsigned char* p, std::int32_t count);

/// Replaces every byte above 126 by '.'; text passes through untouched.
void makeshowable(char* bytes, std::int32_t count);
