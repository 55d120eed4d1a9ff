// Fixtures of the socket library's checks, for the platform layer's
// contract suite and for the unit tests that need real sockets: a started
// library, connected TCP and UDP loopback pairs, and the small helpers they
// are made of. They use only the socket library of platform/socket.h.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/socket.h"

namespace contract {

/// The socket library started (version 1.1) for as long as this lives, with
/// no error left; rc is what the start-up returned.
struct Started {
    plat::WSAData data{};
    int rc = plat::WSAStartup(0x0101, &data);
    Started() { plat::WSASetLastError(0); }
    ~Started() {
        if (rc == 0)
            plat::WSACleanup();
    }
    bool ready() const { return rc == 0; }
};

/// A loopback address with a port in host order.
inline plat::SocketAddress loopback(std::uint16_t port) {
    plat::SocketAddress sa{};
    sa.sin_family = plat::afinet;
    sa.sin_port = plat::htons(port);
    sa.sin_addr = plat::inet_addr("127.0.0.1");
    return sa;
}

/// The port a socket is bound to, 0 when the query fails.
inline std::uint16_t boundport(plat::SOCKET s) {
    plat::SocketAddress sa{};
    int len = sizeof sa;
    if (plat::getsockname(s, &sa, &len) != 0)
        return 0;
    return plat::ntohs(sa.sin_port);
}

inline plat::SOCKET tcpsocket() {
    return plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
}

inline plat::SOCKET udpsocket() {
    return plat::socket(plat::afinet, plat::sockdgram, plat::ipprotoudp);
}

/// A loopback TCP listener on a port the system picks, or invalidsocket.
inline plat::SOCKET listener() {
    plat::SOCKET l = tcpsocket();
    plat::SocketAddress sa = loopback(0);
    if (plat::bind(l, &sa, sizeof sa) != 0 || plat::listen(l, 1) != 0) {
        plat::closesocket(l);
        return plat::invalidsocket;
    }
    return l;
}

/// Puts the handles in the set, in order.
inline void fill(plat::SocketSet& set, std::initializer_list<plat::SOCKET> handles) {
    set.fd_count = 0;
    for (plat::SOCKET s : handles)
        set.fd_array[set.fd_count++] = s;
}

/// Connects a new TCP socket to a loopback listener: *client and *server
/// are the two ends; false (both invalidsocket) when that fails.
inline bool tcppair(plat::SOCKET* client, plat::SOCKET* server) {
    *client = *server = plat::invalidsocket;
    plat::SOCKET l = listener();
    if (l == plat::invalidsocket)
        return false;
    plat::SocketAddress sa = loopback(boundport(l));
    plat::SOCKET c = tcpsocket();
    if (plat::connect(c, &sa, sizeof sa) == 0)
        *server = plat::accept(l, nullptr, nullptr);
    plat::closesocket(l);
    if (*server == plat::invalidsocket) {
        plat::closesocket(c);
        return false;
    }
    *client = c;
    return true;
}

/// True when s can be read within a second (what was sent has arrived).
inline bool arrives(plat::SOCKET s) {
    plat::SocketSet set{};
    fill(set, {s});
    const plat::TimeValue second{1, 0};
    return plat::select(16, &set, nullptr, nullptr, &second) == 1;
}

/// Closes a fixture's socket before the fixture ends (the fixture then
/// leaves it alone); returns the handle it was, now closed.
inline plat::SOCKET closenow(plat::SOCKET* s) {
    const plat::SOCKET closed = *s;
    if (closed != plat::invalidsocket)
        plat::closesocket(closed);
    *s = plat::invalidsocket;
    return closed;
}

/// A connected loopback TCP pair over a library started for it: client
/// connected to a listener and server is the end that listener accepted.
/// Both are invalidsocket when that failed; closed when the pair ends.
struct TcpPair {
    Started lib;
    plat::SOCKET client = plat::invalidsocket;
    plat::SOCKET server = plat::invalidsocket;
    TcpPair() { tcppair(&client, &server); }
    ~TcpPair() {
        closenow(&client);
        closenow(&server);
    }
    bool ready() const { return lib.ready() && client != plat::invalidsocket; }
};

/// A loopback UDP pair over a library started for it: receiver is bound to
/// a port the system picks and connected to nothing, sender is connected to
/// it. Both are invalidsocket when that failed; closed when the pair ends.
struct UdpPair {
    Started lib;
    plat::SOCKET receiver = udpsocket();
    plat::SOCKET sender = udpsocket();
    UdpPair() {
        plat::SocketAddress sa = loopback(0);
        if (plat::bind(receiver, &sa, sizeof sa) == 0) {
            sa = loopback(boundport(receiver));
            if (plat::connect(sender, &sa, sizeof sa) == 0)
                return;
        }
        closenow(&receiver);
        closenow(&sender);
    }
    ~UdpPair() {
        closenow(&receiver);
        closenow(&sender);
    }
    bool ready() const { return lib.ready() && receiver != plat::invalidsocket; }
};

} // namespace contract
