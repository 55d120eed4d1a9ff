// The socket library over Windows Sockets 1.1 (wsock32). The layer's types
// are the library's own layouts, so addresses, sets, time-outs and entries
// pass through as they are; every call goes straight to the library. Here:
// the layer's table of its sockets and its calls but for the data calls
// (data.cc); the wait is in wait.cc and the guards of its connects and
// datagrams in guard.cc.
//
// What the layer adds is the last error: the library keeps it in the
// thread's last error, which later calls of any kind may overwrite. Each call
// here that fails copies the library's error into the layer's own, and that
// copy is what WSAGetLastError reports until the next failure or
// WSASetLastError.
//
// The layer also remembers what it made of each socket of its own (its type,
// whether it is non-blocking, whether a connection was made or begun on it),
// so that calls whose outcome that settles do not reach the library: a
// shutdown of a stream socket that never connected, a close or shutdown of a
// handle that is no socket of the layer's (-1, one already closed), and the
// self-connect test of sockets whose connect ended long ago. Each such call
// fails as the library would fail it, with the same error code. Under Wine
// every library call is a round trip to Wine's server, so each one counts.
#include <winsock.h>

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "platform/console.h"
#include "platform/socket.h"
#include "platform/win32/internal.h"

// The library's handle and its invalid one, as the layer names them (outside
// the layer's namespace, which would take the macro's SOCKET for its own).
static_assert(std::is_same_v<::SOCKET, plat::RawSocket> && plat::rawinvalid == INVALID_SOCKET);

