// Contracts of the socket library (platform/socket.h), on both backends: the
// start-up and its refusals, the error codes and how long they stay, listen
// on an unbound socket, select (with a non-blocking connect's outcome),
// options and ioctlsocket, closing, duplicates, datagrams (a connected
// socket's peer, MSGSIZE), lookups, the receive that never waits, the send
// from a file, the pump's wait on sockets and standard input, and sockets
// kept apart from a closed standard input.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "contract.h"
#include "platform/console.h"
#include "platform/socket.h"

using contract::boundport;
using contract::fill;
using contract::listener;
using contract::loopback;
using contract::tcpsocket;
using contract::udpsocket;

namespace {

/// Seconds since start.
double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// waitready on the one socket s, with standard input asked for when
/// *input is non-zero, at most 20 seconds; the count, and *elapsed seconds.
int waitone(plat::SOCKET s, int* input, double* elapsed) {
    plat::SocketSet set{};
    fill(set, {s});
    const plat::TimeValue limit{20, 0};
    auto start = std::chrono::steady_clock::now();
    int rc = plat::waitready(&set, nullptr, &limit, input);
    *elapsed = since(start);
    if (rc >= 0 && static_cast<std::uint32_t>(rc) != set.fd_count)
        return -2; // the count must be the set's
    return rc;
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

CONTRACT_WITH(Sockets, ListenOnASocketNeverBoundFails, contract::Started, lib) {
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
CONTRACT_STDIN_WITH(Sockets, RefusedConnectLeavesItsErrorUntilCleared, contract::pipein(""),
                    contract::Started, lib) {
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

CONTRACT_WITH(Sockets, SelectReportsOnlyReadySocketsAndTimesOut, contract::Started, lib) {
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

CONTRACT_WITH(Sockets, SelectOnAnEmptySetOrAClosedHandleFails, contract::Started, lib) {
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

CONTRACT_WITH(Sockets, ClosingTwiceOrClosingAStandardDescriptorIsNotASocket, contract::Started,
              lib) {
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

CONTRACT_WITH(Sockets, ADuplicateHandleCarriesTheSameConnection, contract::TcpPair, tcp) {
    const plat::SOCKET c = tcp.client, a = tcp.server;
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
}

CONTRACT_WITH(Sockets, ShuttingDownAListenerIsRefusedAsNotConnected, contract::Started, lib) {
    plat::SOCKET l = listener();
    REQUIRE(l != plat::invalidsocket);
    CHECK_EQ(plat::shutdown(l, plat::sdboth), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), 10057); // NOTCONN
    plat::closesocket(l);
}

// Shutting down the sending side ends the data the peer reads, and only
// that: the peer's data still arrives, and a later send fails as shut down.
CONTRACT_WITH(Sockets, ShuttingDownTheSendingSideEndsOnlyThePeersData, contract::TcpPair, tcp) {
    const plat::SOCKET c = tcp.client, a = tcp.server;
    CHECK_EQ(plat::send(c, "last", 4, 0), 4);
    CHECK_EQ(plat::shutdown(c, plat::sdsend), 0);
    char buf[16];
    CHECK_EQ(plat::recv(a, buf, sizeof buf, 0), 4);
    CHECK_EQ(plat::recv(a, buf, sizeof buf, 0), 0); // the end, after the data
    CHECK_EQ(plat::send(a, "back", 4, 0), 4);
    CHECK_EQ(plat::recv(c, buf, sizeof buf, 0), 4);
    CHECK_EQ(std::string(buf, 4), "back");
    plat::WSASetLastError(0);
    CHECK_EQ(plat::send(c, "more", 4, 0), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeshutdown);
    CHECK_EQ(plat::shutdown(c, 7), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeinval);
    // The peer ends too: each side then reads the end.
    CHECK_EQ(plat::shutdown(a, plat::sdsend), 0);
    CHECK_EQ(plat::recv(c, buf, sizeof buf, 0), 0);
}

// What a scan does with each refused port: shut down and close a socket
// whose connect was refused, then shut down and close -1. Each fails as the
// library fails it, and the socket error left is the last one's.
CONTRACT_WITH(Sockets, ARefusedSocketAndMinusOneRefuseShutdownAndClose, contract::Started, lib) {
    plat::SOCKET l = listener();
    REQUIRE(l != plat::invalidsocket);
    const std::uint16_t port = boundport(l);
    plat::closesocket(l); // nothing listens there now
    plat::SOCKET s = tcpsocket();
    REQUIRE(s != plat::invalidsocket);
    plat::SocketAddress sa = loopback(port);
    CHECK_EQ(plat::connect(s, &sa, sizeof sa), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeconnrefused);
    CHECK_EQ(plat::shutdown(s, plat::sdboth), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), 10057); // NOTCONN
    CHECK_EQ(plat::closesocket(s), 0);
    plat::WSASetLastError(0);
    CHECK_EQ(plat::shutdown(plat::invalidsocket, plat::sdboth), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaenotsock);
    plat::WSASetLastError(0);
    CHECK_EQ(plat::closesocket(plat::invalidsocket), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaenotsock);
    // A socket closed is no socket to shut down either.
    plat::WSASetLastError(0);
    CHECK_EQ(plat::shutdown(s, plat::sdboth), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaenotsock);
}

// Address reuse given before the bind holds for the bind: two sockets that
// both allow it bind the same port while neither listens.
CONTRACT_WITH(Sockets, AddressReuseGivenBeforeTheBindHoldsForIt, contract::Started, lib) {
    std::int32_t one = 1;
    plat::SOCKET a = tcpsocket();
    plat::SOCKET b = tcpsocket();
    REQUIRE(a != plat::invalidsocket && b != plat::invalidsocket);
    for (plat::SOCKET s : {a, b})
        CHECK_EQ(plat::setsockopt(s, plat::solsocket, plat::soreuseaddr,
                                  reinterpret_cast<const char*>(&one), sizeof one),
                 0);
    plat::SocketAddress sa = loopback(0);
    REQUIRE(plat::bind(a, &sa, sizeof sa) == 0);
    sa = loopback(boundport(a));
    CHECK_EQ(plat::bind(b, &sa, sizeof sa), 0);
    CHECK_EQ(boundport(b), boundport(a));
    plat::closesocket(a);
    plat::closesocket(b);
}

CONTRACT_WITH(Sockets, APeekLeavesTheDatagramQueuedAndNamesItsSender, contract::UdpPair, udp) {
    const plat::SOCKET u = udp.receiver, s = udp.sender;
    CHECK_EQ(plat::send(s, "dgram", 5, 0), 5);
    char buf[16];
    plat::SocketAddress from{};
    int len = sizeof from;
    CHECK_EQ(plat::recvfrom(u, buf, sizeof buf, plat::msgpeek, &from, &len), 5);
    CHECK_EQ(plat::ntohs(from.sin_port), boundport(s));
    CHECK_EQ(from.sin_addr, plat::inet_addr("127.0.0.1"));
    CHECK_EQ(plat::recv(u, buf, sizeof buf, 0), 5);
    CHECK_EQ(std::string(buf, 5), "dgram");
}

// A datagram to a port nobody listens on draws a refusal: the wait shows the
// socket ready, and the receive fails with it at once, as a reset.
CONTRACT_WITH(Sockets, RefusedDatagramFailsTheNextReceiveAsAReset, contract::Started, lib) {
    plat::SOCKET gone = udpsocket();
    plat::SocketAddress ga = loopback(0);
    REQUIRE(plat::bind(gone, &ga, sizeof ga) == 0);
    ga = loopback(boundport(gone));
    plat::closesocket(gone);
    plat::SOCKET s = udpsocket();
    REQUIRE(plat::connect(s, &ga, sizeof ga) == 0);
    CHECK_EQ(plat::send(s, "dgram", 5, 0), 5);
    int input = 0;
    double elapsed = 0;
    CHECK_EQ(waitone(s, &input, &elapsed), 1);
    char buf[16];
    CHECK_EQ(plat::recv(s, buf, sizeof buf, 0), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), 10054);
    plat::closesocket(s);
}

CONTRACT_WITH(Lookups, NamesServicesAndAddresses, contract::Started, lib) {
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
CONTRACT_STDIN_WITH(Descriptors, ASocketIsNeverReachedThroughAClosedStandardInput,
                    contract::pipein("x"), contract::Started, lib) {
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

    // waitready never waits on it: input is ready at once, beside the
    // socket and without it, and never counted.
    REQUIRE(contract::arrives(s));
    double elapsed = 0;
    int input = 1;
    CHECK_EQ(waitone(s, &input, &elapsed), 1);
    CHECK_EQ(input, 1);
    CHECK_EQ(plat::recv(s, &c, 1, 0), 1);
    input = 1;
    CHECK_EQ(waitone(s, &input, &elapsed), 0);
    CHECK_EQ(input, 1);
    CHECK_LT(elapsed, 10.0);
    plat::closesocket(s);
}

CONTRACT_WITH(Sockets, ANewSocketTakesAddressReuseAndHasNoPendingError, contract::Started, lib) {
    // The option's value, or -1 when the call fails or gives no 4 bytes.
    auto option = [](plat::SOCKET s, int name) {
        std::int32_t value = -1;
        int len = sizeof value;
        int rc = plat::getsockopt(s, plat::solsocket, name, reinterpret_cast<char*>(&value), &len);
        return rc == 0 && len == 4 ? value : -1;
    };
    for (plat::SOCKET s : {tcpsocket(), udpsocket()}) {
        REQUIRE(s != plat::invalidsocket);
        CHECK_EQ(option(s, plat::soerror), 0);
        std::int32_t one = 1;
        CHECK_EQ(plat::setsockopt(s, plat::solsocket, plat::soreuseaddr,
                                  reinterpret_cast<const char*>(&one), sizeof one),
                 0);
        CHECK_EQ(option(s, plat::soerror), 0);
        plat::closesocket(s);
    }
}

// Runs in a process of its own: a receive that waited would hang only that.
CONTRACT_STDIN_WITH(Sockets, IoctlSwitchesBlocking, contract::nullin(), contract::TcpPair, tcp) {
    const plat::SOCKET c = tcp.client, a = tcp.server;
    CHECK_EQ(plat::send(a, "hello", 5, 0), 5);
    REQUIRE(contract::arrives(c));

    // Non-blocking: the data comes at once, then a receive fails at once.
    std::uint32_t on = 1;
    CHECK_EQ(plat::ioctlsocket(c, plat::fionbio, &on), 0);
    char buf[16];
    CHECK_EQ(plat::recv(c, buf, sizeof buf, 0), 5);
    CHECK_EQ(plat::recv(c, buf, sizeof buf, 0), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaewouldblock);

    // Switched back, a socket blocks again: its connect completes.
    plat::SOCKET l = listener();
    REQUIRE(l != plat::invalidsocket);
    plat::SOCKET t = tcpsocket();
    std::uint32_t off = 0;
    CHECK_EQ(plat::ioctlsocket(t, plat::fionbio, &on), 0);
    CHECK_EQ(plat::ioctlsocket(t, plat::fionbio, &off), 0);
    plat::SocketAddress sa = loopback(boundport(l));
    CHECK_EQ(plat::connect(t, &sa, sizeof sa), 0);
    for (plat::SOCKET h : {t, l})
        plat::closesocket(h);
}

// Sending and receiving without waiting: a socket that takes or gives
// nothing now answers wouldwait and leaves the last error as it was; a real
// failure still sets it.
CONTRACT_STDIN_WITH(Sockets, WouldWaitIsAnAnswerThatLeavesTheLastError, contract::nullin(),
                    contract::TcpPair, tcp) {
    const plat::SOCKET c = tcp.client;
    std::uint32_t on = 1;
    REQUIRE(plat::ioctlsocket(c, plat::fionbio, &on) == 0);
    plat::WSASetLastError(plat::wsaeconnrefused);
    char buf[16];
    CHECK_EQ(plat::recvnowait(c, buf, sizeof buf), plat::wouldwait);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeconnrefused);
    const std::string block(65536, 'x');
    int n = 0;
    for (int i = 0; i < 20000 && (n = plat::sendnowait(c, block.data(), 65536)) > 0; ++i) {
    }
    CHECK_EQ(n, plat::wouldwait);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeconnrefused);

    plat::SOCKET gone = tcpsocket();
    REQUIRE(gone != plat::invalidsocket);
    plat::closesocket(gone);
    for (int sent = 0; sent < 2; ++sent) {
        plat::WSASetLastError(0);
        n = sent == 0 ? plat::sendnowait(gone, "x", 1) : plat::recvnowait(gone, buf, sizeof buf);
        CHECK_EQ(n, plat::socketerror);
        CHECK_EQ(plat::WSAGetLastError(), plat::wsaenotsock);
    }
}

// A non-blocking connect goes on after WOULDBLOCK, and select tells how it
// ended: in the write set when it succeeded, in the except set when it
// failed, with getsockopt soerror then giving the reason. A connect
// that meets its own socket (the system would let it open to itself) is
// refused as a port nobody listens on is.
CONTRACT_WITH(Sockets, ANonBlockingConnectEndsInTheWriteOrTheExceptSet, contract::Started, lib) {
    plat::SOCKET l = listener();
    REQUIRE(l != plat::invalidsocket);
    plat::SOCKET holder = tcpsocket(); // bound, not listening: refuses
    plat::SocketAddress ha = loopback(0);
    REQUIRE(plat::bind(holder, &ha, sizeof ha) == 0);
    const plat::SOCKET itself = plat::invalidsocket;
    struct Case {
        const char* what;
        plat::SOCKET target;
        int error;
    } cases[] = {
        {"a listener", l, 0},
        {"a port that does not listen", holder, plat::wsaeconnrefused},
        {"its own address and port", itself, plat::wsaeconnrefused},
    };
    for (const Case& k : cases) {
        plat::SOCKET s = tcpsocket();
        std::uint32_t on = 1;
        REQUIRE(plat::ioctlsocket(s, plat::fionbio, &on) == 0);
        plat::SocketAddress to{};
        if (k.target == itself) {
            to = loopback(0);
            REQUIRE(plat::bind(s, &to, sizeof to) == 0);
            to = loopback(boundport(s));
        } else {
            to = loopback(boundport(k.target));
        }
        plat::WSASetLastError(0);
        const int rc = plat::connect(s, &to, sizeof to);
        const int code = plat::WSAGetLastError();
        plat::SocketSet w{}, e{};
        fill(w, {s});
        fill(e, {s});
        const plat::TimeValue limit{10, 0};
        const int ready = plat::select(16, nullptr, &w, &e, &limit);
        std::int32_t err = -1;
        int len = sizeof err;
        plat::getsockopt(s, plat::solsocket, plat::soerror, reinterpret_cast<char*>(&err), &len);
        // All that was seen, in one line that names the case.
        auto seen = [&](int r, int c, int n, bool inw, bool ine, int soerr) {
            return std::string(k.what) + ": connect " + std::to_string(r) + " (" +
                   std::to_string(c) + "), select " + std::to_string(n) + ", write set " +
                   std::to_string(inw) + ", except set " + std::to_string(ine) + ", soerror " +
                   std::to_string(soerr);
        };
        CHECK_EQ(
            seen(rc, code, ready, plat::WSAFDIsSet(s, &w) != 0, plat::WSAFDIsSet(s, &e) != 0, err),
            seen(plat::socketerror, plat::wsaewouldblock, 1, k.error == 0, k.error != 0, k.error));
        if (k.target == itself) { // no peer: nothing goes on it
            CHECK_EQ(plat::send(s, "x", 1, 0), plat::socketerror);
        }
        plat::closesocket(s);
    }
    plat::closesocket(holder);
    plat::closesocket(l);
}

namespace {

/// How a wide wait decided each of the sockets socks: 'w' in the write set,
/// 'e' in the except set with its soerror code in codes, '.' when still
/// under way after waits of up to 10 seconds in all (each wait given only
/// the undecided ones, in their order, in both sets).
std::string widewaits(const std::vector<plat::SOCKET>& socks, std::vector<int>* codes) {
    std::string got(socks.size(), '.');
    codes->assign(socks.size(), 0);
    auto start = std::chrono::steady_clock::now();
    while (got.find('.') != std::string::npos && since(start) < 10) {
        static plat::WideSocketSet w, e;
        w.fd_count = e.fd_count = 0;
        for (std::size_t i = 0; i < socks.size(); ++i)
            if (got[i] == '.')
                w.fd_array[w.fd_count++] = e.fd_array[e.fd_count++] = socks[i];
        const plat::TimeValue limit{1, 0};
        if (plat::selectwide(&w, &e, &limit) < 0)
            break;
        for (std::size_t i = 0; i < socks.size(); ++i) {
            bool inw = false, ine = false;
            for (std::uint32_t k = 0; k < w.fd_count; ++k)
                inw = inw || w.fd_array[k] == socks[i];
            for (std::uint32_t k = 0; k < e.fd_count; ++k)
                ine = ine || e.fd_array[k] == socks[i];
            if (ine) {
                int len = sizeof(int);
                plat::getsockopt(socks[i], plat::solsocket, plat::soerror,
                                 reinterpret_cast<char*>(&(*codes)[i]), &len);
            }
            got[i] = ine ? 'e' : inw ? 'w' : got[i];
        }
    }
    return got;
}

} // namespace

// Far more non-blocking connects than a set of 64 holds end in one wide
// wait after another: a connect that succeeded in the write set, one that
// was refused (or met its own socket) in the except set with the reason as
// its soerror; a set over its room or two empty sets are refused, and a wait
// with nothing to report ends at its time-out with both sets emptied.
CONTRACT_WITH(Sockets, ManyNonBlockingConnectsEndInWideWaits, contract::Started, lib) {
    CHECK_GE(plat::socketroom(), 200);
    plat::SOCKET l = tcpsocket();
    plat::SocketAddress la = loopback(0);
    REQUIRE(plat::bind(l, &la, sizeof la) == 0 && plat::listen(l, 200) == 0);
    plat::SOCKET holder = tcpsocket(); // bound, not listening: refuses
    plat::SocketAddress ha = loopback(0);
    REQUIRE(plat::bind(holder, &ha, sizeof ha) == 0);
    constexpr int count = 150;
    std::vector<plat::SOCKET> socks;
    std::string want;
    for (int i = 0; i < count; ++i) {
        plat::SOCKET s = tcpsocket();
        REQUIRE(s != plat::invalidsocket);
        std::uint32_t on = 1;
        REQUIRE(plat::ioctlsocket(s, plat::fionbio, &on) == 0);
        plat::SocketAddress to = loopback(boundport(i % 3 == 0 ? l : holder));
        if (i == count - 1) { // its own address and port
            to = loopback(0);
            REQUIRE(plat::bind(s, &to, sizeof to) == 0);
            to = loopback(boundport(s));
        }
        const int rc = plat::connect(s, &to, sizeof to);
        CHECK(rc == 0 || plat::WSAGetLastError() == plat::wsaewouldblock);
        socks.push_back(s);
        want += i % 3 == 0 && i != count - 1 ? 'w' : 'e';
    }
    std::vector<int> codes;
    CHECK_EQ(widewaits(socks, &codes), want);
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == 'e') {
            CHECK_EQ(codes[i], plat::wsaeconnrefused);
        }
    }

    static plat::WideSocketSet w, e;
    w.fd_count = e.fd_count = 0;
    const plat::TimeValue brief{0, 200000};
    CHECK_EQ(plat::selectwide(&w, &e, &brief), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeinval);
    w.fd_count = plat::widesetsize + 1;
    CHECK_EQ(plat::selectwide(&w, nullptr, &brief), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeinval);
    e.fd_count = 1;
    e.fd_array[0] = socks[0]; // connected, no urgent data
    auto start = std::chrono::steady_clock::now();
    CHECK_EQ(plat::selectwide(nullptr, &e, &brief), 0);
    CHECK_GE(since(start), 0.15);
    CHECK_EQ(e.fd_count, 0u);
    for (plat::SOCKET s : socks)
        plat::closesocket(s);
    plat::closesocket(holder);
    plat::closesocket(l);
}

CONTRACT_WITH(Sockets, ABlockingConnectThatMeetsItselfIsRefused, contract::Started, lib) {
    plat::SOCKET s = tcpsocket();
    plat::SocketAddress sa = loopback(0);
    REQUIRE(plat::bind(s, &sa, sizeof sa) == 0);
    sa = loopback(boundport(s));
    CHECK_EQ(plat::connect(s, &sa, sizeof sa), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeconnrefused);
    // Left as a refused connect leaves it: no error pending, and no
    // connection for a send to go on.
    std::int32_t err = -1;
    int len = sizeof err;
    CHECK_EQ(
        plat::getsockopt(s, plat::solsocket, plat::soerror, reinterpret_cast<char*>(&err), &len),
        0);
    CHECK_EQ(err, 0);
    CHECK_EQ(plat::send(s, "x", 1, 0), plat::socketerror);
    plat::closesocket(s);
}

// Runs in a process of its own: a receive that waited would hang only that.
// recvwaiting takes what is waiting without a wait and never touches the
// last error. A backend without such a receive gives -1 and the data stays
// for recv; either way nothing is lost.
CONTRACT_STDIN_WITH(Sockets, ReceivingWhatIsWaitingNeverWaitsNorLosesData, contract::nullin(),
                    contract::TcpPair, tcp) {
    const plat::SOCKET c = tcp.client, a = tcp.server;
    plat::WSASetLastError(plat::wsaeconnrefused); // a leftover that must stay
    char buf[16];
    CHECK_EQ(plat::recvwaiting(c, buf, sizeof buf), -1);
    CHECK_EQ(plat::send(a, "data", 4, 0), 4);
    REQUIRE(contract::arrives(c));
    int n = plat::recvwaiting(c, buf, sizeof buf);
    CHECK(n == -1 || n == 4);
    if (n == -1)
        n = plat::recv(c, buf, sizeof buf, 0);
    CHECK_EQ(std::string(buf, n > 0 ? n : 0), "data");
    CHECK_EQ(plat::recvwaiting(c, buf, sizeof buf), -1);
    contract::closenow(&tcp.client);
    CHECK_EQ(plat::recvwaiting(c, buf, sizeof buf), -1); // no longer a socket
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeconnrefused);
}

