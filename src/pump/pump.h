// The data pump.
#pragma once

#include <cstdint>

#include "platform/socket.h"

/// Carries standard input to the socket and the socket's data to standard
/// output until the connection ends. 0 when the peer ended it or it idled
/// out, 1 when polling failed or writing kept failing.
int pump(std::int32_t sock);

/// True when the socket is a member of the set (the library's own test).
bool setholds(const plat::SocketSet* set, std::int32_t sock);
void setadd(plat::SocketSet* set, std::int32_t sock);
void setremove(plat::SocketSet* set, std::int32_t sock);
