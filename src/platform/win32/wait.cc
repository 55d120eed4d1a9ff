// The socket library's one wait over the library's select: select on the
// three sets, and waitready, the pump's wait, on the read and write sets and
// the standard streams, in the same steps as the POSIX backend's: what is
// asked is collected (the sockets, then the standard streams), the deadline
// set, the system waits, what it found is translated into what the library
// reports of each socket (the guards, guard.cc) and of the streams, and the
// decision taken whether to wait on.
//
// The library's select takes sockets only. Standard input and output are
// asked first, without waiting: when one is ready the sockets are only
// looked at; when a read of standard input would wait, a helper thread makes
// that read (helper.cc, for streams.cc; a write of standard output that may
// wait is a helper's already), which then sends a datagram to a socket of the
// layer's own, the wake socket, that the wait holds in its read set beside the
// program's sockets until that ends. That socket is the layer's alone: it is
// in no table of the program's sockets, takes no place of the 64 of a set,
// and a handle of the program's that has its value is no socket to any call
// of the layer's. Standard output that no helper writes cannot be asked: a
// write may wait, so it always counts as ready.
#include <winsock.h>

#include <windows.h>

#include <iterator>

#include "platform/socket.h"
#include "platform/win32/internal.h"

namespace plat {

// The wake socket: a datagram socket on the loopback connected to itself,
// made at the first wait that needs it and closed when the library is
// released for good. wakelock keeps the helper's send apart from its
// closing; wakebroken: it could not be made (or did not carry its test
// datagram), and is not tried again until the library starts anew.
::SOCKET wakesock = rawinvalid;

namespace {

bool wakebroken = false;
CRITICAL_SECTION wakelock;
bool wakelockmade = false;

/// True when a set of the program's (of either room) holds the wake
/// socket's value, no handle of the program's; with alsoinvalid, or the
/// library's invalid handle's (the wide wait refuses that one itself).
template <typename Set> bool holdswake(const Set* set, bool alsoinvalid) {
    if (set == nullptr || wakesock == rawinvalid)
        return false;
    for (std::uint32_t i = 0; i < set->fd_count && i < std::size(set->fd_array); ++i) {
        const auto h = static_cast<::SOCKET>(static_cast<std::uint32_t>(set->fd_array[i]));
        if (h == wakesock || (alsoinvalid && h == rawinvalid))
            return true;
    }
    return false;
}

} // namespace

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

namespace {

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
        wide.fd_array[wide.fd_count++] = rawsock(readfds->fd_array[i]);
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

/// What the library reports of the sockets of the sets, from the rc handles
/// its select found ready: the guards' corrections. A select that found
/// nothing shows a connected datagram socket whose peer's host refused a
/// datagram as readable; a connect found complete that met itself goes to
/// the except set; sockets that only other senders' datagrams made readable
/// are taken out. Returns the count of ready handles; *settled tells that no
/// guard had anything to look at, so that the wait ends with that count.
int readiness(SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
              const SocketSet& askedread, int rc, bool* settled) {
    if (rc == 0 && readfds != nullptr && nguarded > 0)
        rc = refusedpeers(readfds, askedread);
    *settled = rc == 0 || (nguarded == 0 && (writefds == nullptr || !connectpending()));
    if (*settled)
        return rc;
    rc += moveselfconnected(writefds, exceptfds);
    return rc - dropforeignready(readfds);
}

/// select, with the wake socket wake (unless rawinvalid) held in the read
/// set as well: *woken tells whether it was ready, and ends the wait.
int selectwith(int nfds, SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
               const TimeValue* timeout, ::SOCKET wake, bool* woken) {
    // The library ignores the first argument.
    *woken = false;
    if (holdswake(readfds, false) || holdswake(writefds, false) || holdswake(exceptfds, false))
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
        bool settled;
        rc = readiness(readfds, writefds, exceptfds, askedread, rc, &settled);
        if (settled || rc > 0 || *woken || timeover(timeout, start))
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

namespace {

/// The library's view of a wide set: the layout of its own sets, whose size
/// a program declares (the count says how many handles it holds).
::fd_set* rawwide(WideSocketSet* set) {
    return reinterpret_cast<::fd_set*>(set);
}

/// The ends of connects that select found: every connect found ended is
/// under way no more, and one that failed made no connection (a shutdown
/// of it fails here, as the library fails it, without asking); a connect
/// found complete that met itself goes from the write set to the except
/// set, as a refusal (the guard of the narrow wait's, for wide sets). How
/// the count of ready handles changes.
int settlewide(WideSocketSet* writefds, WideSocketSet* exceptfds) {
    for (std::uint32_t i = 0; exceptfds != nullptr && i < exceptfds->fd_count; ++i) {
        Known* k = findknown(rawsock(exceptfds->fd_array[i]));
        if (k != nullptr && k->connecting)
            k->connecting = k->connected = false;
    }
    return moveselfconnected(writefds, exceptfds);
}

} // namespace

int selectwide(WideSocketSet* writefds, WideSocketSet* exceptfds, const TimeValue* timeout) {
    const std::uint32_t w = writefds != nullptr ? writefds->fd_count : 0;
    const std::uint32_t e = exceptfds != nullptr ? exceptfds->fd_count : 0;
    if (w > widesetsize || e > widesetsize || w + e == 0)
        return failcode(WSAEINVAL);
    if (holdswake(writefds, true) || holdswake(exceptfds, true))
        return failcode(WSAENOTSOCK); // no handle of the program's
    ::timeval tv{};
    if (timeout != nullptr)
        tv = ::timeval{timeout->tv_sec, timeout->tv_usec};
    int rc = ::select(0, nullptr, writefds != nullptr ? rawwide(writefds) : nullptr,
                      exceptfds != nullptr ? rawwide(exceptfds) : nullptr,
                      timeout != nullptr ? &tv : nullptr);
    if (rc == SOCKET_ERROR)
        return failed(rc);
    return rc + settlewide(writefds, exceptfds);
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
        ending =
            ::ioctlsocket(rawsock(readfds->fd_array[i]), FIONREAD, &waiting) != 0 || waiting == 0;
    }
    ::WSASetLastError(before);
    return ending;
}

// One wait of waitready: the sets as asked, what the helpers' calls have
// come to, the wake socket, and how long each round may take.
struct SelectWait {
    SocketSet* readfds; // the sets, either may be null
    SocketSet* writefds;
    SocketSet askedread; // the sets as asked, for each round anew
    SocketSet askedwrite;
    std::uint32_t socks;      // the handles asked for, in both sets
    int watch;                // the standard streams asked for
    InputKind kind;           // what a read of standard input would do now
    InputKind outkind;        // what a write of standard output would do now
    bool inputnow, outputnow; // what the wait watches of them is ready now
    bool helped;              // a helper's call is under way
    ::SOCKET wake;            // held in the read set, or rawinvalid
    bool woken;               // the wake socket was ready
    const TimeValue* timeout; // the caller's (null: none)
    const TimeValue* limit;   // this round's
    TimeValue none;           // no wait at all
    TimeValue step;           // a step of a wait no helper can wake
    ::timeval left;           // what is left of the time-out
    DWORD start;              // when the wait began (GetTickCount)
};

/// What the helpers' calls have come to since w->kind and w->outkind were
/// asked: each still under way is asked again. Whether what the wait
/// watches of standard input and output is ready now goes to w->inputnow
/// and w->outputnow.
void askhelpers(SelectWait* w) {
    if (w->kind == InputKind::helper)
        w->kind = inputkind();
    if (w->outkind == InputKind::helper)
        w->outkind = outputkind();
    w->inputnow = (w->watch & waitinput) != 0 && w->kind == InputKind::ready;
    w->outputnow = (w->watch & waitoutput) != 0 && w->outkind == InputKind::ready;
}

// How long the wait yields to a helper's call just begun before it waits
// for the call's end (microseconds): a read of a pipe that holds data, or a
// write to one with room, ends within it, and wakes nothing.
constexpr LONGLONG briefyield = 50;

/// Yields to the helpers, for briefyield at most, while what the wait asks
/// of them is under way; w->kind and w->outkind become what is ready now.
void yieldtohelpers(SelectWait* w) {
    LARGE_INTEGER freq, start, now;
    ::QueryPerformanceFrequency(&freq);
    ::QueryPerformanceCounter(&start);
    for (;;) {
        ::SwitchToThread();
        askhelpers(w);
        if (w->inputnow || w->outputnow)
            return;
        ::QueryPerformanceCounter(&now);
        if ((now.QuadPart - start.QuadPart) * 1000000 >= briefyield * freq.QuadPart)
            return;
    }
}

// Where no wake socket can be made, a read of the helper's under way is
// looked at after each step of this long (microseconds) of the wait.
constexpr std::int32_t unwokenstep = 20000;

/// Notes the sockets asked for: the sets, as asked, for each round anew.
void collectsockets(SelectWait* w, SocketSet* readfds, SocketSet* writefds) {
    w->readfds = readfds;
    w->writefds = writefds;
    w->askedread = readfds != nullptr ? *readfds : SocketSet{};
    w->askedwrite = writefds != nullptr ? *writefds : SocketSet{};
    w->socks = w->askedread.fd_count + w->askedwrite.fd_count;
}

/// Asks the standard streams that watch asks for, without waiting: what a
/// read of standard input and a write of standard output would do now. While
/// a helper's call is under way, the wait holds the wake socket, and the
/// helpers watch for their calls' ends from here on.
void collectstreams(SelectWait* w, int watch) {
    w->watch = watch;
    w->kind = (watch & waitinput) != 0 ? inputkind() : InputKind::ready;
    w->outkind = (watch & waitoutput) != 0 ? outputkind() : InputKind::ready;
    w->inputnow = (watch & waitinput) != 0 && w->kind == InputKind::ready;
    w->outputnow = (watch & waitoutput) != 0 && w->outkind == InputKind::ready;
    w->wake = rawinvalid;
    if (w->kind == InputKind::helper || w->outkind == InputKind::helper) {
        w->wake = wakesocket();
        if (handedover())
            yieldtohelpers(w);
        // A call that ended before it was watched woke nothing.
        watchhelpers(true);
        askhelpers(w);
        if (w->inputnow || w->outputnow)
            w->wake = rawinvalid;
    }
    w->helped = w->kind == InputKind::helper || w->outkind == InputKind::helper;
}

/// True when there is something to wait on: a socket, the wake socket or a
/// standard stream.
bool waitable(const SelectWait& w) {
    return w.socks > 0 || w.wake != rawinvalid || w.watch != 0;
}

/// Works out how long the first round may take: the time-out (none: no
/// end), nothing when a standard stream is ready now, and a step at a time
/// while a helper's call that cannot wake the wait is under way.
void setdeadline(SelectWait* w, const TimeValue* timeout) {
    const bool unwoken = w->helped && w->wake == rawinvalid;
    w->none = TimeValue{0, 0};
    w->step = TimeValue{0, unwokenstep};
    w->timeout = timeout;
    w->limit = timeout;
    if (w->inputnow || w->outputnow)
        w->limit = &w->none;
    else if (unwoken && millis(timeout) > static_cast<DWORD>(unwokenstep / 1000))
        w->limit = &w->step;
    w->start = ::GetTickCount();
}

/// The system's wait, once: the library's select over the sets and the wake
/// socket, with the guards (selectwith), or a sleep for the round when there
/// is no socket to wait on. The count of ready sockets, or socketerror.
int syswait(SelectWait* w) {
    w->woken = false;
    if (w->socks == 0 && w->wake == rawinvalid) {
        ::Sleep(millis(w->limit));
        return 0;
    }
    return selectwith(16, w->readfds, w->writefds, nullptr, w->limit, w->wake, &w->woken);
}

/// True when the wake socket gets ready within endingwait; the library's
/// last error is left as it was.
bool wakesoon(::SOCKET wake) {
    ::fd_set one;
    one.fd_count = 1;
    one.fd_array[0] = wake;
    ::timeval brief{0, endingwait};
    const int before = ::WSAGetLastError();
    const bool woken = ::select(0, &one, nullptr, nullptr, &brief) == 1;
    ::WSASetLastError(before);
    return woken;
}

/// The bits of the standard streams ready after a round that found rc
/// sockets ready: what the helpers' calls have come to, once the wake
/// socket's datagram is taken off.
int streamsready(SelectWait* w, int rc) {
    // The connection ends (nothing to receive but its end) while the
    // reader's read is under way: input that came in the same moment is
    // taken in this pass too, as a direct read would have it. The wait for
    // it is short, and comes once a connection.
    if (rc > 0 && !w->woken && w->wake != rawinvalid && w->kind == InputKind::helper &&
        endingready(w->readfds))
        w->woken = wakesoon(w->wake);
    if (w->woken)
        drainwake();
    // A helper's call may have ended (when it woke the wait, or while a
    // socket did), or (a console line in parts) the reader reads on.
    if (w->helped)
        askhelpers(w);
    return (w->outputnow ? waitoutput : 0) | (w->inputnow ? waitinput : 0);
}

/// True when the wait goes on after a round that found rc sockets and the
/// streams io ready: it was woken for nothing the caller can take yet, and
/// time is left.
bool waiton(const SelectWait& w, int rc, int io) {
    return rc <= 0 && io == 0 && w.woken && w.limit != &w.none && !timeover(w.timeout, w.start);
}

/// Starts a round anew from the sets as asked (the library's select left
/// only their ready members), for what is left of the time-out.
void askagain(SelectWait* w) {
    if (w->readfds != nullptr)
        *w->readfds = w->askedread;
    if (w->writefds != nullptr)
        *w->writefds = w->askedwrite;
    static_assert(sizeof(::timeval) == sizeof(TimeValue));
    w->limit = reinterpret_cast<const TimeValue*>(timeleft(w->timeout, w->start, &w->left));
}

} // namespace

int waitready(SocketSet* readfds, SocketSet* writefds, const TimeValue* timeout, int* io) {
    const int watch = io != nullptr ? *io & (waitinput | waitoutput) : 0;
    if (io != nullptr)
        *io = 0;
    SelectWait w{};
    collectsockets(&w, readfds, writefds);
    collectstreams(&w, watch);
    if (!waitable(w)) {
        watchhelpers(false);
        plat::WSASetLastError(wsaeinval); // nothing to wait for
        return socketerror;
    }
    setdeadline(&w, timeout);
    int rc;
    int ready = 0;
    for (;;) {
        rc = syswait(&w);
        if (rc < 0)
            break;
        ready = streamsready(&w, rc);
        if (!waiton(w, rc, ready))
            break;
        askagain(&w);
    }
    watchhelpers(false);
    if (io != nullptr && rc >= 0)
        *io = ready;
    return rc;
}

} // namespace plat
