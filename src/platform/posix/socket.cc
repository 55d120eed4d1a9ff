// The socket library over POSIX sockets. Socket handles are descriptors
// above the three standard ones; the standard descriptors are never taken as
// sockets, so a socket is never reached as standard input or output. Here:
// the socket table, the library's start and last error, and its calls; the
// wait is in wait.cc and the guards of its connects and datagrams in
// guard.cc.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/internal.h"

namespace plat {

namespace {

int lasterror = 0;
int startcount = 0;

// The handles this library created and has not closed, by descriptor. Only
// these are sockets to its callers, whatever else the process has open.
std::vector<Known> sockets;

void addsock(int fd, bool dgram, bool v6) {
    if (static_cast<size_t>(fd) >= sockets.size())
        sockets.resize(static_cast<size_t>(fd) + 1, Known{});
    sockets[static_cast<size_t>(fd)] = Known{};
    sockets[static_cast<size_t>(fd)].open = true;
    sockets[static_cast<size_t>(fd)].reuse = -1;
    sockets[static_cast<size_t>(fd)].dgram = dgram;
    sockets[static_cast<size_t>(fd)].v6 = v6;
}

} // namespace

Known& info(SOCKET s) {
    return sockets[static_cast<size_t>(s)];
}

/// Hands an address-reuse value the socket was given to the system, now
/// that the socket takes an address.
void placeknown(SOCKET s) {
    Known& si = sockets[static_cast<size_t>(s)];
    si.placed = true;
    if (si.reuse < 0)
        return;
    int value = si.reuse;
    si.reuse = -1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

/// Records errno value err as the last error; returns socketerror.
int failerrno(int err) {
    lasterror = wsacodeforerrno(err);
    lastsyserror = static_cast<unsigned>(err);
    return socketerror;
}

/// Records code as the last error and err as the system's error number
/// beside it (the errno value that stands for the code, or 0 for none);
/// returns socketerror.
int failcode(int code, int err) {
    lasterror = code;
    lastsyserror = static_cast<unsigned>(err);
    return socketerror;
}

/// Records errno value err from a call on socket s; returns socketerror. A
/// reset that the system reports is remembered: the system then answers later
/// sends with a broken pipe, where the library goes on reporting the reset.
int failsock(SOCKET s, int err) {
    // A send the system refuses as a broken pipe on a connection the program
    // never shut down met a reset, even when the system's report of that
    // reset went to an earlier call that moved some data.
    if (err == ECONNRESET)
        info(s).reset = true;
    else if (err == EPIPE && (info(s).reset || !info(s).shutsend))
        return failcode(wsaeconnreset, ECONNRESET);
    return failerrno(err);
}

/// Records errno value err from a receive on socket s; returns
/// socketerror. A datagram that the peer's host refused fails the next
/// receive as the library reports it, as a reset (with the system's own
/// number beside it).
int failrecv(SOCKET s, int err) {
    if (err == ECONNREFUSED && info(s).dgram)
        return failcode(wsaeconnreset, ECONNREFUSED);
    return failsock(s, err);
}

bool started() {
    if (startcount > 0)
        return true;
    failcode(wsanotinitialised, 0);
    return false;
}

/// True when the library is started and s names an open socket of its
/// own; records nothing.
bool ownsock(SOCKET s) {
    return startcount > 0 && s > 2 && static_cast<size_t>(s) < sockets.size() && info(s).open;
}

/// True when s names an open socket of the library; otherwise records
/// "not a socket".
bool issock(SOCKET s) {
    if (!started())
        return false;
    if (!ownsock(s)) {
        failcode(wsaenotsock, ENOTSOCK);
        return false;
    }
    return true;
}

namespace {

/// The length of the library's addresses of socket s's family.
int familylength(SOCKET s) {
    return info(s).v6 ? static_cast<int>(sizeof(SocketAddress6))
                      : static_cast<int>(sizeof(SocketAddress));
}

/// Converts a library address of namelen bytes for socket s into *out, its
/// length in *outlen; false when it is unusable: too short for the socket's
/// family (a fault), or of the other family.
bool toposix(SOCKET s, const SocketAddress* name, int namelen, sockaddr_storage* out,
             socklen_t* outlen) {
    if (name == nullptr || namelen < familylength(s)) {
        failcode(wsaefault, EFAULT);
        return false;
    }
    if (name->sin_family != (info(s).v6 ? afinet6 : afinet)) {
        failcode(wsaeafnosupport, EAFNOSUPPORT);
        return false;
    }
    addrtoposix(name, out, outlen);
    return true;
}

/// The port of a system address of either family, in network order.
in_port_t portof(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                   : reinterpret_cast<const sockaddr_in&>(a).sin_port;
}

} // namespace

bool sameendpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family || portof(a) != portof(b))
        return false;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                           sizeof(in6_addr)) == 0;
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
}

