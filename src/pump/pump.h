// The data pump.
#pragma once

#include <cstdint>

/// Carries standard input to the socket and the socket's data to standard
/// output until the connection ends. 0 when the peer ended it or it idled
/// out, 1 when polling failed or writing kept failing.
int pump(std::int32_t sock);
