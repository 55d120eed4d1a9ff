// Contracts of the socket library's IPv6 side (platform/socket.h), on both
// backends: IPv6 sockets over ::1 with their 28-byte addresses (and the
// faults of a room too short or an address of the other family), an IPv6
// port held beside the same IPv4 one, a connected datagram socket's peer,
// the address lookups (getaddrinfo, getnameinfo, freeaddrinfo) and the
// system's error number put back with SetLastError.
#include <cstring>
#include <string>

#include "contract.h"
#include "platform/console.h"
#include "platform/socket.h"

using contract::loopback;

namespace {

/// ::1 with a port in host order, in a room for either family.
plat::SockAddr loopback6(std::uint16_t port) {
    plat::SockAddr sa{};
    sa.in6.sin6_family = plat::afinet6;
    sa.in6.sin6_port = plat::htons(port);
    sa.in6.sin6_addr[15] = 1;
    return sa;
}

plat::SOCKET socket6(int type) {
    return plat::socket(plat::afinet6, type,
                        type == plat::sockstream ? plat::ipprototcp : plat::ipprotoudp);
}

/// The port an IPv6 socket is bound to, 0 when the query fails.
std::uint16_t boundport6(plat::SOCKET s) {
    plat::SockAddr sa{};
    int len = sizeof sa;
    if (plat::getsockname(s, &sa.in4, &len) != 0 || len != 28)
        return 0;
    return plat::ntohs(sa.in6.sin6_port);
}

bool isloopback6(const plat::SockAddr& sa) {
    static const std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return plat::familyof(sa) == plat::afinet6 && std::memcmp(sa.in6.sin6_addr, one, 16) == 0;
}

/// An IPv6 TCP listener on ::1 and a port the system picks, or
/// invalidsocket.
plat::SOCKET listener6() {
    plat::SOCKET l = socket6(plat::sockstream);
    plat::SockAddr sa = loopback6(0);
    if (l == plat::invalidsocket || plat::bind(l, &sa.in4, 28) != 0 || plat::listen(l, 1) != 0) {
        plat::closesocket(l);
        return plat::invalidsocket;
    }
    return l;
}

} // namespace

CONTRACT_WITH(Ipv6, StreamsOverLoopbackWithTheirAddresses, contract::Started, lib) {
    plat::SOCKET l = listener6();
    if (l == plat::invalidsocket)
        SKIP_CONTRACT("no IPv6 loopback here");
    const std::uint16_t port = boundport6(l);
    REQUIRE(port != 0);
    plat::SOCKET c = socket6(plat::sockstream);
    plat::SockAddr to = loopback6(port);
    REQUIRE(plat::connect(c, &to.in4, 28) == 0);

    plat::SockAddr peer{};
    int len = sizeof peer;
    plat::SOCKET a = plat::accept(l, &peer.in4, &len);
    REQUIRE(a != plat::invalidsocket);
    CHECK_EQ(len, 28);
    CHECK(isloopback6(peer));
    CHECK_EQ(plat::ntohs(peer.in6.sin6_port), boundport6(c));
    CHECK_EQ(plat::send(c, "six", 3, 0), 3);
    char buf[8];
    CHECK_EQ(plat::recv(a, buf, sizeof buf, 0), 3);
    plat::shutandclose(a);
    plat::shutandclose(c);
    plat::closesocket(l);
}

CONTRACT_WITH(Ipv6, AnAddressOfTheOtherFamilyIsRefused, contract::Started, lib) {
    plat::SOCKET s6 = socket6(plat::sockstream);
    if (s6 == plat::invalidsocket)
        SKIP_CONTRACT("no IPv6 here");
    plat::SOCKET s4 = contract::tcpsocket();
    plat::SocketAddress four = loopback(0);
    plat::SockAddr six = loopback6(0);
    CHECK_EQ(plat::bind(s4, &six.in4, 28), plat::socketerror);
    CHECK_NE(plat::WSAGetLastError(), 0);
    plat::WSASetLastError(0);
    CHECK_EQ(plat::bind(s6, &four, sizeof four), plat::socketerror);
    CHECK_NE(plat::WSAGetLastError(), 0);
    plat::closesocket(s4);
    plat::closesocket(s6);
}

// An IPv6 socket takes IPv6 peers only: the same port is free for IPv4
// beside it, and an IPv4 connect to that port finds no listener there.
CONTRACT_WITH(Ipv6, APortHeldForIpv6IsFreeForIpv4, contract::Started, lib) {
    plat::SOCKET l6 = socket6(plat::sockstream);
    if (l6 == plat::invalidsocket)
        SKIP_CONTRACT("no IPv6 here");
    plat::SockAddr any6{};
    any6.in6.sin6_family = plat::afinet6;
    REQUIRE(plat::bind(l6, &any6.in4, 28) == 0);
    REQUIRE(plat::listen(l6, 1) == 0);
    const std::uint16_t port = boundport6(l6);
    plat::SOCKET l4 = contract::tcpsocket();
    plat::SocketAddress any4{};
    any4.sin_family = plat::afinet;
    any4.sin_port = plat::htons(port);
    CHECK_EQ(plat::bind(l4, &any4, sizeof any4), 0);
    // Bound, not listening: nobody takes an IPv4 connect there.
    plat::SOCKET c4 = contract::tcpsocket();
    plat::SocketAddress to4 = loopback(port);
    CHECK_EQ(plat::connect(c4, &to4, sizeof to4), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeconnrefused);
    plat::closesocket(c4);
    plat::closesocket(l4);
    plat::closesocket(l6);
}