void addrtoposix(const SocketAddress* in, sockaddr_storage* out, socklen_t* outlen) {
    std::memset(out, 0, sizeof *out);
    if (in->sin_family == afinet6) {
        SocketAddress6 in6;
        std::memcpy(&in6, in, sizeof in6);
        sockaddr_in6* six = reinterpret_cast<sockaddr_in6*>(out);
        six->sin6_family = AF_INET6;
        six->sin6_port = in6.sin6_port;
        six->sin6_flowinfo = in6.sin6_flowinfo;
        std::memcpy(&six->sin6_addr, in6.sin6_addr, sizeof in6.sin6_addr);
        six->sin6_scope_id = in6.sin6_scope_id;
        *outlen = sizeof *six;
        return;
    }
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = in->sin_port;
    sin->sin_addr.s_addr = in->sin_addr;
    *outlen = sizeof *sin;
}

void fromposix(const sockaddr_storage& in, SocketAddress* out, int* outlen) {
    if (out == nullptr)
        return;
    if (in.ss_family == AF_INET6) {
        const sockaddr_in6& six = reinterpret_cast<const sockaddr_in6&>(in);
        SocketAddress6 sa{};
        sa.sin6_family = afinet6;
        sa.sin6_port = six.sin6_port;
        sa.sin6_flowinfo = six.sin6_flowinfo;
        std::memcpy(sa.sin6_addr, &six.sin6_addr, sizeof sa.sin6_addr);
        sa.sin6_scope_id = six.sin6_scope_id;
        std::memcpy(out, &sa, sizeof sa);
        if (outlen != nullptr)
            *outlen = sizeof sa;
        return;
    }
    const sockaddr_in& sin = reinterpret_cast<const sockaddr_in&>(in);
    SocketAddress sa{};
    sa.sin_family = afinet;
    sa.sin_port = sin.sin_port;
    sa.sin_addr = sin.sin_addr.s_addr;
    std::memcpy(out, &sa, sizeof sa);
    if (outlen != nullptr)
        *outlen = sizeof sa;
}

bool addrroom(SOCKET s, SocketAddress* addr, int* addrlen) {
    if (addr != nullptr && (addrlen == nullptr || *addrlen < familylength(s))) {
        failcode(wsaefault, EFAULT);
        return false;
    }
    return true;
}

namespace {

char ntoabuf[16];

} // namespace

int WSAStartup(std::uint16_t version, WSAData* data) {
    crtsetup(); // no socket ever gets a standard descriptor's number
    if (data == nullptr)
        return wsaefault;
    std::memset(data, 0, sizeof *data);
    if ((version & 0xff) < 1)
        return wsavernotsupported;
    // The library offers version 1.1 and nothing newer.
    data->wVersion = 0x0101;
    data->wHighVersion = 0x0101;
    std::snprintf(data->szDescription, sizeof data->szDescription, "POSIX sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    data->iMaxSockets = 32767;
    data->iMaxUdpDg = 65467;
    ++startcount;
    return 0;
}

int WSACleanup() {
    if (!started())
        return socketerror;
    --startcount;
    return 0;
}

int WSAGetLastError() {
    return lasterror;
}

void WSASetLastError(int code) {
    // The system's number follows the code, as both are one value there.
    lasterror = code;
    lastsyserror = static_cast<unsigned>(errnoforwsacode(code));
}

SOCKET socket(int af, int type, int protocol) {
    if (!started())
        return invalidsocket;
    if (af != afinet && af != afinet6)
        return failcode(wsaeafnosupport, EAFNOSUPPORT);
    int ptype;
    if (type == sockstream)
        ptype = SOCK_STREAM;
    else if (type == sockdgram)
        ptype = SOCK_DGRAM;
    else
        return failcode(wsaesocktnosupport, ESOCKTNOSUPPORT);
    int proto;
    if (protocol == 0)
        proto = 0;
    else if (protocol == ipprototcp && type == sockstream)
        proto = IPPROTO_TCP;
    else if (protocol == ipprotoudp && type == sockdgram)
        proto = IPPROTO_UDP;
    else
        return failcode(wsaeprotonosupport, EPROTONOSUPPORT);
    const bool v6 = af == afinet6;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, ptype | SOCK_CLOEXEC, proto);
    if (fd < 0)
        return failerrno(errno);
    // IPv6 peers only, as the library's IPv6 sockets are made: no IPv4
    // peer reaches it mapped, and an IPv4 socket may hold the same port.
    int only = 1;
    if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
        const int err = errno;
        ::close(fd);
        return failerrno(err);
    }
    if (fd <= 2) {
        // The standard descriptors are always held open, so this means one
        // was closed behind the layer's back: move the socket out of the way.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        ::close(fd);
        if (moved < 0)
            return failerrno(err);
        fd = moved;
    }
    addsock(fd, ptype == SOCK_DGRAM, v6);
    return fd;
}

