// Loopback peers shared by the end-to-end harness and the benchmark: the
// socket calls both make on 127.0.0.1 of a private network namespace, bounded
// in time, with no test framework behind them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace peer {

/// A steady clock reading in seconds.
double seconds();
/// The IPv4 address addr (dotted) and port.
sockaddr_in address(const std::string& addr, std::uint16_t port);
/// The address addr and port in *out, IPv6 when addr holds a colon (::1),
/// else IPv4; its length.
socklen_t endpoint(const std::string& addr, std::uint16_t port, sockaddr_storage* out);
/// The text of an address of either family, without its port.
std::string addrtext(const sockaddr_storage& a);
/// The port of an address of either family, in host order.
std::uint16_t portof(const sockaddr_storage& a);
/// True when fd becomes readable within timeout seconds (0: now or never).
bool readable(int fd, double timeout);
/// Brings up the loopback interface of this network namespace; true when it
/// is up.
bool loopbackup();
/// True when this network namespace has no interface but lo.
bool onlyloopback();
/// Addresses are of either family, as endpoint reads them.
/// A TCP listener on addr and port (0: one the system picks), its port in
/// *bound; -1 when it cannot listen there.
int listentcp(const std::string& addr, std::uint16_t port, std::uint16_t* bound, int backlog);
/// Accepts one connection within timeout seconds, the peer's address in
/// *from when given; -1 when none came.
int accepttcp(int l, double timeout, sockaddr_storage* from = nullptr);
/// A TCP connection to addr and port, from the local address and port when
/// given; -1 when refused, and for a socket that met itself (its own port was
/// the one asked for: no peer of anybody).
int connecttcp(const std::string& addr, std::uint16_t port, const std::string& from = "",
               std::uint16_t fromport = 0);
/// Connects to port on addr, retrying every millisecond while nothing
/// listens there yet; -1 after timeout seconds.
int connectwithin(std::uint16_t port, double timeout, const std::string& addr = "127.0.0.1");
/// Writes all n bytes to fd, a socket (never raising SIGPIPE) or any other
/// descriptor; returns the count written, less than n when a write failed.
std::size_t writeall(int fd, const char* data, std::size_t n);

} // namespace peer