namespace plat {

// The layouts the callers build must be the library's.
static_assert(sizeof(::SOCKET) == sizeof(SOCKET));
static_assert(static_cast<SOCKET>(rawinvalid) == invalidsocket);
static_assert(SOCKET_ERROR == socketerror);
static_assert(FD_SETSIZE == fdsetsize);
static_assert(sizeof(::fd_set) == sizeof(SocketSet));
static_assert(offsetof(::fd_set, fd_count) == offsetof(SocketSet, fd_count));
static_assert(offsetof(::fd_set, fd_array) == offsetof(SocketSet, fd_array));
static_assert(offsetof(::fd_set, fd_count) == offsetof(WideSocketSet, fd_count));
static_assert(offsetof(::fd_set, fd_array) == offsetof(WideSocketSet, fd_array));
static_assert(sizeof(::sockaddr_in) == sizeof(SocketAddress));
static_assert(offsetof(::sockaddr_in, sin_family) == offsetof(SocketAddress, sin_family));
static_assert(offsetof(::sockaddr_in, sin_port) == offsetof(SocketAddress, sin_port));
static_assert(offsetof(::sockaddr_in, sin_addr) == offsetof(SocketAddress, sin_addr));
static_assert(offsetof(::sockaddr_in, sin_zero) == offsetof(SocketAddress, sin_zero));
static_assert(sizeof(::timeval) == sizeof(TimeValue));
static_assert(offsetof(::timeval, tv_sec) == offsetof(TimeValue, tv_sec));
static_assert(offsetof(::timeval, tv_usec) == offsetof(TimeValue, tv_usec));
static_assert(sizeof(::hostent) == sizeof(HostEnt));
static_assert(offsetof(::hostent, h_name) == offsetof(HostEnt, h_name));
static_assert(offsetof(::hostent, h_aliases) == offsetof(HostEnt, h_aliases));
static_assert(offsetof(::hostent, h_addrtype) == offsetof(HostEnt, h_addrtype));
static_assert(offsetof(::hostent, h_length) == offsetof(HostEnt, h_length));
static_assert(offsetof(::hostent, h_addr_list) == offsetof(HostEnt, h_addr_list));
static_assert(sizeof(::servent) == sizeof(ServEnt));
static_assert(offsetof(::servent, s_name) == offsetof(ServEnt, s_name));
static_assert(offsetof(::servent, s_aliases) == offsetof(ServEnt, s_aliases));
static_assert(offsetof(::servent, s_port) == offsetof(ServEnt, s_port));
static_assert(offsetof(::servent, s_proto) == offsetof(ServEnt, s_proto));
static_assert(sizeof(::in_addr) == sizeof(std::uint32_t));
static_assert(AF_INET == afinet && SOCK_STREAM == sockstream && SOCK_DGRAM == sockdgram);
static_assert(IPPROTO_TCP == ipprototcp && IPPROTO_UDP == ipprotoudp);
static_assert(SOL_SOCKET == solsocket && SO_REUSEADDR == soreuseaddr && MSG_PEEK == msgpeek);
static_assert(WSAEINTR == wsaeintr && WSAEADDRINUSE == wsaeaddrinuse);
static_assert(WSAEWOULDBLOCK == wsaewouldblock && WSAETIMEDOUT == wsaetimedout);
static_assert(SO_ERROR == soerror);
static_assert(static_cast<long>(FIONBIO) == fionbio);
static_assert(sizeof(u_long) == sizeof(std::uint32_t));
static_assert(WSAECONNREFUSED == wsaeconnrefused && WSANOTINITIALISED == wsanotinitialised);

namespace {

int lasterror = 0;
int startcount = 0; // starts of the library not yet released

} // namespace

/// The library's handle for a handle of the program's; the wake socket's
/// value is no socket of the program's.
::SOCKET rawsock(SOCKET s) {
    ::SOCKET h = static_cast<::SOCKET>(static_cast<std::uint32_t>(s));
    return h == wakesock ? rawinvalid : h;
}

SOCKET ours(::SOCKET s) {
    return static_cast<SOCKET>(s);
}

const ::sockaddr* rawaddr(const SocketAddress* a) {
    return reinterpret_cast<const ::sockaddr*>(a);
}

::sockaddr* rawaddr(SocketAddress* a) {
    return reinterpret_cast<::sockaddr*>(a);
}

/// Records a failure the layer itself decides on; returns socketerror.
int failcode(int code) {
    lasterror = code;
    lastsyserror = static_cast<std::uint32_t>(code);
    ::WSASetLastError(code);
    return SOCKET_ERROR;
}

namespace {

// What the layer knows of its own sockets, by handle: made by socket,
// accept or dupsocket, and not yet closed. When the table is full, handles
// it does not hold are passed to the library as they are (knownfull).
constexpr int maxknown = widesetsize + 2 * fdsetsize; // a wide wait's, and the pump's
Known known[maxknown];
int nknown = 0;
bool knownfull = false;

} // namespace

int nguarded = 0; // entries with a guard

Known* findknown(::SOCKET s) {
    for (int i = 0; i < nknown; ++i)
        if (known[i].s == s)
            return &known[i];
    return nullptr;
}

namespace {

void addknown(::SOCKET s, bool stream) {
    Known* k = findknown(s);
    if (k != nullptr && k->guarded)
        --nguarded; // a handle the library handed out again
    if (k == nullptr && nknown < maxknown)
        k = &known[nknown++];
    if (k == nullptr) {
        knownfull = true;
        return;
    }
    Known fresh{};
    fresh.s = s;
    fresh.stream = stream;
    fresh.reuse = -1;
    *k = fresh;
}

void dropknown(::SOCKET s) {
    for (int i = 0; i < nknown; ++i)
        if (known[i].s == s) {
            if (known[i].guarded)
                --nguarded;
            known[i] = known[--nknown];
            return;
        }
}

/// Hands an address-reuse value the socket was given to the library, now
/// that the socket takes an address.
void placeknown(Known* k) {
    if (k == nullptr)
        return;
    k->placed = true;
    if (k->reuse < 0)
        return;
    int value = k->reuse;
    k->reuse = -1;
    ::setsockopt(k->s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&value),
                 sizeof value);
}

/// True when s cannot be a socket of the layer's: -1, or a handle it does
/// not hold while it holds every one it made.
bool nosocket(::SOCKET s) {
    return s == rawinvalid || (!knownfull && findknown(s) == nullptr);
}

} // namespace

/// True when select may find the end of a connect: a non-blocking connect
/// is under way, or a socket the layer cannot describe is about.
bool connectpending() {
    if (knownfull)
        return true;
    for (int i = 0; i < nknown; ++i)
        if (known[i].connecting)
            return true;
    return false;
}

