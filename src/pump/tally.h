// The byte counts of the run, and the bookkeeping of each write to standard
// output.
#pragma once

#include <cstdint>

/// Adds n to a byte counter, which holds any transfer: 64 bits on every
/// build.
void addcount(std::int64_t* counter, int n);

/// Books bytes just written to standard output: dumps them when -o is on
/// (ending the run when no dump file is open) and adds them to rcvdcount.
void bookoutput(const char* bytes, std::int32_t count);
