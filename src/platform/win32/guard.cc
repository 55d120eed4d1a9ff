// The guards of the Windows backend, for stacks that let these through
// (Wine's, on Linux, lets both): a TCP connect that ends connected to its
// own address and port is refused, and a connected datagram socket gets its
// peer's datagrams only, not what other senders had queued before the
// connect. A guard is a mark on the socket's entry in the layer's table
// (socket.cc); the wait (wait.cc) applies them to what select found.
#include <winsock.h>

#include <windows.h>

#include <cstring>
#include <iterator>

#include "platform/socket.h"
#include "platform/win32/internal.h"

namespace plat {

/// The socket's entry when a guard applies to it, else null.
Known* findguard(::SOCKET s) {
    Known* k = findknown(s);
    return k != nullptr && k->guarded ? k : nullptr;
}

/// Puts a fresh guard on one of the layer's sockets; null for a handle it
/// does not hold.
Known* addguard(::SOCKET s) {
    Known* k = findknown(s);
    if (k == nullptr)
        return nullptr;
    if (!k->guarded)
        ++nguarded;
    k->guarded = true;
    k->selfrefused = false;
    k->peer = SockAddr{};
    k->recverror = 0;
    return k;
}

void dropguard(::SOCKET s) {
    if (Known* k = findguard(s); k != nullptr) {
        k->guarded = false;
        --nguarded;
    }
}

/// True when a TCP socket's local address and port are its peer's.
bool selfconnected(::SOCKET s) {
    SockAddr local{}, remote{};
    int llen = sizeof local, rlen = sizeof remote;
    if (::getsockname(s, rawaddr(&local.in4), &llen) != 0 ||
        ::getpeername(s, rawaddr(&remote.in4), &rlen) != 0)
        return false;
    return sameendpoint(local, remote);
}

bool sameendpoint(const SockAddr& a, const SockAddr& b) {
    if (familyof(a) != familyof(b) || a.in4.sin_port != b.in4.sin_port)
        return false;
    if (familyof(a) == afinet6)
        return std::memcmp(a.in6.sin6_addr, b.in6.sin6_addr, sizeof a.in6.sin6_addr) == 0;
    return a.in4.sin_addr == b.in4.sin_addr;
}

/// True when a datagram from sender is not the connected peer's.
bool foreign(const Known* g, const SockAddr& sender) {
    return g != nullptr && !g->selfrefused && !sameendpoint(sender, g->peer);
}

namespace {

char scratch[65536]; // where dropped datagrams go

} // namespace

void dropdatagram(::SOCKET s) {
    ::recv(s, scratch, sizeof scratch, 0);
}

namespace {

/// Drops, without waiting, other senders' datagrams at the head of a
/// connected datagram socket's queue; true when something for the caller is
/// then at the head. An error that the look finds (a refusal the peer's host
/// sent back) is kept for the next receive, which fails with it, whether or
/// not the look took it off the socket.
bool peerwaiting(::SOCKET s, Known* g) {
    if (g->recverror != 0)
        return true;
    for (;;) {
        ::fd_set one;
        one.fd_count = 1;
        one.fd_array[0] = s;
        ::timeval now{0, 0};
        if (::select(0, &one, nullptr, nullptr, &now) != 1)
            return false;
        SockAddr sin{};
        int slen = sizeof sin;
        int n = ::recvfrom(s, scratch, sizeof scratch, MSG_PEEK, rawaddr(&sin.in4), &slen);
        if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEMSGSIZE) {
            g->recverror = ::WSAGetLastError();
            return true;
        }
        if (!foreign(g, sin))
            return true;
        dropdatagram(s);
    }
}

/// Keeps in set (a set of either room) only the handles for which keep is
/// true; returns how many it took out.
template <typename Set, typename Keep> int sift(Set* set, Keep keep) {
    if (set == nullptr)
        return 0;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < set->fd_count; ++i)
        if (keep(rawsock(set->fd_array[i])))
            set->fd_array[kept++] = set->fd_array[i];
    int out = static_cast<int>(set->fd_count - kept);
    set->fd_count = kept;
    return out;
}

} // namespace

/// Adds to readfds (left empty by a select that found nothing) the handles
/// of asked that are connected datagram sockets with an error pending: a
/// refusal the peer's host sent back, which some stacks (Wine's) show only
/// as the socket's pending error, never as a socket ready to read. The error
/// is kept for the next receive, which fails with it as the library fails
/// one after a refused datagram (CONNRESET). Returns how many it added.
int refusedpeers(SocketSet* readfds, const SocketSet& asked) {
    int added = 0;
    for (std::uint32_t i = 0; i < asked.fd_count && i < fdsetsize; ++i) {
        Known* g = findguard(rawsock(asked.fd_array[i]));
        if (g == nullptr || g->selfrefused)
            continue;
        if (g->recverror == 0) {
            int err = 0;
            int len = sizeof err;
            if (::getsockopt(g->s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) !=
                    0 ||
                err == 0)
                continue;
            g->recverror = err == WSAECONNREFUSED ? WSAECONNRESET : err;
        }
        readfds->fd_array[readfds->fd_count++] = asked.fd_array[i];
        ++added;
    }
    return added;
}

namespace {

/// True when set (a set of either room) holds s.
template <typename Set> bool holds(const Set* set, SOCKET s) {
    for (std::uint32_t i = 0; i < set->fd_count && i < std::size(set->fd_array); ++i)
        if (set->fd_array[i] == s)
            return true;
    return false;
}

/// A connect found complete on a socket that met itself failed: it goes
/// from the write set to the except set (sets of either room). Only a
/// connect whose end this is can have met itself; a socket the layer does
/// not know is looked at each time. Returns how the count of ready handles
/// changes.
template <typename Set> int moveself(Set* writefds, Set* exceptfds) {
    int toexcept = 0;
    int moved = sift(writefds, [&](::SOCKET h) {
        Known* k = findknown(h);
        if (k != nullptr && !k->connecting)
            return true;
        if (k != nullptr)
            k->connecting = false;
        const bool stream = k != nullptr ? k->stream : isstream(h);
        if (!stream || !selfconnected(h))
            return true;
        ::shutdown(h, sdboth);
        if (Known* g = addguard(h); g != nullptr)
            g->selfrefused = true;
        if (exceptfds != nullptr && !holds(exceptfds, ours(h)) &&
            exceptfds->fd_count < std::size(exceptfds->fd_array)) {
            exceptfds->fd_array[exceptfds->fd_count++] = ours(h);
            ++toexcept;
        }
        return false;
    });
    return toexcept - moved;
}

} // namespace

int moveselfconnected(SocketSet* writefds, SocketSet* exceptfds) {
    return moveself(writefds, exceptfds);
}

int moveselfconnected(WideSocketSet* writefds, WideSocketSet* exceptfds) {
    return moveself(writefds, exceptfds);
}

/// Takes out of the read set the guarded datagram sockets that only other
/// senders' datagrams made readable; the count of those taken out.
int dropforeignready(SocketSet* readfds) {
    return sift(readfds, [](::SOCKET h) {
        Known* g = findguard(h);
        return g == nullptr || g->selfrefused || peerwaiting(h, g);
    });
}

} // namespace plat
