// Socket set-up.
#pragma once

#include <cstdint>

/// Shuts down and closes sock, and leaves the socket library's last error as
/// it was before: the reason of the failure that made the caller close it
/// stays for the report.
void closekeeperror(std::int32_t sock);

/// What opensock returns, its socket closed, when a local port drawn at
/// random cannot be had: the caller draws another.
constexpr std::int32_t localtaken = -2;
/// What opensock returns, its socket closed and the connect's error kept,
/// when the connect from a local port drawn at random finds that port taken
/// for the remote end: the caller draws another.
constexpr std::int32_t localclash = -3;

/// A new TCP or UDP socket with address reuse, bound when a local address or
/// port is given, then connected to the remote end unless listening. A port
/// in use is tried four times, a second apart, before the run ends; but a
/// port the caller drew at random (drawn) is given up at once: the result is
/// then localtaken, or localclash when the connect found it taken. With -w
/// a TCP connect that has not completed within that many seconds fails as
/// timed out. Returns the socket (above 0), or -1 when the connect failed,
/// with the connect's error left as the socket library's last error. With
/// begin, a TCP connect is only begun: the socket, non-blocking, is returned
/// with its connect under way (its end shows in a wait, and has no -w
/// limit here), and the source-routing warning is left to the caller.
std::int32_t opensock(const std::uint32_t* remoteaddr, std::uint16_t remoteport,
                      const std::uint32_t* bindaddr, std::uint16_t bindport, bool drawn = false,
                      bool begin = false);