// Standard input: a pipe, which is no disk file, so sendfromfile moves none
// of it (nor ever onto a datagram socket); the bytes stay for _read.
CONTRACT_STDIN_WITH(Sockets, SendingFromAPipeIsLeftToReadAndSend, contract::pipein("abc"),
                    contract::TcpPair, tcp) {
    const plat::SOCKET c = tcp.client, a = tcp.server;
    plat::SOCKET u = udpsocket();
    plat::SocketAddress sa = loopback(boundport(a));
    REQUIRE(plat::connect(u, &sa, sizeof sa) == 0);
    for (plat::SOCKET s : {c, u})
        for (int count : {0, 3})
            CHECK_EQ(plat::sendfromfile(s, count), plat::nofilesend);
    char buf[8];
    int got = 0;
    for (int n = 1; got < 3 && n > 0; got += n)
        n = plat::_read(0, buf + got, sizeof buf - got);
    CHECK_EQ(std::string(buf, got > 0 ? got : 0), "abc");
    plat::SocketSet set{};
    fill(set, {a});
    const plat::TimeValue ms{0, 1000};
    CHECK_EQ(plat::select(16, &set, nullptr, nullptr, &ms), 0); // nothing was sent
    plat::closesocket(u);
}

// A connected datagram socket hears only its peer: what another sender had
// queued before the connect is dropped unseen, and nothing from it wakes a
// wait afterwards.
CONTRACT_WITH(Datagrams, AConnectedSocketHearsOnlyItsPeer, contract::UdpPair, udp) {
    const plat::SOCKET u = udp.receiver, peer = udp.sender;
    plat::SocketAddress ua = loopback(boundport(u));
    plat::SOCKET other = udpsocket();
    REQUIRE(plat::connect(other, &ua, sizeof ua) == 0);
    CHECK_EQ(plat::send(other, "early", 5, 0), 5);
    REQUIRE(contract::arrives(u));

    plat::SocketAddress pa = loopback(boundport(peer));
    REQUIRE(plat::connect(u, &pa, sizeof pa) == 0);
    // The system may answer this one with a port-unreachable, so its result
    // is not looked at.
    plat::send(other, "late", 4, 0);
    CHECK_EQ(plat::send(peer, "peer", 4, 0), 4);
    char buf[16];
    CHECK_EQ(plat::recv(u, buf, sizeof buf, 0), 4);
    CHECK_EQ(std::string(buf, 4), "peer");

    const plat::TimeValue wait{0, 200000};
    plat::SocketSet set{};
    fill(set, {u});
    CHECK_EQ(plat::select(16, &set, nullptr, nullptr, &wait), 0);
    fill(set, {u});
    int input = 0;
    CHECK_EQ(plat::waitready(&set, nullptr, &wait, &input), 0);

    CHECK_EQ(plat::send(peer, "again", 5, 0), 5);
    plat::SocketAddress from{};
    int len = sizeof from;
    CHECK_EQ(plat::recvfrom(u, buf, sizeof buf, 0, &from, &len), 5);
    CHECK_EQ(plat::ntohs(from.sin_port), boundport(peer));
    plat::closesocket(other);
}

