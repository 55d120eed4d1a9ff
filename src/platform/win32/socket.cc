// The socket library over Windows Sockets 1.1 (wsock32). The layer's types
// are the library's own layouts, so addresses, sets, time-outs and entries
// pass through as they are; every call goes straight to the library.
//
// What the layer adds is the last error: the library keeps it in the
// thread's last error, which later calls of any kind may overwrite. Each call
// here that fails copies the library's error into the layer's own, and that
// copy is what WSAGetLastError reports until the next failure or
// WSASetLastError.
//
// And two guards, for stacks that let these through (Wine's, on Linux, lets
// both): a TCP connect that ends connected to its own address and port is
// refused, and a connected datagram socket gets its peer's datagrams only,
// not what other senders had queued before the connect.
//
// The layer also remembers what it made of each socket of its own (its type,
// whether it is non-blocking, whether a connection was made or begun on it),
// so that calls whose outcome that settles do not reach the library: a
// shutdown of a stream socket that never connected, a close or shutdown of a
// handle that is no socket of the layer's (-1, one already closed), and the
// self-connect test of sockets whose connect ended long ago. Each such call
// fails as the library would fail it, with the same error code. Under Wine
// every library call is a round trip to Wine's server, so each one counts.
//
// The pump's wait (waitready) also waits for standard input: a read of it
// that would wait is made by a helper thread (streams.cc), which then sends a
// datagram to a socket of the layer's own, the wake socket, that the wait
// holds in its read set beside the program's sockets. That socket is the
// layer's alone: it is in no table of the program's sockets, takes no place
// of the 64 of a set, and a handle of the program's that has its value is
// no socket to any call here.
#include <winsock.h>

#include <windows.h>

#include <cstddef>
#include <cstring>

#include "platform/console.h"
#include "platform/socket.h"
#include "platform/win32/internal.h"

// The library's own invalid handle (its macro names SOCKET, which the layer's
// namespace would take for its own type).
constexpr ::SOCKET rawinvalid = INVALID_SOCKET;

