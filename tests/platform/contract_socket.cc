// Contracts of the socket library (platform/socket.h), on both backends: the
// start-up and its refusals, the error codes and how long they stay, listen
// on an unbound socket, select, closing, duplicates, datagrams, lookups, and
// sockets kept apart from a closed standard input.
#include <cerrno>
#include <cstring>
#include <string>

#include "contract.h"
#include "platform/console.h"
#include "platform/socket.h"

namespace {

plat::SocketAddress loopback(std::uint16_t port) {
    plat::SocketAddress sa{};
    sa.sin_family = plat::afinet;
    sa.sin_port = plat::htons(port);
    sa.sin_addr = plat::inet_addr("127.0.0.1");
    return sa;
}

/// The port a socket is bound to, 0 when the query fails.
std::uint16_t boundport(plat::SOCKET s) {
    plat::SocketAddress sa{};
    int len = sizeof sa;
    if (plat::getsockname(s, &sa, &len) != 0)
        return 0;
    return plat::ntohs(sa.sin_port);
}

plat::SOCKET tcpsocket() {
    return plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
}

plat::SOCKET udpsocket() {
    return plat::socket(plat::afinet, plat::sockdgram, plat::ipprotoudp);
}

/// A loopback TCP listener on a port the system picks, or invalidsocket.
plat::SOCKET listener() {
    plat::SOCKET l = tcpsocket();
    plat::SocketAddress sa = loopback(0);
    if (plat::bind(l, &sa, sizeof sa) != 0 || plat::listen(l, 1) != 0) {
        plat::closesocket(l);
        return plat::invalidsocket;
    }
    return l;
}

/// Puts the handles in the set, in order.
void fill(plat::SocketSet& set, std::initializer_list<plat::SOCKET> handles) {
    set.fd_count = 0;
    for (plat::SOCKET s : handles)
        set.fd_array[set.fd_count++] = s;
}

} // namespace

CONTRACT(Sockets, CallsBeforeStartUpAreRefused) {
    plat::WSASetLastError(0);
    CHECK_EQ(tcpsocket(), plat::invalidsocket);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsanotinitialised);
    plat::WSASetLastError(0);
}

CONTRACT(Sockets, StartUpGrantsVersionOneOneUntilCleanUp) {
    plat::WSAData data{};
    REQUIRE(plat::WSAStartup(0x0101, &data) == 0);
    CHECK_EQ(data.wVersion, 0x0101);
    plat::SOCKET s = tcpsocket();
    CHECK_NE(s, plat::invalidsocket);
    plat::closesocket(s);
    CHECK_EQ(plat::WSACleanup(), 0);
    // Released as often as started: calls are refused again.
    CHECK_EQ(tcpsocket(), plat::invalidsocket);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsanotinitialised);
    plat::WSASetLastError(0);
}

CONTRACT(Sockets, ListenOnASocketNeverBoundFails) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    plat::SOCKET s = tcpsocket();
    REQUIRE(s != plat::invalidsocket);
    CHECK_EQ(plat::listen(s, 1), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeinval);
    std::int32_t one = 1;
    CHECK_EQ(plat::setsockopt(s, plat::solsocket, plat::soreuseaddr,
                              reinterpret_cast<const char*>(&one), sizeof one),
             0);
    plat::SocketAddress sa = loopback(0);
    CHECK_EQ(plat::bind(s, &sa, sizeof sa), 0);
    CHECK_NE(boundport(s), 0);
    CHECK_EQ(plat::listen(s, 1), 0);
    plat::closesocket(s);
}

// Standard input: an empty pipe, whose end a read reports without failing.
CONTRACT_STDIN(Sockets, RefusedConnectLeavesItsErrorUntilCleared, contract::pipein("")) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    // A bound socket that does not listen refuses connections.
    plat::SOCKET holder = tcpsocket();
    plat::SocketAddress sa = loopback(0);
    REQUIRE(plat::bind(holder, &sa, sizeof sa) == 0);
    sa = loopback(boundport(holder));
    plat::SOCKET s = tcpsocket();
    CHECK_EQ(plat::connect(s, &sa, sizeof sa), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeconnrefused);
    CHECK_EQ(plat::GetLastError(),
             static_cast<std::uint32_t>(contract::syserror(plat::wsaeconnrefused, ECONNREFUSED)));

    // Calls that succeed, of either header, leave both errors alone.
    char buf[8];
    CHECK_EQ(plat::_read(0, buf, sizeof buf), 0);
    plat::SOCKET other = udpsocket();
    CHECK_NE(other, plat::invalidsocket);
    CHECK_NE(boundport(holder), 0);
    plat::closesocket(other);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeconnrefused);
    CHECK_EQ(plat::GetLastError(),
             static_cast<std::uint32_t>(contract::syserror(plat::wsaeconnrefused, ECONNREFUSED)));

    plat::WSASetLastError(0);
    CHECK_EQ(plat::WSAGetLastError(), 0);
    CHECK_EQ(plat::GetLastError(), 0u);
    plat::closesocket(s);
    plat::closesocket(holder);
}