// A datagram longer than the buffer fails the receive with MSGSIZE: a peek
// leaves it queued, a receive takes it away, and the next one comes whole.
CONTRACT_WITH(Datagrams, OneLongerThanTheBufferFailsWithMsgSize, contract::UdpPair, udp) {
    const plat::SOCKET u = udp.receiver, s = udp.sender;
    const std::string big(100, 'L');
    CHECK_EQ(plat::send(s, big.data(), 100, 0), 100);
    CHECK_EQ(plat::send(s, "ok", 2, 0), 2);
    REQUIRE(contract::arrives(u));
    constexpr int msgsize = 10040;
    char small[10];
    CHECK_EQ(plat::recvfrom(u, small, sizeof small, plat::msgpeek, nullptr, nullptr),
             plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), msgsize);
    plat::WSASetLastError(0);
    CHECK_EQ(plat::recv(u, small, sizeof small, 0), plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), msgsize);
    CHECK_EQ(plat::recv(u, small, sizeof small, 0), 2);
    CHECK_EQ(std::string(small, 2), "ok");
}

// Standard input: the null device, at its end at once. waitready reports
// input ready without waiting and never counts it; asked without it, it
// waits for the sockets alone.
CONTRACT_STDIN_WITH(Waiting, InputAtItsEndIsReadyAndNeverCounted, contract::nullin(),
                    contract::Started, lib) {
    plat::SOCKET l = listener();
    REQUIRE(l != plat::invalidsocket);
    double elapsed = 0;
    int input = 1;
    CHECK_EQ(waitone(l, &input, &elapsed), 0);
    CHECK_EQ(input, 1);
    CHECK_LT(elapsed, 10.0);

    plat::SocketSet set{};
    fill(set, {l});
    const plat::TimeValue ms{0, 1000};
    input = 0;
    CHECK_EQ(plat::waitready(&set, nullptr, &ms, &input), 0);
    CHECK_EQ(input, 0);

    // A socket ready as well: counted alone, whether input is asked or not.
    plat::SocketAddress sa = loopback(boundport(l));
    plat::SOCKET c = tcpsocket();
    REQUIRE(plat::connect(c, &sa, sizeof sa) == 0);
    REQUIRE(contract::arrives(l));
    for (int asked : {1, 0}) {
        input = asked;
        CHECK_EQ(waitone(l, &input, &elapsed), 1);
        CHECK_EQ(input, asked);
    }
    plat::closesocket(c);
    plat::closesocket(l);
}

