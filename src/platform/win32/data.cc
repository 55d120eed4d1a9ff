// The data calls of the Windows backend: sends and receives (those of a
// guarded datagram socket take its peer's datagrams only), those that never
// wait and report wouldwait instead, and the send from a file, which the
// library does not have.
#include <winsock.h>

#include <windows.h>

#include <cstring>

#include "platform/socket.h"
#include "platform/win32/internal.h"

namespace plat {

int send(SOCKET s, const char* buf, int len, int flags) {
    int n = ::send(rawsock(s), buf, len, flags);
    return n == SOCKET_ERROR ? failed(n) : n;
}

int recv(SOCKET s, char* buf, int len, int flags) {
    if (findguard(rawsock(s)) != nullptr)
        return recvfrom(s, buf, len, flags, nullptr, nullptr);
    int n = ::recv(rawsock(s), buf, len, flags);
    return n == SOCKET_ERROR ? failed(n) : n;
}

namespace {

/// n from a send or receive made with the last error saved as code and sys:
/// a failure that only would have waited becomes wouldwait, with the last
/// error put back.
int nowaitresult(int n, int code, std::uint32_t sys) {
    if (n != socketerror || WSAGetLastError() != wsaewouldblock)
        return n;
    failcode(code);
    lastsyserror = sys;
    return wouldwait;
}

} // namespace

int sendnowait(SOCKET s, const char* buf, int len) {
    const int code = WSAGetLastError();
    const std::uint32_t sys = lastsyserror;
    return nowaitresult(send(s, buf, len, 0), code, sys);
}

int recvnowait(SOCKET s, char* buf, int len) {
    const int code = WSAGetLastError();
    const std::uint32_t sys = lastsyserror;
    return nowaitresult(recv(s, buf, len, 0), code, sys);
}

/// A receive on a non-blocking stream socket never waits; on a blocking
/// one, only once the library counts bytes waiting. Datagram sockets, and
/// handles the layer does not know, are left to the ordinary receive. The
/// layer's last error is left alone.
int recvwaiting(SOCKET s, char* buf, int len) {
    const Known* k = findknown(rawsock(s));
    if (k == nullptr || !k->stream || len < 0)
        return -1;
    if (!k->nonblocking) {
        u_long waiting = 0;
        if (::ioctlsocket(rawsock(s), FIONREAD, &waiting) != 0 || waiting == 0)
            return -1;
    }
    int n = ::recv(rawsock(s), buf, len, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

/// The library has no call that sends from a file, so the caller reads and
/// sends.
int sendfromfile(SOCKET, int) {
    return nofilesend;
}

int recvfrom(SOCKET s, char* buf, int len, int flags, SocketAddress* from, int* fromlen) {
    Known* g = findguard(rawsock(s));
    if (g == nullptr) {
        int n = ::recvfrom(rawsock(s), buf, len, flags, rawaddr(from), fromlen);
        return n == SOCKET_ERROR ? failed(n) : n;
    }
    if (int code = g->recverror; code != 0) {
        // The error a look at the queue found is this receive's result.
        if (!(flags & MSG_PEEK))
            g->recverror = 0;
        return failcode(code);
    }
    for (;;) {
        SockAddr sin{};
        int slen = sizeof sin;
        int n = ::recvfrom(rawsock(s), buf, len, flags, rawaddr(&sin.in4), &slen);
        if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEMSGSIZE)
            return failed(n);
        if (foreign(g, sin)) {
            // Another sender's datagram: dropped unseen, the wait goes on.
            if (flags & MSG_PEEK)
                dropdatagram(rawsock(s));
            continue;
        }
        if (from != nullptr) {
            if (fromlen == nullptr || *fromlen < slen)
                return failcode(WSAEFAULT);
            std::memcpy(from, &sin, static_cast<std::size_t>(slen));
            *fromlen = slen;
        }
        return n == SOCKET_ERROR ? failed(n) : n;
    }
}

} // namespace plat
