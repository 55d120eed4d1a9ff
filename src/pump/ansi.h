// ANSI colour rendering.
#pragma once

#include <cstdint>

/// Takes the colour sequences out of the pending output: writes the text
/// before each sequence, sets the console attribute once per sequence, and
/// leaves in *pos and *count the text after the last sequence (or all of it
/// when there is no sequence).
void applyansi(char** pos, std::int32_t* count);