// Standard input: a pipe, ready while it holds data and at its end.
CONTRACT_STDIN_WITH(Waiting, APipeHoldingDataOrAtItsEndIsReady, contract::pipein("data"),
                    contract::Started, lib) {
    char buf[8];
    REQUIRE(plat::_read(0, buf, 1) == 1); // waits until the pipe holds the data
    plat::SOCKET l = listener();
    REQUIRE(l != plat::invalidsocket);
    for (const char* rest : {"ata", ""}) {
        double elapsed = 0;
        int input = 1;
        CHECK_EQ(waitone(l, &input, &elapsed), 0);
        CHECK_EQ(input, 1);
        CHECK_LT(elapsed, 10.0);
        int n = plat::_read(0, buf, sizeof buf);
        CHECK_EQ(std::string(buf, n > 0 ? n : 0), rest);
    }
    plat::closesocket(l);
}

// The write set: a socket with room to send is ready in it. Made
// non-blocking, a socket whose peer takes nothing fills up: a send then
// fails with WOULDBLOCK and the socket is no longer ready to send. Asked
// alone, standard output ends the wait (where the system cannot tell, it
// always does).
CONTRACT_STDIN_WITH(Waiting, TheWriteSetShowsRoomToSendAndAFullSocketWaits, contract::nullin(),
                    contract::TcpPair, tcp) {
    const plat::SOCKET c = tcp.client;
    const plat::TimeValue limit{20, 0};
    plat::SocketSet w{};
    fill(w, {c});
    int io = 0;
    CHECK_EQ(plat::waitready(nullptr, &w, &limit, &io), 1);
    CHECK_EQ(w.fd_count, 1u);
    CHECK_EQ(io, 0);

    std::uint32_t on = 1;
    REQUIRE(plat::ioctlsocket(c, plat::fionbio, &on) == 0);
    const std::string block(65536, 'x');
    int n = 0;
    for (int i = 0; i < 20000 && (n = plat::send(c, block.data(), 65536, 0)) > 0; ++i) {
    }
    CHECK_EQ(n, plat::socketerror);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaewouldblock);
    plat::WSASetLastError(0);
    const plat::TimeValue brief{0, 200000};
    fill(w, {c});
    plat::SocketSet r{};
    fill(r, {c});
    io = 0;
    CHECK_EQ(plat::waitready(&r, &w, &brief, &io), 0);
    CHECK_EQ(w.fd_count, 0u);
    CHECK_EQ(r.fd_count, 0u);

    io = plat::waitoutput;
    double elapsed = 0;
    auto start = std::chrono::steady_clock::now();
    CHECK_EQ(plat::waitready(nullptr, nullptr, &limit, &io), 0);
    elapsed = since(start);
    CHECK_EQ(io, plat::waitoutput);
    CHECK_LT(elapsed, 10.0);
}