// A connected IPv6 datagram socket receives its peer's datagrams only, and
// a peek names the sender in 28 bytes.
CONTRACT_WITH(Ipv6, ConnectedDatagramsComeFromThePeerOnly, contract::Started, lib) {
    plat::SOCKET u = socket6(plat::sockdgram);
    if (u == plat::invalidsocket)
        SKIP_CONTRACT("no IPv6 here");
    plat::SOCKET peer = socket6(plat::sockdgram);
    plat::SOCKET other = socket6(plat::sockdgram);
    plat::SockAddr lo = loopback6(0);
    REQUIRE(plat::bind(u, &lo.in4, 28) == 0);
    REQUIRE(plat::bind(peer, &lo.in4, 28) == 0);
    REQUIRE(plat::bind(other, &lo.in4, 28) == 0);
    plat::SockAddr ua = loopback6(boundport6(u));
    plat::SockAddr pa = loopback6(boundport6(peer));
    REQUIRE(plat::connect(other, &ua.in4, 28) == 0);
    REQUIRE(plat::connect(peer, &ua.in4, 28) == 0);
    CHECK_EQ(plat::send(other, "other", 5, 0), 5);
    REQUIRE(plat::connect(u, &pa.in4, 28) == 0);
    CHECK_EQ(plat::send(peer, "peer", 4, 0), 4);
    char buf[16];
    plat::SockAddr from{};
    int len = sizeof from;
    CHECK_EQ(plat::recvfrom(u, buf, sizeof buf, plat::msgpeek, &from.in4, &len), 4);
    CHECK_EQ(len, 28);
    CHECK(isloopback6(from));
    CHECK_EQ(plat::ntohs(from.in6.sin6_port), boundport6(peer));
    CHECK_EQ(plat::recv(u, buf, sizeof buf, 0), 4);
    CHECK_EQ(std::string(buf, 4), "peer");
    plat::closesocket(other);
    plat::closesocket(peer);
    plat::closesocket(u);
}

CONTRACT_WITH(AddrLookups, NumericAddressesBothWays, contract::Started, lib) {
    if (!plat::addrlookups())
        SKIP_CONTRACT("the system has no getaddrinfo");
    plat::AddrInfo hints{};
    hints.ai_family = plat::afinet6;
    hints.ai_flags = plat::ainumerichost;
    plat::AddrInfo* found = nullptr;
    REQUIRE(plat::getaddrinfo("::1", nullptr, &hints, &found) == 0);
    REQUIRE(found != nullptr);
    CHECK_EQ(found->ai_family, plat::afinet6);
    CHECK_EQ(found->ai_addrlen, 28u);
    plat::SockAddr sa{};
    std::memcpy(&sa, found->ai_addr, 28);
    CHECK(isloopback6(sa));
    plat::freeaddrinfo(found);
    plat::freeaddrinfo(nullptr);

    char host[plat::nimaxhost];
    sa = loopback6(80);
    REQUIRE(plat::getnameinfo(&sa.in4, 28, host, sizeof host, nullptr, 0, plat::ninumerichost) ==
            0);
    CHECK_EQ(std::string(host), "::1");
    sa.in6.sin6_addr[0] = 0x20;
    sa.in6.sin6_addr[1] = 0x01;
    sa.in6.sin6_addr[2] = 0x0d;
    sa.in6.sin6_addr[3] = 0xb8;
    REQUIRE(plat::getnameinfo(&sa.in4, 28, host, sizeof host, nullptr, 0, plat::ninumerichost) ==
            0);
    CHECK_EQ(std::string(host), "2001:db8::1");
    plat::SocketAddress four = loopback(0);
    REQUIRE(plat::getnameinfo(&four, sizeof four, host, sizeof host, nullptr, 0,
                              plat::ninumerichost) == 0);
    CHECK_EQ(std::string(host), "127.0.0.1");
}

// Each failure is the lookup's result and the last error alike, and *res
// is null then: names and IPv4 texts are no numeric IPv6 address.
CONTRACT_WITH(AddrLookups, FailuresAreCodesAndTheLastError, contract::Started, lib) {
    if (!plat::addrlookups())
        SKIP_CONTRACT("the system has no getaddrinfo");
    plat::AddrInfo hints{};
    hints.ai_family = plat::afinet6;
    hints.ai_flags = plat::ainumerichost;
    for (const char* text : {"no.such.name", "127.0.0.1", "::1::2"}) {
        plat::WSASetLastError(0);
        plat::AddrInfo* found = &hints;
        const int rc = plat::getaddrinfo(text, nullptr, &hints, &found);
        CHECK_EQ(std::string(text) + (rc != 0 ? " fails" : " found"), std::string(text) + " fails");
        CHECK_EQ(plat::WSAGetLastError(), rc);
        CHECK(found == nullptr);
    }
    plat::WSASetLastError(0);
}

CONTRACT(SystemError, SetLastErrorIsWhatGetLastErrorGives) {
    plat::SetLastError(1234);
    CHECK_EQ(plat::GetLastError(), 1234u);
    plat::SetLastError(0);
    CHECK_EQ(plat::GetLastError(), 0u);
}
