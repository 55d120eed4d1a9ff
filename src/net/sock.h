// Socket set-up.
#pragma once

#include <cstdint>

#include "platform/socket.h"

/// Shuts down and closes sock, and leaves the socket library's last error as
/// it was before: the reason of the failure that made the caller close it
/// stays for the report.
void closekeeperror(std::int32_t sock);

/// The reason a connect that a wait found failed gives: the socket's
/// pending error, or a refusal when it has none.
int connectreason(std::int32_t sock);

/// Says (when verbose) that the -g and -G hops are not used, ending the
/// line with the pending error as every notice does.
void warnnoroute();

/// What opensock returns, its socket closed, when a local port drawn at
/// random cannot be had: the caller draws another.
constexpr std::int32_t localtaken = -2;
/// The reason a connect that a wait found failed gives: the socket's
/// pending error, or a refusal when it has none.
int connectreason(std::int32_t sock);

/// Says (when verbose) that the -g and -G hops are not used, ending the
/// line with the pending error as every notice does.
void warnnoroute();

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
///
/// The socket is of the family of the remote address when connecting; when
/// listening, of the local address's, else the remote one's, else IPv6
/// under --ipv6 and IPv4 otherwise. A local address of the other family
/// than the remote one cannot be bound: the run ends.
std::int32_t opensock(const plat::SockAddr* remoteaddr, std::uint16_t remoteport,
                      const plat::SockAddr* bindaddr, std::uint16_t bindport, bool drawn = false,
                      bool begin = false);