bool isstream(::SOCKET s) {
    if (const Known* k = findknown(s); k != nullptr)
        return k->stream;
    int type = 0;
    int len = sizeof type;
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0 &&
           type == SOCK_STREAM;
}

void keepfailure() {
    lasterror = ::WSAGetLastError();
    keepsyserror();
}

int WSAStartup(std::uint16_t version, WSAData* data) {
    crtsetup();
    ::WSADATA wd{};
    int rc = ::WSAStartup(version, &wd);
    if (rc == 0)
        ++startcount;
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = wd.wVersion;
        data->wHighVersion = wd.wHighVersion;
        std::memcpy(data->szDescription, wd.szDescription, sizeof data->szDescription);
        std::memcpy(data->szSystemStatus, wd.szSystemStatus, sizeof data->szSystemStatus);
        data->iMaxSockets = wd.iMaxSockets;
        data->iMaxUdpDg = wd.iMaxUdpDg;
    }
    return rc;
}

int WSACleanup() {
    if (startcount == 1)
        closewake(); // the library closes every socket now
    int rc = ::WSACleanup();
    if (rc != 0)
        return failed(rc);
    --startcount;
    return rc;
}

int WSAGetLastError() {
    return lasterror;
}

void WSASetLastError(int code) {
    // One number serves both: the system's last error is the library's code.
    lasterror = code;
    lastsyserror = static_cast<std::uint32_t>(code);
    ::WSASetLastError(code);
}

SOCKET socket(int af, int type, int protocol) {
    ::SOCKET s = ::socket(af, type, protocol);
    if (s == rawinvalid)
        return failed(invalidsocket);
    addknown(s, type == SOCK_STREAM);
    return ours(s);
}

/// Handles and the runtime's descriptors are apart on Windows, and the
/// system never hands out a handle of 0, so this is asked for only in theory.
/// A duplicate of the handle in this process serves as the second handle; a
/// handle that cannot be duplicated counts as not a socket.
SOCKET dupsocket(SOCKET s) {
    HANDLE self = ::GetCurrentProcess();
    HANDLE dup = nullptr;
    if (::DuplicateHandle(self, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(rawsock(s))),
                          self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        keepsyserror();
        lasterror = WSAENOTSOCK;
        return invalidsocket;
    }
    ::SOCKET d = static_cast<::SOCKET>(reinterpret_cast<std::uintptr_t>(dup));
    if (const Known* k = findknown(rawsock(s)); k != nullptr) {
        Known copy = *k;
        addknown(d, copy.stream);
        if (Known* n = findknown(d); n != nullptr) {
            copy.s = d;
            copy.guarded = false; // guards go by handle
            *n = copy;
        }
    } else {
        knownfull = true; // a handle the layer cannot describe
    }
    return ours(d);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    // Address reuse acts only once the socket takes an address: until then
    // the layer keeps the value, so that a socket whose connect is refused
    // (nearly every port of a scan) costs the library no call for it.
    Known* k = findknown(rawsock(s));
    if (k != nullptr && !k->placed && level == SOL_SOCKET && optname == SO_REUSEADDR &&
        optval != nullptr && optlen >= 4) {
        int value;
        std::memcpy(&value, optval, sizeof value);
        k->reuse = value != 0 ? 1 : 0;
        return 0;
    }
    int rc = ::setsockopt(rawsock(s), level, optname, optval, optlen);
    return rc != 0 ? failed(rc) : rc;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    Known* g = findguard(rawsock(s));
    if (g != nullptr && g->selfrefused && level == SOL_SOCKET && optname == SO_ERROR &&
        optval != nullptr && optlen != nullptr && *optlen >= 4) {
        int code = WSAECONNREFUSED;
        std::memcpy(optval, &code, sizeof code);
        *optlen = sizeof code;
        dropguard(rawsock(s));
        return 0;
    }
    int rc = ::getsockopt(rawsock(s), level, optname, optval, optlen);
    return rc != 0 ? failed(rc) : rc;
}