namespace plat {

// The layouts the callers build must be the library's.
static_assert(sizeof(::SOCKET) == sizeof(SOCKET));
static_assert(static_cast<SOCKET>(rawinvalid) == invalidsocket);
static_assert(SOCKET_ERROR == socketerror);
static_assert(FD_SETSIZE == fdsetsize);
static_assert(sizeof(::fd_set) == sizeof(SocketSet));
static_assert(offsetof(::fd_set, fd_count) == offsetof(SocketSet, fd_count));
static_assert(offsetof(::fd_set, fd_array) == offsetof(SocketSet, fd_array));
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

// The wake socket: a datagram socket on the loopback connected to itself,
// made at the first wait that needs it and closed when the library is
// released for good. wakelock keeps the helper's send apart from its
// closing; wakebroken: it could not be made (or did not carry its test
// datagram), and is not tried again until the library starts anew.
::SOCKET wakesock = INVALID_SOCKET;
bool wakebroken = false;
CRITICAL_SECTION wakelock;
bool wakelockmade = false;
int startcount = 0; // starts of the library not yet released

/// Keeps the library's error of the call that just failed; returns result.
template <typename T> T failed(T result) {
    keepfailure();
    return result;
}

/// The library's handle for a handle of the program's; the wake socket's
/// value is no socket of the program's.
::SOCKET raw(SOCKET s) {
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

// What the layer knows of its own sockets, by handle: made by socket,
// accept or dupsocket, and not yet closed. When the table is full, handles
// it does not hold are passed to the library as they are (knownfull).
struct Known {
    ::SOCKET s;
    bool stream;      // a TCP socket
    bool nonblocking; // ioctlsocket fionbio turned on
    bool connected;   // a connection was made, begun or accepted on it
    bool connecting;  // a non-blocking connect whose end select has not seen
    bool placed;      // bound, or given an address by a connect
    int reuse;        // an address-reuse value not yet handed on, -1 for none
    // The guards: a connected datagram socket and its peer, or a TCP socket
    // whose non-blocking connect select found connected to itself (its
    // soerror is a refusal).
    bool guarded;
    bool selfrefused;
    ::sockaddr_in peer;
    int recverror; // an error a look at the queue found, for the next receive
};
constexpr int maxknown = 2 * fdsetsize;
Known known[maxknown];
int nknown = 0;
int nguarded = 0; // entries with a guard
bool knownfull = false;

Known* findknown(::SOCKET s) {
    for (int i = 0; i < nknown; ++i)
        if (known[i].s == s)
            return &known[i];
    return nullptr;
}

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
    k->peer = ::sockaddr_in{};
    k->recverror = 0;
    return k;
}

void dropguard(::SOCKET s) {
    if (Known* k = findguard(s); k != nullptr) {
        k->guarded = false;
        --nguarded;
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

/// True when a TCP socket's local address and port are its peer's.
bool selfconnected(::SOCKET s) {
    ::sockaddr_in local{}, remote{};
    int llen = sizeof local, rlen = sizeof remote;
    if (::getsockname(s, reinterpret_cast<::sockaddr*>(&local), &llen) != 0 ||
        ::getpeername(s, reinterpret_cast<::sockaddr*>(&remote), &rlen) != 0)
        return false;
    return local.sin_port == remote.sin_port && local.sin_addr.s_addr == remote.sin_addr.s_addr;
}

/// True when a datagram from sender is not the connected peer's.
bool foreign(const Known* g, const ::sockaddr_in& sender) {
    return g != nullptr && !g->selfrefused &&
           (sender.sin_port != g->peer.sin_port ||
            sender.sin_addr.s_addr != g->peer.sin_addr.s_addr);
}

char scratch[65536]; // where dropped datagrams go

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
        ::sockaddr_in sin{};
        int slen = sizeof sin;
        int n = ::recvfrom(s, scratch, sizeof scratch, MSG_PEEK,
                           reinterpret_cast<::sockaddr*>(&sin), &slen);
        if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEMSGSIZE) {
            g->recverror = ::WSAGetLastError();
            return true;
        }
        if (!foreign(g, sin))
            return true;
        ::recv(s, scratch, sizeof scratch, 0);
    }
}

