// The guards of the POSIX backend: where the system lets through what the
// library does not, the library refuses it. A TCP connect that ends
// connected to its own address and port is refused, and a connected
// datagram socket gets its peer's datagrams only, not what other senders
// had queued before the connect.
#include "platform/socket.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/posix/internal.h"

namespace plat {

/// True when a TCP socket is connected to itself: the system lets a
/// connect to the socket's own address and port complete by simultaneous
/// open, which is no peer at all.
bool selfconnected(int fd) {
    sockaddr_in local{}, remote{};
    socklen_t llen = sizeof local, rlen = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0)
        return false;
    return local.sin_port == remote.sin_port && local.sin_addr.s_addr == remote.sin_addr.s_addr;
}

/// Undoes a connection of a socket to itself (a connect to no address
/// dissolves it), so that the socket is left as a refused connect leaves it:
/// the reset that dissolving records on the socket is taken off again, or
/// soerror would report it after the refusal.
void dropself(int fd) {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(fd, &none, sizeof none);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

/// True when a datagram from sender must not reach a connected datagram
/// socket: the system keeps delivering what other senders queued before the
/// connect, where the library takes only its peer's datagrams.
bool foreign(SOCKET s, const sockaddr_in& sender) {
    const Known& si = info(s);
    return si.haspeer && (sender.sin_port != si.peer.sin_port ||
                          sender.sin_addr.s_addr != si.peer.sin_addr.s_addr);
}

void dropdatagram(SOCKET s) {
    char byte;
    ::recv(s, &byte, 1, MSG_DONTWAIT);
}

/// Drops, without waiting, the other senders' datagrams at the head of a
/// connected datagram socket's queue; true when something for the caller
/// (a datagram of the peer, or an error) is then at the head. A pending
/// error (a refusal the peer's host sent back) is taken off the socket by
/// looking, so it is kept for the next receive, which fails with it.
bool peerwaiting(SOCKET s) {
    if (info(s).recverror != 0)
        return true;
    for (;;) {
        sockaddr_in sin{};
        socklen_t slen = sizeof sin;
        char byte;
        ssize_t n = ::recvfrom(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sin), &slen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            info(s).recverror = errno;
            return true;
        }
        if (!foreign(s, sin))
            return true;
        dropdatagram(s);
    }
}

/// Settles a non-blocking connect the system reports finished: its outcome
/// (with a connection to itself taken as refused) is kept for getsockopt
/// soerror. True when it succeeded.
bool finishconnect(SOCKET s) {
    Known& si = info(s);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == 0 && selfconnected(s)) {
        dropself(s);
        err = ECONNREFUSED;
    }
    si.connecting = false;
    si.pendingerror = err == 0 ? 0 : wsacodeforerrno(err);
    // A connect that failed made no connection to shut down; one that
    // succeeded gives the socket its address, and its reuse.
    si.connected = err == 0;
    if (err == 0)
        placeknown(s);
    return err == 0;
}
} // namespace plat