SOCKET dupsocket(SOCKET s) {
    if (!issock(s))
        return invalidsocket;
    int fd = fcntl(s, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return failerrno(errno);
    Known copy = info(s);
    addsock(fd, copy.dgram, copy.v6);
    info(fd) = copy;
    return fd;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (!issock(s))
        return socketerror;
    if (level != solsocket || optname != soreuseaddr)
        return failcode(wsaenoprotoopt, ENOPROTOOPT);
    if (optval == nullptr || optlen < 4)
        return failcode(wsaefault, EFAULT);
    int value;
    std::memcpy(&value, optval, sizeof value);
    value = value != 0;
    // Address reuse acts only once the socket takes an address: until then
    // the value is kept here, so that a socket whose connect is refused
    // (nearly every port of a scan) costs no system call for it.
    if (!info(s).placed) {
        info(s).reuse = value;
        return 0;
    }
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) != 0)
        return failerrno(errno);
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    if (!issock(s))
        return socketerror;
    if (optval == nullptr || optlen == nullptr || *optlen < 4)
        return failcode(wsaefault, EFAULT);
    if (level != solsocket)
        return failcode(wsaenoprotoopt, ENOPROTOOPT);
    int value = 0;
    if (optname == soerror) {
        Known& si = info(s);
        if (si.pendingerror != 0 || si.connecting) {
            value = si.pendingerror;
            si.pendingerror = 0;
        } else {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                return failerrno(errno);
            value = err == 0 ? 0 : wsacodeforerrno(err);
        }
    } else {
        return failcode(wsaenoprotoopt, ENOPROTOOPT);
    }
    std::memcpy(optval, &value, sizeof value);
    *optlen = sizeof value;
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, std::uint32_t* argp) {
    if (!issock(s))
        return socketerror;
    if (argp == nullptr)
        return failcode(wsaefault, EFAULT);
    if (cmd == fionbio) {
        // Non-blocking mode is the one status flag the library ever sets on
        // its sockets, so the flags need no asking first.
        const int flags = *argp != 0 ? O_NONBLOCK : 0;
        if (::fcntl(s, F_SETFL, flags) != 0)
            return failerrno(errno);
        info(s).nonblocking = *argp != 0;
        return 0;
    }
    return failcode(wsaeinval, EINVAL);
}

int bind(SOCKET s, const SocketAddress* name, int namelen) {
    sockaddr_storage sin;
    socklen_t slen;
    if (!issock(s) || !toposix(s, name, namelen, &sin, &slen))
        return socketerror;
    placeknown(s);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sin), slen) != 0)
        return failerrno(errno);
    return 0;
}

int connect(SOCKET s, const SocketAddress* name, int namelen) {
    sockaddr_storage sin;
    socklen_t slen;
    if (!issock(s) || !toposix(s, name, namelen, &sin, &slen))
        return socketerror;
    int rc;
    do
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&sin), slen);
    while (rc != 0 && errno == EINTR);
    Known& si = info(s);
    if (rc != 0) {
        if (errno == EINPROGRESS && si.nonblocking) {
            // The library's word for a connect that goes on by itself. Its
            // address reuse is handed on when it succeeds, as for a connect
            // that blocks.
            si.connecting = true;
            si.connected = true;
            si.pendingerror = 0;
            return failcode(wsaewouldblock, EINPROGRESS);
        }
        return failerrno(errno);
    }
    if (si.dgram) {
        si.haspeer = true;
        si.peer = sin;
    } else if (selfconnected(s)) {
        dropself(s);
        return failcode(wsaeconnrefused, ECONNREFUSED);
    } else {
        si.connected = true;
    }
    placeknown(s);
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (!issock(s))
        return socketerror;
    // The system would bind an unbound socket to a port of its choosing;
    // the library refuses instead.
    sockaddr_storage sin{};
    socklen_t len = sizeof sin;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return failerrno(errno);
    if (portof(sin) == 0)
        return failcode(wsaeinval, EINVAL);
    placeknown(s);
    if (::listen(s, backlog) != 0)
        return failerrno(errno);
    info(s).listening = true;
    return 0;
}