/// Adds to readfds (left empty by a select that found nothing) the handles
/// of asked that are connected datagram sockets with an error pending: a
/// refusal the peer's host sent back, which some stacks (Wine's) show only
/// as the socket's pending error, never as a socket ready to read. The error
/// is kept for the next receive, which fails with it as the library fails
/// one after a refused datagram (CONNRESET). Returns how many it added.
int refusedpeers(SocketSet* readfds, const SocketSet& asked) {
    int added = 0;
    for (std::uint32_t i = 0; i < asked.fd_count && i < fdsetsize; ++i) {
        Known* g = findguard(raw(asked.fd_array[i]));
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

/// Keeps in set only the handles for which keep is true; returns how many
/// it took out.
template <typename Keep> int sift(SocketSet* set, Keep keep) {
    if (set == nullptr)
        return 0;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < set->fd_count; ++i)
        if (keep(raw(set->fd_array[i])))
            set->fd_array[kept++] = set->fd_array[i];
    int out = static_cast<int>(set->fd_count - kept);
    set->fd_count = kept;
    return out;
}

/// True when a set of the program's holds the wake socket's value.
bool holdswake(const SocketSet* set) {
    if (set == nullptr || wakesock == rawinvalid)
        return false;
    for (std::uint32_t i = 0; i < set->fd_count && i < fdsetsize; ++i)
        if (static_cast<::SOCKET>(static_cast<std::uint32_t>(set->fd_array[i])) == wakesock)
            return true;
    return false;
}

/// Closes the wake socket, apart from a send of the helper's.
void closewake() {
    if (wakesock == rawinvalid) {
        wakebroken = false;
        return;
    }
    ::EnterCriticalSection(&wakelock);
    ::SOCKET w = wakesock;
    wakesock = rawinvalid;
    ::LeaveCriticalSection(&wakelock);
    ::closesocket(w);
    wakebroken = false;
}

/// The wake socket, made on first use: a datagram socket on the loopback,
/// non-blocking, connected to its own address so that only its own
/// datagrams reach it, and tried once with one. rawinvalid when it cannot
/// be made; the library's last error is left as it was.
::SOCKET wakesocket() {
    if (wakesock != rawinvalid || wakebroken || !wakelockmade)
        return wakesock;
    const int before = ::WSAGetLastError();
    ::SOCKET w = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ::sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    u_long on = 1;
    bool ok = w != rawinvalid && ::bind(w, reinterpret_cast<::sockaddr*>(&sin), sizeof sin) == 0 &&
              ::getsockname(w, reinterpret_cast<::sockaddr*>(&sin), &len) == 0 &&
              ::connect(w, reinterpret_cast<::sockaddr*>(&sin), sizeof sin) == 0 &&
              ::ioctlsocket(w, FIONBIO, &on) == 0 && ::send(w, "w", 1, 0) == 1;
    if (ok) {
        ::fd_set one;
        one.fd_count = 1;
        one.fd_array[0] = w;
        ::timeval second{1, 0};
        char c;
        ok = ::select(0, &one, nullptr, nullptr, &second) == 1 && ::recv(w, &c, 1, 0) == 1;
    }
    if (!ok) {
        if (w != rawinvalid)
            ::closesocket(w);
        wakebroken = true;
    } else {
        ::EnterCriticalSection(&wakelock);
        wakesock = w;
        ::LeaveCriticalSection(&wakelock);
    }
    ::WSASetLastError(before);
    return wakesock;
}

/// Takes one datagram off the wake socket.
void drainwake() {
    char c[16];
    const int before = ::WSAGetLastError();
    ::recv(wakesock, c, sizeof c, 0);
    ::WSASetLastError(before);
}

/// A read set with room for the program's 64 handles and the wake socket.
struct WideSet {
    u_int fd_count;
    ::SOCKET fd_array[fdsetsize + 1];
};

/// The library's select, with wake (unless rawinvalid) in the read set
/// beside the program's handles: *woken tells whether it was ready. The
/// count and the sets are the program's alone.
int rawselect(int nfds, SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
              ::timeval* tv, ::SOCKET wake, bool* woken) {
    *woken = false;
    if (wake == rawinvalid)
        return ::select(nfds, reinterpret_cast<::fd_set*>(readfds),
                        reinterpret_cast<::fd_set*>(writefds),
                        reinterpret_cast<::fd_set*>(exceptfds), tv);
    WideSet wide;
    wide.fd_count = 0;
    for (std::uint32_t i = 0; readfds != nullptr && i < readfds->fd_count && i < fdsetsize; ++i)
        wide.fd_array[wide.fd_count++] = raw(readfds->fd_array[i]);
    wide.fd_array[wide.fd_count++] = wake;
    int rc =
        ::select(nfds, reinterpret_cast<::fd_set*>(&wide), reinterpret_cast<::fd_set*>(writefds),
                 reinterpret_cast<::fd_set*>(exceptfds), tv);
    if (rc == SOCKET_ERROR)
        return rc;
    std::uint32_t kept = 0;
    for (u_int i = 0; i < wide.fd_count; ++i) {
        if (wide.fd_array[i] == wake) {
            *woken = true;
            --rc;
        } else if (readfds != nullptr) {
            readfds->fd_array[kept++] = ours(wide.fd_array[i]);
        }
    }
    if (readfds != nullptr)
        readfds->fd_count = kept;
    return rc;
}

} // namespace

void keepfailure() {
    lasterror = ::WSAGetLastError();
    keepsyserror();
}

void wakeprepare() {
    if (!wakelockmade) {
        ::InitializeCriticalSection(&wakelock);
        wakelockmade = true;
    }
}