CONTRACT(Sockets, SelectReportsOnlyReadySocketsAndTimesOut) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    plat::SOCKET l = listener();
    REQUIRE(l != plat::invalidsocket);
    const plat::TimeValue ms{0, 1000};
    const plat::TimeValue second{1, 0};
    plat::SocketSet set{};

    // Nothing to accept yet: the poll times out and empties the set.
    fill(set, {l});
    CHECK_EQ(plat::select(16, &set, nullptr, nullptr, &ms), 0);
    CHECK_EQ(set.fd_count, 0u);

    plat::SocketAddress sa = loopback(boundport(l));
    plat::SOCKET c = tcpsocket();
    REQUIRE(plat::connect(c, &sa, sizeof sa) == 0);
    fill(set, {c, l});
    CHECK_EQ(plat::select(16, &set, nullptr, nullptr, &second), 1);
    CHECK(plat::WSAFDIsSet(l, &set) != 0);
    CHECK(plat::WSAFDIsSet(c, &set) == 0);
    plat::SocketAddress peer{};
    int len = sizeof peer;
    plat::SOCKET a = plat::accept(l, &peer, &len);
    REQUIRE(a != plat::invalidsocket);
    CHECK_GT(a, 2);
    CHECK_EQ(len, 16);
    CHECK_EQ(peer.sin_addr, plat::inet_addr("127.0.0.1"));

    // Connected, nothing sent: neither end is ready.
    fill(set, {c, a});
    CHECK_EQ(plat::select(16, &set, nullptr, nullptr, &ms), 0);
    CHECK_EQ(set.fd_count, 0u);

    // Data on one end: only that one is left in the set.
    CHECK_EQ(plat::send(a, "hi", 2, 0), 2);
    fill(set, {c, a});
    CHECK_EQ(plat::select(16, &set, nullptr, nullptr, &second), 1);
    CHECK(plat::WSAFDIsSet(c, &set) != 0);
    CHECK(plat::WSAFDIsSet(a, &set) == 0);
    char buf[8];
    CHECK_EQ(plat::recv(c, buf, sizeof buf, 0), 2);

    // A peer that closed polls readable, and the receive then gives 0.
    plat::closesocket(a);
    fill(set, {c});
    CHECK_EQ(plat::select(16, &set, nullptr, nullptr, &second), 1);
    CHECK_EQ(plat::recv(c, buf, sizeof buf, 0), 0);
    plat::closesocket(c);
    plat::closesocket(l);
}

CONTRACT(Sockets, SelectOnAnEmptySetOrAClosedHandleFails) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    const plat::TimeValue ms{0, 1000};
    plat::SocketSet set{};
    CHECK_EQ(plat::select(16, &set, nullptr, nullptr, &ms), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeinval);
    plat::SOCKET s = tcpsocket();
    plat::closesocket(s);
    fill(set, {s});
    CHECK_EQ(plat::select(16, &set, nullptr, nullptr, &ms), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaenotsock);
}

CONTRACT(Sockets, ClosingTwiceOrClosingAStandardDescriptorIsNotASocket) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    for (plat::SOCKET s : {0, 1, 2}) {
        plat::WSASetLastError(0);
        CHECK_EQ(plat::closesocket(s), plat::socketerror);
        CHECK_EQ(plat::WSAGetLastError(), plat::wsaenotsock);
    }
    plat::SOCKET s = tcpsocket();
    CHECK_EQ(plat::closesocket(s), 0);
    CHECK_EQ(plat::closesocket(s), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaenotsock);
}

CONTRACT(Sockets, ADuplicateHandleCarriesTheSameConnection) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    plat::SOCKET l = listener();
    REQUIRE(l != plat::invalidsocket);
    plat::SocketAddress sa = loopback(boundport(l));
    plat::SOCKET c = tcpsocket();
    REQUIRE(plat::connect(c, &sa, sizeof sa) == 0);
    plat::SOCKET a = plat::accept(l, nullptr, nullptr);
    REQUIRE(a != plat::invalidsocket);
    plat::SOCKET d = plat::dupsocket(a);
    CHECK_GT(d, 2); // never one of the standard descriptors
    CHECK_NE(d, a);
    CHECK_EQ(plat::send(c, "ping", 4, 0), 4);
    char buf[16];
    CHECK_EQ(plat::recv(d, buf, sizeof buf, 0), 4);
    CHECK_EQ(std::string(buf, 4), "ping");
    // The connection outlives the duplicate.
    plat::closesocket(d);
    CHECK_EQ(plat::send(c, "pong", 4, 0), 4);
    CHECK_EQ(plat::recv(a, buf, sizeof buf, 0), 4);
    plat::closesocket(a);
    plat::closesocket(c);
    plat::closesocket(l);
}

