// Socket set-up.
#pragma once

#include <cstdint>

/// A new TCP or UDP socket with address reuse, bound when a local address or
/// port is given, then connected to the remote end unless listening. Returns
/// the socket (above 0), or -1 when the connect failed, with the connect's
/// error left as the socket library's last error.
std::int32_t opensock(const std::uint32_t* remoteaddr, std::uint16_t remoteport,
                      const std::uint32_t* bindaddr, std::uint16_t bindport);
