// The socket library's one wait over POSIX poll: select on the three sets
// and waitready on the read and write sets and the standard streams, in the
// same steps as the Windows backend's: what is asked is collected (the
// sockets, then the standard streams), the deadline set, the system waits,
// what it found is translated into what the library reports of each socket
// and of the streams, and the sets keep only their ready members.
#include "platform/socket.h"

#include <cerrno>
#include <poll.h>
#include <time.h>

#include "platform/posix/internal.h"

namespace plat {

namespace {

/// Milliseconds left until deadline (CLOCK_MONOTONIC), at least 0.
int msleft(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                   (deadline.tv_nsec - now.tv_nsec + 999999) / 1000000;
    if (ms < 0)
        return 0;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

/// True when the library waits on the sets as asked: none over its size,
/// something to wait on (a socket or a standard stream), no negative
/// time-out.
bool waitable(SocketSet* const (&sets)[3], const TimeValue* timeout, int watch) {
    std::uint32_t total = 0;
    for (const SocketSet* set : sets)
        if (set != nullptr) {
            if (set->fd_count > fdsetsize)
                return false;
            total += set->fd_count;
        }
    return (total > 0 || watch != 0) &&
           (timeout == nullptr || (timeout->tv_sec >= 0 && timeout->tv_usec >= 0));
}

// One wait: a poll entry per socket, whatever sets it is in, then the
// entries of standard input and output; where in the entries each member of
// each set is; and what the library would report of each socket.
struct PollWait {
    SocketSet* sets[3];            // read, write, except; any may be null
    pollfd fds[3 * fdsetsize + 2]; // the sockets' entries, then the streams'
    int nsocks;                    // the sockets' entries
    int nfds;                      // all entries
    int entry[3][fdsetsize];       // the entry of each member of each set
    bool ready[3 * fdsetsize][3];  // each socket readable, writable, exceptional
    int inat, outat;               // the streams' entries, -1 for none
    int readynow;                  // the streams ready without a poll
    bool bounded;                  // the wait ends at deadline
    timespec deadline;
};

/// The entry of socket h, added with no events when it has none yet.
int entryof(PollWait* w, SOCKET h) {
    for (int j = 0; j < w->nsocks; ++j)
        if (w->fds[j].fd == h)
            return j;
    w->fds[w->nsocks] = pollfd{h, 0, 0};
    return w->nsocks++;
}

/// Gives every member of the sets its entry and the events it waits for;
/// false, with the error recorded, when one is no socket of the library.
bool collectsockets(PollWait* w) {
    w->nsocks = 0;
    for (int k = 0; k < 3; ++k) {
        if (w->sets[k] == nullptr)
            continue;
        for (std::uint32_t i = 0; i < w->sets[k]->fd_count; ++i) {
            const SOCKET h = w->sets[k]->fd_array[i];
            if (!issock(h))
                return false;
            const int j = entryof(w, h);
            w->entry[k][i] = j;
            // A connect under way shows its end as a chance to write.
            short want = k == 0 ? POLLIN : k == 1 ? POLLOUT : POLLPRI;
            if (info(h).connecting)
                want = POLLOUT;
            w->fds[j].events = static_cast<short>(w->fds[j].events | want);
        }
    }
    return true;
}

/// Adds the entries of the standard streams that watch asks for. Input the
/// program closed fails at once when read, and a line that standard input
/// already gave is there without reading: both are ready now, unpolled.
void collectstreams(PollWait* w, int watch) {
    w->nfds = w->nsocks;
    w->inat = w->outat = -1;
    w->readynow = 0;
    if ((watch & waitinput) != 0 && (inputclosed() || inputheld()))
        w->readynow = waitinput;
    if ((watch & waitinput) != 0 && w->readynow == 0) {
        w->inat = w->nfds;
        w->fds[w->nfds++] = pollfd{0, POLLIN, 0};
    }
    if ((watch & waitoutput) != 0) {
        w->outat = w->nfds;
        w->fds[w->nfds++] = pollfd{1, POLLOUT, 0};
    }
}

/// Works out when the wait ends: after the time-out (none: no end), or at
/// once when a standard stream is ready now.
void setdeadline(PollWait* w, const TimeValue* timeout) {
    const TimeValue now{0, 0};
    if (w->readynow != 0)
        timeout = &now;
    w->bounded = timeout != nullptr;
    if (!w->bounded)
        return;
    clock_gettime(CLOCK_MONOTONIC, &w->deadline);
    w->deadline.tv_sec += timeout->tv_sec + timeout->tv_usec / 1000000;
    w->deadline.tv_nsec += static_cast<long>(timeout->tv_usec % 1000000) * 1000;
    if (w->deadline.tv_nsec >= 1000000000) {
        w->deadline.tv_sec += 1;
        w->deadline.tv_nsec -= 1000000000;
    }
}

/// The system's wait: polls every entry once, until the deadline; poll's
/// count, or -1.
int syswait(PollWait* w) {
    for (int j = 0; j < w->nfds; ++j)
        w->fds[j].revents = 0;
    return ::poll(w->fds, static_cast<nfds_t>(w->nfds), w->bounded ? msleft(w->deadline) : -1);
}

/// The bits of the standard streams found ready, with those ready now.
int streamsready(const PollWait& w) {
    int io = w.readynow;
    if (w.inat >= 0 && (w.fds[w.inat].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
        io |= waitinput;
    if (w.outat >= 0 && (w.fds[w.outat].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0)
        io |= waitoutput;
    return io;
}

/// What the library reports of socket h from the events ev a poll found:
/// readable, writable, exceptional in r. A connect under way that ended is
/// settled here; the caller makes it once per socket.
void judge(SOCKET h, short ev, bool* r) {
    r[0] = r[1] = r[2] = false;
    if (info(h).connecting) {
        if ((ev & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return;
        const bool ok = finishconnect(h);
        r[1] = ok;
        r[2] = !ok;
        r[0] = ok && (ev & POLLIN) != 0;
        return;
    }
    r[0] = (ev & (POLLIN | POLLHUP | POLLERR)) != 0;
    r[1] = (ev & (POLLOUT | POLLERR | POLLHUP)) != 0;
    r[2] = (ev & POLLPRI) != 0;
}

/// What the library reports of the socket of entry j from what the poll
/// found: judge's answer, except that only a datagram of a connected
/// socket's peer (or an error) makes it readable.
void readiness(PollWait* w, int j) {
    const SOCKET h = w->fds[j].fd;
    bool* r = w->ready[j];
    judge(h, w->fds[j].revents, r);
    if (r[0] && (w->fds[j].events & POLLIN) && info(h).haspeer)
        r[0] = peerwaiting(h);
}

/// The count of the members of the sets that are ready.
int countready(const PollWait& w) {
    int found = 0;
    for (int k = 0; k < 3; ++k)
        if (w.sets[k] != nullptr)
            for (std::uint32_t i = 0; i < w.sets[k]->fd_count; ++i)
                found += w.ready[w.entry[k][i]][k] ? 1 : 0;
    return found;
}

/// Leaves in each set only its ready members, in their order.
void keepready(PollWait* w) {
    for (int k = 0; k < 3; ++k) {
        SocketSet* set = w->sets[k];
        if (set == nullptr)
            continue;
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < set->fd_count; ++i)
            if (w->ready[w->entry[k][i]][k])
                set->fd_array[kept++] = set->fd_array[i];
        set->fd_count = kept;
    }
}

/// True when the wait goes on after a poll that returned rc and found found
/// sockets and the streams io ready: only other senders' datagrams woke it,
/// and time is left.
bool waiton(const PollWait& w, int rc, int found, int io) {
    return found == 0 && io == 0 && rc != 0 && !(w.bounded && msleft(w.deadline) == 0);
}

/// select's work over the three sets. watch asks for standard input
/// (waitinput: descriptor 0 while the program has it open; closed, it holds
/// /dev/null, which would always be ready) and standard output (waitoutput,
/// descriptor 1); what of them is ready goes to *ioready and ends the wait
/// as a ready socket does, without being counted. With watch, the sets may
/// all be empty.
int pollsets(SocketSet* (&sets)[3], const TimeValue* timeout, int watch, int* ioready) {
    *ioready = 0;
    if (!waitable(sets, timeout, watch))
        return failcode(wsaeinval, EINVAL);
    PollWait w;
    for (int k = 0; k < 3; ++k)
        w.sets[k] = sets[k];
    if (!collectsockets(&w))
        return socketerror;
    collectstreams(&w, watch);
    setdeadline(&w, timeout);
    int found;
    for (;;) {
        const int rc = syswait(&w);
        if (rc < 0)
            return failerrno(errno);
        *ioready = streamsready(w);
        for (int j = 0; j < w.nsocks; ++j)
            readiness(&w, j);
        found = countready(w);
        if (!waiton(w, rc, found, *ioready))
            break;
    }
    keepready(&w);
    return found;
}

} // namespace

int select(int, SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
           const TimeValue* timeout) {
    if (!started())
        return socketerror;
    SocketSet* sets[3] = {readfds, writefds, exceptfds};
    int noio;
    return pollsets(sets, timeout, 0, &noio);
}

namespace {

// One wide wait: a poll entry per socket of either set (a socket in both
// has one), where in the entries each member of each set is, and what the
// library reports of each socket: sendable or connected, exceptional or
// failed.
struct WideWait {
    WideSocketSet* sets[2]; // write, except; either may be null
    pollfd fds[2 * widesetsize];
    int nfds;
    int entry[2][widesetsize];
    bool ready[2 * widesetsize][2];
};

/// The entry of the except set's member i, h: the write set's entry when
/// that set holds h at the same place (as a caller that fills both alike
/// has it) or anywhere else, otherwise a new one.
int wideentry(WideWait* w, std::uint32_t i, SOCKET h) {
    const WideSocketSet* write = w->sets[0];
    if (write != nullptr && i < write->fd_count && write->fd_array[i] == h)
        return w->entry[0][i];
    for (std::uint32_t j = 0; write != nullptr && j < write->fd_count; ++j)
        if (write->fd_array[j] == h)
            return w->entry[0][j];
    w->fds[w->nfds] = pollfd{h, 0, 0};
    return w->nfds++;
}

/// Gives every member of the two sets its entry and events; false, with
/// the error recorded, when one is no socket of the library.
bool collectwide(WideWait* w) {
    w->nfds = 0;
    for (int k = 0; k < 2; ++k) {
        const WideSocketSet* set = w->sets[k];
        for (std::uint32_t i = 0; set != nullptr && i < set->fd_count; ++i) {
            const SOCKET h = set->fd_array[i];
            if (!issock(h))
                return false;
            int j = k == 0 ? w->nfds : wideentry(w, i, h);
            if (k == 0)
                w->fds[w->nfds++] = pollfd{h, 0, 0};
            w->entry[k][i] = j;
            // A connect under way shows its end as a chance to write.
            const short want = k == 0 || info(h).connecting ? POLLOUT : POLLPRI;
            w->fds[j].events = static_cast<short>(w->fds[j].events | want);
        }
    }
    return true;
}

/// Leaves in each set only its ready members, in their order; their count.
int keepwide(WideWait* w) {
    int found = 0;
    for (int k = 0; k < 2; ++k) {
        WideSocketSet* set = w->sets[k];
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; set != nullptr && i < set->fd_count; ++i)
            if (w->ready[w->entry[k][i]][k])
                set->fd_array[kept++] = set->fd_array[i];
        if (set != nullptr)
            set->fd_count = kept;
        found += static_cast<int>(kept);
    }
    return found;
}

/// Milliseconds of a time-out for poll (null: -1, none), held to its range.
int pollms(const TimeValue* timeout) {
    if (timeout == nullptr)
        return -1;
    const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 +
                         (static_cast<long long>(timeout->tv_usec) + 999) / 1000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

} // namespace

int selectwide(WideSocketSet* writefds, WideSocketSet* exceptfds, const TimeValue* timeout) {
    if (!started())
        return socketerror;
    const std::uint32_t w = writefds != nullptr ? writefds->fd_count : 0;
    const std::uint32_t e = exceptfds != nullptr ? exceptfds->fd_count : 0;
    if (w > widesetsize || e > widesetsize || w + e == 0 ||
        (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)))
        return failcode(wsaeinval, EINVAL);
    static WideWait wait; // too large for the stack of a small thread
    wait.sets[0] = writefds;
    wait.sets[1] = exceptfds;
    if (!collectwide(&wait))
        return socketerror;
    if (::poll(wait.fds, static_cast<nfds_t>(wait.nfds), pollms(timeout)) < 0)
        return failerrno(errno);
    for (int j = 0; j < wait.nfds; ++j) {
        bool r[3];
        judge(wait.fds[j].fd, wait.fds[j].revents, r);
        wait.ready[j][0] = r[1];
        wait.ready[j][1] = r[2];
    }
    return keepwide(&wait);
}

int waitready(SocketSet* readfds, SocketSet* writefds, const TimeValue* timeout, int* io) {
    const int watch = io != nullptr ? *io & (waitinput | waitoutput) : 0;
    if (io != nullptr)
        *io = 0;
    if (!started())
        return socketerror;
    SocketSet* sets[3] = {readfds, writefds, nullptr};
    int ready = 0;
    int rc = pollsets(sets, timeout, watch, &ready);
    if (io != nullptr && rc >= 0)
        *io = ready;
    return rc;
}

} // namespace plat