CONTRACT(Sockets, ShuttingDownAListenerIsRefusedAsNotConnected) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    plat::SOCKET l = listener();
    REQUIRE(l != plat::invalidsocket);
    CHECK_EQ(plat::shutdown(l, plat::sdboth), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), 10057); // NOTCONN
    plat::closesocket(l);
}

CONTRACT(Sockets, APeekLeavesTheDatagramQueuedAndNamesItsSender) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    plat::SOCKET u = udpsocket();
    plat::SocketAddress ua = loopback(0);
    REQUIRE(plat::bind(u, &ua, sizeof ua) == 0);
    ua = loopback(boundport(u));
    plat::SOCKET s = udpsocket();
    REQUIRE(plat::connect(s, &ua, sizeof ua) == 0);
    CHECK_EQ(plat::send(s, "dgram", 5, 0), 5);
    char buf[16];
    plat::SocketAddress from{};
    int len = sizeof from;
    CHECK_EQ(plat::recvfrom(u, buf, sizeof buf, plat::msgpeek, &from, &len), 5);
    CHECK_EQ(plat::ntohs(from.sin_port), boundport(s));
    CHECK_EQ(from.sin_addr, plat::inet_addr("127.0.0.1"));
    CHECK_EQ(plat::recv(u, buf, sizeof buf, 0), 5);
    CHECK_EQ(std::string(buf, 5), "dgram");
    plat::closesocket(s);
    plat::closesocket(u);
}

CONTRACT(Lookups, NamesServicesAndAddresses) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    plat::HostEnt* h = plat::gethostbyname("localhost");
    REQUIRE(h != nullptr);
    CHECK_EQ(h->h_length, 4);
    REQUIRE(h->h_addr_list[0] != nullptr);
    CHECK_EQ(std::memcmp(h->h_addr_list[0], "\x7f\0\0\x01", 4), 0);
    std::uint32_t lo = plat::inet_addr("127.0.0.1");
    h = plat::gethostbyaddr(reinterpret_cast<const char*>(&lo), 4, plat::afinet);
    CHECK(h != nullptr && h->h_name != nullptr && h->h_name[0] != 0);

    CHECK_EQ(plat::inet_addr("bogus"), plat::inaddrnone);
    CHECK_EQ(std::string(plat::inet_ntoa(plat::inet_addr("10.1.2.3"))), "10.1.2.3");
    CHECK_EQ(plat::ntohs(plat::htons(0x1234)), 0x1234);
    CHECK_EQ(plat::htons(1), 0x0100);

    plat::ServEnt* e = plat::getservbyname("telnet", "tcp");
    REQUIRE(e != nullptr);
    CHECK_EQ(plat::ntohs(static_cast<std::uint16_t>(e->s_port)), 23);
    e = plat::getservbyport(plat::htons(25), "tcp");
    REQUIRE(e != nullptr);
    CHECK_EQ(std::string(e->s_name), "smtp");
    CHECK(plat::getservbyname("nosuchservice", "tcp") == nullptr);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsanodata);
}

// Standard input: a pipe holding a byte, closed by the program; a socket
// opened then holds a datagram, and none of the console calls reach it.
CONTRACT_STDIN(Descriptors, ASocketIsNeverReachedThroughAClosedStandardInput,
               contract::pipein("x")) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    REQUIRE(plat::_close(0) == 0);
    char c;
    CHECK_EQ(plat::_read(0, &c, 1), -1);
    plat::SOCKET s = udpsocket();
    CHECK_GT(s, 2);
    plat::SocketAddress sa = loopback(0);
    REQUIRE(plat::bind(s, &sa, sizeof sa) == 0);
    sa = loopback(boundport(s));
    REQUIRE(plat::connect(s, &sa, sizeof sa) == 0);
    CHECK_EQ(plat::send(s, "y", 1, 0), 1); // the socket now holds a datagram
    CHECK_EQ(plat::_read(0, &c, 1), -1);
    CHECK_EQ(plat::_isatty(0), 0);
    CHECK_EQ(plat::_kbhit(), 0);
    char line[16];
    CHECK(plat::gets(line, sizeof line) == nullptr);
    plat::closesocket(s);
}
