// The data calls of the POSIX backend: sends and receives, those that
// never wait and report wouldwait instead, and the send from a file.
#include "platform/socket.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "platform/posix/internal.h"

namespace plat {

int send(SOCKET s, const char* buf, int len, int flags) {
    if (!issock(s))
        return socketerror;
    if (flags != 0)
        return failcode(wsaeopnotsupp, EOPNOTSUPP);
    if (len < 0)
        return failcode(wsaeinval, EINVAL);
    ssize_t n;
    do
        n = ::send(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return failsock(s, errno);
    return static_cast<int>(n);
}

int recv(SOCKET s, char* buf, int len, int flags) {
    return recvfrom(s, buf, len, flags, nullptr, nullptr);
}

namespace {

/// n from a send or receive made with the last error saved as code and sys:
/// a failure that only would have waited becomes wouldwait, with the last
/// error put back.
int nowaitresult(int n, int code, unsigned sys) {
    if (n != socketerror || WSAGetLastError() != wsaewouldblock)
        return n;
    failcode(code, static_cast<int>(sys));
    return wouldwait;
}

} // namespace

int sendnowait(SOCKET s, const char* buf, int len) {
    const int code = WSAGetLastError();
    const unsigned sys = lastsyserror;
    return nowaitresult(send(s, buf, len, 0), code, sys);
}

int recvnowait(SOCKET s, char* buf, int len) {
    const int code = WSAGetLastError();
    const unsigned sys = lastsyserror;
    return nowaitresult(recv(s, buf, len, 0), code, sys);
}

int recvwaiting(SOCKET s, char* buf, int len) {
    // Datagram sockets always go through the ordinary receive, which keeps
    // other senders' datagrams out.
    if (!ownsock(s) || info(s).dgram || len < 0)
        return -1;
    ssize_t n;
    do
        n = ::recv(s, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

namespace {

// Set once the system refused to move standard input so for a reason of the
// file's own (files of /proc, which read like files but cannot be moved so):
// from then on the caller reads and sends.
bool filesendrefused = false;

} // namespace

int sendfromfile(SOCKET s, int count) {
    if (!issock(s))
        return socketerror;
    struct stat st;
    if (filesendrefused || info(s).dgram || count < 0 || inputclosed() || ::fstat(0, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return nofilesend;
    if (count == 0)
        return 0;
    ssize_t n;
    do
        n = ::sendfile(s, 0, nullptr, static_cast<size_t>(count));
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return static_cast<int>(n);
    switch (errno) {
    case EINVAL:
    case ENOSYS:
    case EIO:
    case EOVERFLOW:
    case ESPIPE:
    case EBADF:
        // The file side: nothing was moved, and the file's position is where
        // the data moved so far ends.
        filesendrefused = true;
        return nofilesend;
    case EAGAIN:
        return wouldwait; // the socket takes nothing now
    default:
        return failsock(s, errno); // the socket side, as a send would fail
    }
}

int recvfrom(SOCKET s, char* buf, int len, int flags, SocketAddress* from, int* fromlen) {
    if (!issock(s) || !addrroom(s, from, fromlen))
        return socketerror;
    if ((flags & ~msgpeek) != 0)
        return failcode(wsaeopnotsupp, EOPNOTSUPP);
    if (len < 0)
        return failcode(wsaeinval, EINVAL);
    int pflags = (flags & msgpeek) ? MSG_PEEK : 0;
    // A datagram longer than the buffer fills it and the rest is lost (or,
    // peeking, stays queued); the library then fails the receive. With
    // MSG_TRUNC the system gives the datagram's whole length.
    const bool dgram = info(s).dgram;
    if (dgram)
        pflags |= MSG_TRUNC;
    if (int err = info(s).recverror; err != 0) {
        // The error a look at the queue found is this receive's result.
        if (!(flags & msgpeek))
            info(s).recverror = 0;
        return failrecv(s, err);
    }
    sockaddr_storage sin{};
    socklen_t slen = sizeof sin;
    ssize_t n;
    for (;;) {
        do
            n = ::recvfrom(s, buf, static_cast<size_t>(len), pflags,
                           reinterpret_cast<sockaddr*>(&sin), &slen);
        while (n < 0 && errno == EINTR);
        if (n < 0 || !foreign(s, sin))
            break;
        // Another sender's datagram: dropped unseen, the wait goes on.
        if (pflags & MSG_PEEK)
            dropdatagram(s);
        slen = sizeof sin;
    }
    if (n < 0)
        return failrecv(s, errno);
    if (from != nullptr)
        fromposix(sin, from, fromlen);
    if (dgram && n > len)
        return failcode(wsaemsgsize, EMSGSIZE);
    return static_cast<int>(n);
}

} // namespace plat
