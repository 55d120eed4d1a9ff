// Host lookup: host arguments and dotted addresses to host records.
#pragma once

#include <cstdint>

#include "platform/socket.h"

/// A looked-up host. Its addresses are all of one family: IPv4 ones, or,
/// for an IPv6 address and a name with IPv6 addresses only (or under
/// --ipv6), IPv6 ones; each with port 0, family 0 in entries that hold
/// none.
struct HostRecord {
    char name[256];
    char dotted[8][64]; // entry i's text: dotted IPv4, or IPv6 (with its %zone)
    plat::SockAddr addrs[8];
};

/// A new record for a dotted address, an IPv6 address (also in brackets,
/// [::1]) or a host name; ends the run when no address can be had. A name
/// is looked up for IPv4 addresses as ever, and only when it has none for
/// IPv6 ones; family (afinet or afinet6) restricts the lookup to that
/// family, and refuses an address of the other one. 0 for family: that of
/// --ipv4 or --ipv6, else none.
HostRecord* gethostpoop(const char* text, std::uint16_t numericonly, int family = -1);

/// 0 when the record's name and the entry's name agree, ignoring case;
/// otherwise warns and returns 1.
int samehost(const HostRecord* record, const plat::HostEnt* found);

/// The text of address a without its port: dotted IPv4, or IPv6 as the
/// system writes it (::1, fe80::1%lo); valid until the next call.
const char* addrtext(const plat::SockAddr& a);
/// The same as a message shows it standing alone: an IPv6 address in
/// brackets ([::1]); valid until the next call.
const char* shownaddr(const plat::SockAddr& a);
/// True when a holds the unspecified address (0.0.0.0 or ::).
bool anyaddr(const plat::SockAddr& a);
/// True when a and b hold the same address of the same family; a scope on
/// one side only does not tell them apart.
bool sameaddr(const plat::SockAddr& a, const plat::SockAddr& b);
/// The port of a, in network byte order.
std::uint16_t portof(const plat::SockAddr& a);
/// Sets the port of a, given in network byte order.
void setport(plat::SockAddr* a, std::uint16_t port);