int ioctlsocket(SOCKET s, long cmd, std::uint32_t* argp) {
    int rc = ::ioctlsocket(rawsock(s), cmd, reinterpret_cast<u_long*>(argp));
    if (rc != 0)
        return failed(rc);
    if (cmd == fionbio)
        if (Known* k = findknown(rawsock(s)); k != nullptr)
            k->nonblocking = *argp != 0;
    return rc;
}

int bind(SOCKET s, const SocketAddress* name, int namelen) {
    placeknown(findknown(rawsock(s)));
    int rc = ::bind(rawsock(s), rawaddr(name), namelen);
    return rc != 0 ? failed(rc) : rc;
}

int connect(SOCKET s, const SocketAddress* name, int namelen) {
    int rc = ::connect(rawsock(s), rawaddr(name), namelen);
    Known* k = findknown(rawsock(s));
    if (rc != 0) {
        rc = failed(rc);
        if (k != nullptr && k->stream && lasterror == WSAEWOULDBLOCK) {
            // Goes on by itself: select sees its end.
            k->connected = true;
            k->connecting = true;
            placeknown(k);
            WSASetLastError(WSAEWOULDBLOCK);
        }
        return rc;
    }
    placeknown(k);
    if (isstream(rawsock(s))) {
        if (k != nullptr)
            k->connected = true;
        if (selfconnected(rawsock(s))) {
            // No peer: nothing may go on it, as after a refused connect.
            ::shutdown(rawsock(s), sdboth);
            return failcode(WSAECONNREFUSED);
        }
    } else if (Known* g = addguard(rawsock(s)); g != nullptr) {
        std::memcpy(&g->peer, name, sizeof g->peer);
    }
    return rc;
}

int listen(SOCKET s, int backlog) {
    // The library itself refuses a socket that was never bound.
    placeknown(findknown(rawsock(s)));
    int rc = ::listen(rawsock(s), backlog);
    return rc != 0 ? failed(rc) : rc;
}

SOCKET accept(SOCKET s, SocketAddress* addr, int* addrlen) {
    ::SOCKET c = ::accept(rawsock(s), rawaddr(addr), addrlen);
    if (c == rawinvalid)
        return failed(invalidsocket);
    addknown(c, true);
    if (Known* k = findknown(c); k != nullptr)
        k->connected = true;
    return ours(c);
}

int WSAFDIsSet(SOCKET s, const SocketSet* set) {
    return ::__WSAFDIsSet(rawsock(s), reinterpret_cast<::fd_set*>(const_cast<SocketSet*>(set)));
}

int getsockname(SOCKET s, SocketAddress* name, int* namelen) {
    int rc = ::getsockname(rawsock(s), rawaddr(name), namelen);
    return rc != 0 ? failed(rc) : rc;
}

int shutdown(SOCKET s, int how) {
    if (nosocket(rawsock(s)))
        return failcode(WSAENOTSOCK);
    // A stream socket on which no connection was made, begun or accepted
    // (a refused connect, a listener) has none to shut down.
    if (const Known* k = findknown(rawsock(s)); k != nullptr && k->stream && !k->connected)
        return failcode(WSAENOTCONN);
    int rc = ::shutdown(rawsock(s), how);
    return rc != 0 ? failed(rc) : rc;
}

int closesocket(SOCKET s) {
    if (nosocket(rawsock(s)))
        return failcode(WSAENOTSOCK);
    int rc = ::closesocket(rawsock(s));
    if (rc == 0) {
        dropguard(rawsock(s));
        dropknown(rawsock(s));
    }
    return rc != 0 ? failed(rc) : rc;
}

int socketroom() {
    // The library has no limit of its own worth asking (Winsock 1.1's
    // iMaxSockets is no longer one); a wide wait holds this many.
    return widesetsize;
}

std::uint32_t(inet_addr)(const char* text) {
    return static_cast<std::uint32_t>(::inet_addr(text));
}

char*(inet_ntoa)(std::uint32_t addr) {
    ::in_addr a;
    std::memcpy(&a, &addr, sizeof a);
    return ::inet_ntoa(a);
}

std::uint16_t(htons)(std::uint16_t v) {
    return ::htons(v);
}

std::uint16_t(ntohs)(std::uint16_t v) {
    return ::ntohs(v);
}

} // namespace plat