SOCKET accept(SOCKET s, SocketAddress* addr, int* addrlen) {
    if (!issock(s) || !addrroom(s, addr, addrlen))
        return invalidsocket;
    sockaddr_storage sin{};
    socklen_t len = sizeof sin;
    int fd;
    do
        fd = ::accept4(s, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failerrno(errno);
    fromposix(sin, addr, addrlen);
    addsock(fd, false, info(s).v6);
    info(fd).connected = true;
    info(fd).placed = true;
    return fd;
}

int WSAFDIsSet(SOCKET s, const SocketSet* set) {
    for (std::uint32_t i = 0; i < set->fd_count && i < fdsetsize; ++i)
        if (set->fd_array[i] == s)
            return 1;
    return 0;
}

int getsockname(SOCKET s, SocketAddress* name, int* namelen) {
    if (!issock(s) || name == nullptr || !addrroom(s, name, namelen))
        return socketerror;
    sockaddr_storage sin{};
    socklen_t len = sizeof sin;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return failerrno(errno);
    fromposix(sin, name, namelen);
    return 0;
}

int shutdown(SOCKET s, int how) {
    if (!issock(s))
        return socketerror;
    int phow = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
    if (phow < 0)
        return failcode(wsaeinval, EINVAL);
    // A listening socket has no connection to shut down: the library
    // refuses, where the system would quietly accept.
    if (info(s).listening)
        return failcode(wsaenotconn, ENOTCONN);
    // Nor has a stream socket that never connected; the system would say
    // the same, and the scanner asks this of every port that refused.
    if (!info(s).dgram && !info(s).connected)
        return failcode(wsaenotconn, ENOTCONN);
    if (::shutdown(s, phow) != 0) {
        // The system takes a connection the peer reset for no connection;
        // to the library it is still one, and shutting it down succeeds. A
        // reset not yet seen by a receive or send is still pending on the
        // socket.
        int err = errno;
        if (err == ENOTCONN && info(s).connected && !info(s).reset) {
            int pending = 0;
            socklen_t plen = sizeof pending;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &plen) == 0 &&
                pending == ECONNRESET)
                info(s).reset = true;
        }
        if (err == ENOTCONN && info(s).reset)
            return 0;
        return failsock(s, err);
    }
    if (phow != SHUT_RD)
        info(s).shutsend = true;
    return 0;
}

int closesocket(SOCKET s) {
    if (!issock(s))
        return socketerror;
    info(s) = Known{};
    if (::close(s) != 0)
        return failerrno(errno);
    return 0;
}

int socketroom() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    // The descriptors open now, found by looks at every number below the
    // limit, a block at a time (the poll marks those not open); a few are
    // kept spare for what the system opens itself, such as a lookup's
    // database.
    constexpr rlim_t looked = 1 << 16;
    const rlim_t limit =
        lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > looked ? looked : lim.rlim_cur;
    constexpr rlim_t step = 256;
    pollfd fds[step];
    long long open = 0;
    for (rlim_t first = 0; first < limit; first += step) {
        const rlim_t n = limit - first < step ? limit - first : step;
        for (rlim_t k = 0; k < n; ++k)
            fds[k] = pollfd{static_cast<int>(first + k), 0, 0};
        if (::poll(fds, static_cast<nfds_t>(n), 0) < 0)
            return 0;
        for (rlim_t k = 0; k < n; ++k)
            open += (fds[k].revents & POLLNVAL) == 0 ? 1 : 0;
    }
    constexpr int spare = 4;
    const long long room = static_cast<long long>(limit) - open - spare;
    return room < 0 ? 0 : room > 0x7fffffff ? 0x7fffffff : static_cast<int>(room);
}

std::uint32_t(inet_addr)(const char* text) {
    if (text == nullptr)
        return inaddrnone;
    return ::inet_addr(text);
}

char*(inet_ntoa)(std::uint32_t addr) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr);
    std::snprintf(ntoabuf, sizeof ntoabuf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return ntoabuf;
}

std::uint16_t(htons)(std::uint16_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    std::uint16_t out;
    std::memcpy(&out, b, 2);
    return out;
}

std::uint16_t(ntohs)(std::uint16_t v) {
    unsigned char b[2];
    std::memcpy(b, &v, 2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

} // namespace plat