void wakewaiter() {
    // From the helper thread: the lock keeps the socket from closing under
    // the send. A full socket has wakes enough waiting already.
    ::EnterCriticalSection(&wakelock);
    if (wakesock != rawinvalid)
        ::send(wakesock, "w", 1, 0);
    ::LeaveCriticalSection(&wakelock);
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
    if (::DuplicateHandle(self, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(raw(s))), self,
                          &dup, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        keepsyserror();
        lasterror = WSAENOTSOCK;
        return invalidsocket;
    }
    ::SOCKET d = static_cast<::SOCKET>(reinterpret_cast<std::uintptr_t>(dup));
    if (const Known* k = findknown(raw(s)); k != nullptr) {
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
    Known* k = findknown(raw(s));
    if (k != nullptr && !k->placed && level == SOL_SOCKET && optname == SO_REUSEADDR &&
        optval != nullptr && optlen >= 4) {
        int value;
        std::memcpy(&value, optval, sizeof value);
        k->reuse = value != 0 ? 1 : 0;
        return 0;
    }
    int rc = ::setsockopt(raw(s), level, optname, optval, optlen);
    return rc != 0 ? failed(rc) : rc;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    Known* g = findguard(raw(s));
    if (g != nullptr && g->selfrefused && level == SOL_SOCKET && optname == SO_ERROR &&
        optval != nullptr && optlen != nullptr && *optlen >= 4) {
        int code = WSAECONNREFUSED;
        std::memcpy(optval, &code, sizeof code);
        *optlen = sizeof code;
        dropguard(raw(s));
        return 0;
    }
    int rc = ::getsockopt(raw(s), level, optname, optval, optlen);
    return rc != 0 ? failed(rc) : rc;
}

int ioctlsocket(SOCKET s, long cmd, std::uint32_t* argp) {
    int rc = ::ioctlsocket(raw(s), cmd, reinterpret_cast<u_long*>(argp));
    if (rc != 0)
        return failed(rc);
    if (cmd == fionbio)
        if (Known* k = findknown(raw(s)); k != nullptr)
            k->nonblocking = *argp != 0;
    return rc;
}

int bind(SOCKET s, const SocketAddress* name, int namelen) {
    placeknown(findknown(raw(s)));
    int rc = ::bind(raw(s), rawaddr(name), namelen);
    return rc != 0 ? failed(rc) : rc;
}

int connect(SOCKET s, const SocketAddress* name, int namelen) {
    int rc = ::connect(raw(s), rawaddr(name), namelen);
    Known* k = findknown(raw(s));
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
    if (isstream(raw(s))) {
        if (k != nullptr)
            k->connected = true;
        if (selfconnected(raw(s))) {
            // No peer: nothing may go on it, as after a refused connect.
            ::shutdown(raw(s), sdboth);
            return failcode(WSAECONNREFUSED);
        }
    } else if (Known* g = addguard(raw(s)); g != nullptr) {
        std::memcpy(&g->peer, name, sizeof g->peer);
    }
    return rc;
}

int listen(SOCKET s, int backlog) {
    // The library itself refuses a socket that was never bound.
    placeknown(findknown(raw(s)));
    int rc = ::listen(raw(s), backlog);
    return rc != 0 ? failed(rc) : rc;
}

SOCKET accept(SOCKET s, SocketAddress* addr, int* addrlen) {
    ::SOCKET c = ::accept(raw(s), rawaddr(addr), addrlen);
    if (c == rawinvalid)
        return failed(invalidsocket);
    addknown(c, true);
    if (Known* k = findknown(c); k != nullptr)
        k->connected = true;
    return ours(c);
}

namespace {

/// What is left of a select's time-out started at start (GetTickCount),
/// for a round after one that found only other senders' datagrams; null
/// for no time-out.
::timeval* timeleft(const TimeValue* timeout, DWORD start, ::timeval* tv) {
    if (timeout == nullptr)
        return nullptr;
    long long left = static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec -
                     static_cast<long long>(::GetTickCount() - start) * 1000;
    if (left < 0)
        left = 0;
    tv->tv_sec = static_cast<long>(left / 1000000);
    tv->tv_usec = static_cast<long>(left % 1000000);
    return tv;
}

/// True once the whole time-out started at start has passed.
bool timeover(const TimeValue* timeout, DWORD start) {
    return timeout != nullptr &&
           ::GetTickCount() - start >=
               static_cast<DWORD>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
}

/// A connect found complete on a socket that met itself failed: it goes
/// from the write set to the except set. Only a connect whose end this is
/// can have met itself; a socket the layer does not know is looked at each
/// time. Returns how the count of ready handles changes.
int moveselfconnected(SocketSet* writefds, SocketSet* exceptfds) {
    int toexcept = 0;
    int moved = sift(writefds, [&](::SOCKET h) {
        Known* k = findknown(h);
        if (k != nullptr && !k->connecting)
            return true;
        if (k != nullptr)
            k->connecting = false;
        if (!isstream(h) || !selfconnected(h))
            return true;
        ::shutdown(h, sdboth);
        if (Known* g = addguard(h); g != nullptr)
            g->selfrefused = true;
        if (exceptfds != nullptr && !WSAFDIsSet(ours(h), exceptfds) &&
            exceptfds->fd_count < fdsetsize) {
            exceptfds->fd_array[exceptfds->fd_count++] = ours(h);
            ++toexcept;
        }
        return false;
    });
    return toexcept - moved;
}

/// Takes out of the read set the guarded datagram sockets that only other
/// senders' datagrams made readable; the count of those taken out.
int dropforeignready(SocketSet* readfds) {
    return sift(readfds, [](::SOCKET h) {
        Known* g = findguard(h);
        return g == nullptr || g->selfrefused || peerwaiting(h, g);
    });
}

} // namespace

namespace {

/// select, with the wake socket wake (unless rawinvalid) held in the read
/// set as well: *woken tells whether it was ready, and ends the wait.
int selectwith(int nfds, SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
               const TimeValue* timeout, ::SOCKET wake, bool* woken) {
    // The library ignores the first argument.
    *woken = false;
    if (holdswake(readfds) || holdswake(writefds) || holdswake(exceptfds))
        return failcode(WSAENOTSOCK); // no handle of the program's
    const DWORD start = ::GetTickCount();
    const SocketSet askedread = readfds != nullptr ? *readfds : SocketSet{};
    const SocketSet askedwrite = writefds != nullptr ? *writefds : SocketSet{};
    const SocketSet askedexcept = exceptfds != nullptr ? *exceptfds : SocketSet{};
    for (;;) {
        ::timeval tv{};
        int rc = rawselect(nfds, readfds, writefds, exceptfds, timeleft(timeout, start, &tv), wake,
                           woken);
        if (rc == SOCKET_ERROR)
            return failed(rc);
        if (rc == 0 && readfds != nullptr && nguarded > 0)
            rc = refusedpeers(readfds, askedread);
        if (rc == 0 || (nguarded == 0 && (writefds == nullptr || !connectpending())))
            return rc;
        rc += moveselfconnected(writefds, exceptfds);
        rc -= dropforeignready(readfds);
        if (rc > 0 || *woken || timeover(timeout, start))
            return rc;
        // Only other senders' datagrams were ready: wait on, for what is
        // left of the time-out.
        if (readfds != nullptr)
            *readfds = askedread;
        if (writefds != nullptr)
            *writefds = askedwrite;
        if (exceptfds != nullptr)
            *exceptfds = askedexcept;
    }
}

} // namespace

int select(int nfds, SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
           const TimeValue* timeout) {
    bool woken;
    return selectwith(nfds, readfds, writefds, exceptfds, timeout, rawinvalid, &woken);
}

int WSAFDIsSet(SOCKET s, const SocketSet* set) {
    return ::__WSAFDIsSet(raw(s), reinterpret_cast<::fd_set*>(const_cast<SocketSet*>(set)));
}

namespace {

/// Milliseconds of a time-out (null: none, as INFINITE).
DWORD millis(const TimeValue* t) {
    if (t == nullptr)
        return INFINITE;
    long long ms = static_cast<long long>(t->tv_sec) * 1000 + (t->tv_usec + 999) / 1000;
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// How long a wait that a connection's end ended gives a read under way to
// end too (microseconds).
constexpr long endingwait = 5000;

/// True when a ready socket of the set has nothing to receive: its
/// connection ends (the peer's close or reset, or an error).
bool endingready(const SocketSet* readfds) {
    if (readfds == nullptr)
        return false;
    const int before = ::WSAGetLastError();
    bool ending = false;
    for (std::uint32_t i = 0; i < readfds->fd_count && !ending; ++i) {
        u_long waiting = 0;
        ending = ::ioctlsocket(raw(readfds->fd_array[i]), FIONREAD, &waiting) != 0 || waiting == 0;
    }
    ::WSASetLastError(before);
    return ending;
}

/// What the helpers' calls have come to since *kind and *outkind were
/// asked: each still under way is asked again. Whether what the wait
/// watches of standard input and output is ready now goes to *inputnow and
/// *outputnow.
void askhelpers(int watch, InputKind* kind, InputKind* outkind, bool* inputnow, bool* outputnow) {
    if (*kind == InputKind::helper)
        *kind = inputkind();
    if (*outkind == InputKind::helper)
        *outkind = outputkind();
    *inputnow = (watch & waitinput) != 0 && *kind == InputKind::ready;
    *outputnow = (watch & waitoutput) != 0 && *outkind == InputKind::ready;
}

// How long the wait yields to a helper's call just begun before it waits
// for the call's end (microseconds): a read of a pipe that holds data, or a
// write to one with room, ends within it, and wakes nothing.
constexpr LONGLONG briefyield = 50;

/// Yields to the helpers, for briefyield at most, while what the wait asks
/// of them is under way; *kind and *outkind become what is ready now.
void yieldtohelpers(int watch, InputKind* kind, InputKind* outkind) {
    LARGE_INTEGER freq, start, now;
    ::QueryPerformanceFrequency(&freq);
    ::QueryPerformanceCounter(&start);
    for (;;) {
        ::SwitchToThread();
        bool inputnow, outputnow;
        askhelpers(watch, kind, outkind, &inputnow, &outputnow);
        if (inputnow || outputnow)
            return;
        ::QueryPerformanceCounter(&now);
        if ((now.QuadPart - start.QuadPart) * 1000000 >= briefyield * freq.QuadPart)
            return;
    }
}

// Where no wake socket can be made, a read of the helper's under way is
// looked at after each step of this long (microseconds) of the wait.
constexpr std::int32_t unwokenstep = 20000;

} // namespace

int waitready(SocketSet* readfds, SocketSet* writefds, const TimeValue* timeout, int* io) {
    // The library's select takes sockets only. Standard input and output
    // are asked first, without waiting: when one is ready the sockets are
    // only looked at; when a read of standard input would wait, a helper
    // makes that read (and a write of standard output that may wait is a
    // helper's already), and the wait holds the wake socket beside the
    // sockets until that ends. Standard output that no helper writes cannot
    // be asked: a write may wait, so it always counts as ready.
    const int watch = io != nullptr ? *io & (waitinput | waitoutput) : 0;
    if (io != nullptr)
        *io = 0;
    InputKind kind = (watch & waitinput) != 0 ? inputkind() : InputKind::ready;
    InputKind outkind = (watch & waitoutput) != 0 ? outputkind() : InputKind::ready;
    bool inputnow = (watch & waitinput) != 0 && kind == InputKind::ready;
    bool outputnow = (watch & waitoutput) != 0 && outkind == InputKind::ready;
    ::SOCKET wake = rawinvalid;
    if (kind == InputKind::helper || outkind == InputKind::helper) {
        wake = wakesocket();
        if (handedover())
            yieldtohelpers(watch, &kind, &outkind);
        // A call that ended before it was watched woke nothing.
        watchhelpers(true);
        askhelpers(watch, &kind, &outkind, &inputnow, &outputnow);
        if (inputnow || outputnow)
            wake = rawinvalid;
    }
    const bool helped = kind == InputKind::helper || outkind == InputKind::helper;
    const bool unwoken = helped && wake == rawinvalid;
    const TimeValue none{0, 0};
    const TimeValue step{0, unwokenstep};
    const TimeValue* limit = timeout;
    if (inputnow || outputnow)
        limit = &none;
    else if (unwoken && millis(timeout) > static_cast<DWORD>(unwokenstep / 1000))
        limit = &step;
    const DWORD start = ::GetTickCount();
    const SocketSet askedread = readfds != nullptr ? *readfds : SocketSet{};
    const SocketSet askedwrite = writefds != nullptr ? *writefds : SocketSet{};
    int rc = 0;
    for (;;) {
        const std::uint32_t socks = (readfds != nullptr ? readfds->fd_count : 0) +
                                    (writefds != nullptr ? writefds->fd_count : 0);
        bool woken = false;
        if (socks > 0 || wake != rawinvalid) {
            rc = selectwith(16, readfds, writefds, nullptr, limit, wake, &woken);
            if (rc < 0) {
                watchhelpers(false);
                return rc;
            }
        } else if (watch != 0) {
            ::Sleep(millis(limit));
        } else {
            watchhelpers(false);
            plat::WSASetLastError(wsaeinval); // nothing to wait for
            return socketerror;
        }
        if (rc > 0 && !woken && wake != rawinvalid && kind == InputKind::helper &&
            endingready(readfds)) {
            // The connection ends (nothing to receive but its end) while the
            // reader's read is under way: input that came in the same moment
            // is taken in this pass too, as a direct read would have it.
            // The wait for it is short, and comes once a connection.
            ::fd_set one;
            one.fd_count = 1;
            one.fd_array[0] = wake;
            ::timeval brief{0, endingwait};
            const int before = ::WSAGetLastError();
            woken = ::select(0, &one, nullptr, nullptr, &brief) == 1;
            ::WSASetLastError(before);
        }
        if (woken)
            drainwake();
        if (helped) {
            // A helper's call may have ended (when it woke the wait, or
            // while a socket did), or (a console line in parts) the reader
            // reads on.
            askhelpers(watch, &kind, &outkind, &inputnow, &outputnow);
        }
        if (rc > 0 || inputnow || outputnow || !woken || limit == &none || timeover(timeout, start))
            break;
        // Woken for nothing the caller can take yet: wait on, for what is
        // left of the time-out.
        if (readfds != nullptr)
            *readfds = askedread;
        if (writefds != nullptr)
            *writefds = askedwrite;
        ::timeval tv;
        const ::timeval* left = timeleft(timeout, start, &tv);
        static_assert(sizeof(::timeval) == sizeof(TimeValue));
        limit = reinterpret_cast<const TimeValue*>(left);
    }
    watchhelpers(false);
    int ready = outputnow ? waitoutput : 0;
    if (inputnow)
        ready |= waitinput;
    if (io != nullptr)
        *io = ready;
    return rc;
}

int send(SOCKET s, const char* buf, int len, int flags) {
    int n = ::send(raw(s), buf, len, flags);
    return n == SOCKET_ERROR ? failed(n) : n;
}

int recv(SOCKET s, char* buf, int len, int flags) {
    if (findguard(raw(s)) != nullptr)
        return recvfrom(s, buf, len, flags, nullptr, nullptr);
    int n = ::recv(raw(s), buf, len, flags);
    return n == SOCKET_ERROR ? failed(n) : n;
}

/// n from a send or receive made with the last error saved as code and sys:
/// a failure that only would have waited becomes wouldwait, with the last
/// error put back.
int nowaitresult(int n, int code, std::uint32_t sys) {
    if (n != socketerror || lasterror != wsaewouldblock)
        return n;
    lasterror = code;
    lastsyserror = sys;
    ::WSASetLastError(code);
    return wouldwait;
}

int sendnowait(SOCKET s, const char* buf, int len) {
    const int code = lasterror;
    const std::uint32_t sys = lastsyserror;
    return nowaitresult(send(s, buf, len, 0), code, sys);
}

int recvnowait(SOCKET s, char* buf, int len) {
    const int code = lasterror;
    const std::uint32_t sys = lastsyserror;
    return nowaitresult(recv(s, buf, len, 0), code, sys);
}

/// A receive on a non-blocking stream socket never waits; on a blocking
/// one, only once the library counts bytes waiting. Datagram sockets, and
/// handles the layer does not know, are left to the ordinary receive. The
/// layer's last error is left alone.
int recvwaiting(SOCKET s, char* buf, int len) {
    const Known* k = findknown(raw(s));
    if (k == nullptr || !k->stream || len < 0)
        return -1;
    if (!k->nonblocking) {
        u_long waiting = 0;
        if (::ioctlsocket(raw(s), FIONREAD, &waiting) != 0 || waiting == 0)
            return -1;
    }
    int n = ::recv(raw(s), buf, len, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

/// The library has no call that sends from a file, so the caller reads and
/// sends.
int sendfromfile(SOCKET, int) {
    return nofilesend;
}

int recvfrom(SOCKET s, char* buf, int len, int flags, SocketAddress* from, int* fromlen) {
    Known* g = findguard(raw(s));
    if (g == nullptr) {
        int n = ::recvfrom(raw(s), buf, len, flags, rawaddr(from), fromlen);
        return n == SOCKET_ERROR ? failed(n) : n;
    }
    if (int code = g->recverror; code != 0) {
        // The error a look at the queue found is this receive's result.
        if (!(flags & MSG_PEEK))
            g->recverror = 0;
        return failcode(code);
    }
    for (;;) {
        ::sockaddr_in sin{};
        int slen = sizeof sin;
        int n = ::recvfrom(raw(s), buf, len, flags, reinterpret_cast<::sockaddr*>(&sin), &slen);
        if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEMSGSIZE)
            return failed(n);
        if (foreign(g, sin)) {
            // Another sender's datagram: dropped unseen, the wait goes on.
            if (flags & MSG_PEEK)
                ::recv(raw(s), scratch, sizeof scratch, 0);
            continue;
        }
        if (from != nullptr) {
            if (fromlen == nullptr || *fromlen < static_cast<int>(sizeof sin))
                return failcode(WSAEFAULT);
            std::memcpy(from, &sin, sizeof sin);
            *fromlen = sizeof sin;
        }
        return n == SOCKET_ERROR ? failed(n) : n;
    }
}

int getsockname(SOCKET s, SocketAddress* name, int* namelen) {
    int rc = ::getsockname(raw(s), rawaddr(name), namelen);
    return rc != 0 ? failed(rc) : rc;
}

int shutdown(SOCKET s, int how) {
    if (nosocket(raw(s)))
        return failcode(WSAENOTSOCK);
    // A stream socket on which no connection was made, begun or accepted
    // (a refused connect, a listener) has none to shut down.
    if (const Known* k = findknown(raw(s)); k != nullptr && k->stream && !k->connected)
        return failcode(WSAENOTCONN);
    int rc = ::shutdown(raw(s), how);
    return rc != 0 ? failed(rc) : rc;
}

int closesocket(SOCKET s) {
    if (nosocket(raw(s)))
        return failcode(WSAENOTSOCK);
    int rc = ::closesocket(raw(s));
    if (rc == 0) {
        dropguard(raw(s));
        dropknown(raw(s));
    }
    return rc != 0 ? failed(rc) : rc;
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
