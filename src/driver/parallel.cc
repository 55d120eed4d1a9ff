// The parallel zero-I/O scan: up to a given number of TCP connects under way
// at once, each with its own -w limit, all ended by one wait. The ports are
// begun in the order the scan one after another visits them, with the same
// draws of -r, and each is reported in that order as soon as every port
// before it is decided, with the lines, the error endings and the status
// that scan gives.
#include "driver/parallel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "driver/scan.h"
#include "net/port.h"
#include "net/sock.h"
#include "platform/console.h"
#include "platform/socket.h"

namespace {

// One port of the window: begun, and decided or not yet.
struct Entry {
    std::uint16_t port;
    std::int32_t sock;     // its connect under way, -1 once decided
    bool open;             // decided: connected
    Reason why;            // decided not open: why
    std::uint32_t started; // GetTickCount when its connect began
};

// The ports begun and not yet reported, in the scan's order, as a ring: a
// few times more than the connects under way, so that a port that waits out
// its -w holds up the report, not the connects behind it.
constexpr std::uint32_t windowfactor = 4;
Entry* window = nullptr;
std::uint32_t windowsize = 0;
std::uint32_t head = 0;  // the oldest port not reported
std::uint32_t count = 0; // ports in the window
int underway = 0;        // of them, connects not decided

plat::WideSocketSet writes; // the wait's sets, filled anew for each wait
plat::WideSocketSet fails;

// Where the scan's order has come to: the port argument, its low end, and
// the port to begin next when inarg.
struct Cursor {
    int arg = 0;
    std::uint16_t low = 0;
    std::uint16_t port = 0;
    bool inarg = false;
};

Entry& at(std::uint32_t i) {
    return window[(head + i) % windowsize];
}

/// True when both parts of port argument arg name a port, looked up as the
/// scan does without changing arg.
bool validargument(const char* arg) {
    char copy[256];
    std::snprintf(copy, sizeof copy, "%s", arg);
    if (std::strlen(arg) >= sizeof copy)
        return false;
    std::uint16_t low;
    std::uint16_t high;
    return readrange(copy, &low, &high) == nullptr;
}

/// Decides entry e: its connect ended open, or not for the reason code,
/// kept with the system's number code gives; its socket is closed.
void decide(Entry* e, bool open, int code) {
    if (!open) {
        plat::WSASetLastError(code);
        e->why = lastreason();
    }
    plat::shutandclose(e->sock);
    e->open = open;
    e->sock = -1;
    --underway;
}

/// Begins port, the next of the scan's order, at the end of the window.
void begin(const RunState* rs, std::uint16_t port) {
    Entry& e = at(count++);
    e = Entry{port, -1, false, Reason{0, 0}, plat::GetTickCount()};
    const std::int32_t sock = openport(rs, port, true);
    if (sock > 0) {
        e.sock = sock;
        ++underway;
        return;
    }
    e.why = lastreason();
}

/// Reports the head of the window, decided, as the scan one after another
/// reports a port: the source-routing warning of its connect, then its
/// line with the reason it was not open; and leaves the last error as that
/// scan's closing of the port leaves it. The port's status.
int reporthead(const RunState* rs) {
    const Entry e = at(0);
    head = (head + 1) % windowsize;
    --count;
    const std::uint16_t port = lookupport(nullptr, e.port); // portrec for the report
    if (hopcount != 0) {
        plat::WSASetLastError(0);
        warnnoroute();
    }
    if (e.open)
        plat::WSASetLastError(0);
    else
        putback(e.why);
    const int status = reportport(rs, port, e.open);
    if (!e.open)
        plat::shutandclose(-1); // as for a port whose socket was closed already
    return status;
}

/// Reports every decided port at the head of the window; the status of
/// the last one reported, or status when none was.
int reportdecided(const RunState* rs, int status) {
    while (count > 0 && at(0).sock < 0)
        status = reporthead(rs);
    return status;
}

/// Milliseconds left of the earliest -w limit of the connects under way
/// (none without a positive -w), at least 0.
bool earliestlimit(plat::TimeValue* limit) {
    if (waitsecs <= 0)
        return false;
    const std::uint32_t now = plat::GetTickCount();
    const std::uint32_t span = static_cast<std::uint32_t>(waitsecs) * 1000u;
    std::uint32_t least = span;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Entry& e = at(i);
        const std::uint32_t gone = now - e.started;
        if (e.sock >= 0)
            least = gone >= span ? 0 : span - gone < least ? span - gone : least;
    }
    *limit = plat::TimeValue{static_cast<std::int32_t>(least / 1000),
                             static_cast<std::int32_t>(least % 1000) * 1000};
    return true;
}

/// Decides the connects that ran out of their -w limit: timed out.
void decidelate() {
    const std::uint32_t now = plat::GetTickCount();
    const std::uint32_t span = static_cast<std::uint32_t>(waitsecs) * 1000u;
    for (std::uint32_t i = 0; waitsecs > 0 && i < count; ++i) {
        Entry& e = at(i);
        if (e.sock >= 0 && now - e.started >= span)
            decide(&e, false, plat::wsaetimedout);
    }
}

/// The place in the window of the connect of sock, looked for from from;
/// count when it is not there.
std::uint32_t findsock(std::uint32_t from, std::int32_t sock) {
    while (from < count && at(from).sock != sock)
        ++from;
    return from;
}

/// Decides the connects whose sockets set holds: open, or failed for the
/// reason each gives. The set keeps the order of the window, so each is
/// looked for from the last one found (from the start when not there).
void decideset(const plat::WideSocketSet& set, bool open) {
    std::uint32_t from = 0;
    for (std::uint32_t k = 0; k < set.fd_count; ++k) {
        const std::int32_t sock = set.fd_array[k];
        std::uint32_t j = findsock(from, sock);
        if (j == count)
            j = findsock(0, sock);
        if (j == count)
            continue;
        decide(&at(j), open, open ? 0 : connectreason(sock));
        from = j + 1;
    }
}

/// Decides the connects the wait found ended (a failure first); a failed
/// wait decides every connect under way, for the wait's reason.
void decideended(int rc) {
    if (rc >= 0) {
        decideset(fails, false);
        decideset(writes, true);
        return;
    }
    const int why = plat::WSAGetLastError();
    for (std::uint32_t i = 0; i < count; ++i)
        if (Entry& e = at(i); e.sock >= 0)
            decide(&e, false, why);
}

/// One wait for the connects under way: until one ends or the earliest -w
/// limit passes; then the ended and the late ones are decided.
void waitonce() {
    writes.fd_count = fails.fd_count = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        if (const Entry& e = at(i); e.sock >= 0) {
            writes.fd_array[writes.fd_count++] = e.sock;
            fails.fd_array[fails.fd_count++] = e.sock;
        }
    plat::TimeValue limit{};
    const bool bounded = earliestlimit(&limit);
    int rc;
    do
        rc = plat::selectwide(&writes, &fails, bounded ? &limit : nullptr);
    while (rc < 0 && plat::WSAGetLastError() == plat::wsaeintr);
    decideended(rc);
    decidelate();
}

/// Waits for and reports every port of the window; the status of the last
/// one reported, or status when none was.
int drain(const RunState* rs, int status) {
    while (count > 0) {
        if (underway > 0)
            waitonce();
        status = reportdecided(rs, status);
    }
    return status;
}

/// Makes c name the next port of the scan's order, starting the next port
/// argument when one is used up; false when none is left. A port argument
/// that names no port ends the run as the scan one after another ends it:
/// after every port before it is reported.
bool nextinorder(RunState* rs, Cursor* c, int* status) {
    for (;;) {
        if (c->inarg && c->low <= c->port)
            return true;
        if (c->inarg)
            ++c->arg;
        c->inarg = false;
        if (c->arg >= rs->nargs)
            return false;
        if (!validargument(rs->args[c->arg]))
            *status = drain(rs, *status);
        c->port = firstport(rs, rs->args[c->arg], &c->low);
        c->inarg = true;
    }
}

} // namespace

int scanwidth() {
    if (parallel <= 0)
        return 0;
    if (zeroio == 0) {
        notify("--parallel without -z: each open port is served in turn");
        return 0;
    }
    if (udpmode != 0) {
        notify("--parallel: UDP ports are probed one after another");
        return 0;
    }
    const int room = plat::socketroom();
    if (parallel <= room)
        return parallel;
    const int width = room > 1 ? room : 1;
    const Reason kept = lastreason();
    plat::WSASetLastError(0);
    notify("--parallel %d lowered to %d, the sockets this process may open", parallel, width);
    putback(kept);
    return width;
}

int scanparallel(RunState* rs, int width) {
    windowsize = windowfactor * static_cast<std::uint32_t>(width);
    window = static_cast<Entry*>(Hmalloc(static_cast<std::int32_t>(windowsize * sizeof(Entry))));
    head = count = 0;
    underway = 0;
    Cursor c;
    int status = 1;
    bool more = nextinorder(rs, &c, &status);
    while (more) {
        while (more && underway < width && count < windowsize) {
            begin(rs, c.port);
            c.port = nextport(rs, c.port);
            more = nextinorder(rs, &c, &status);
        }
        status = reportdecided(rs, status);
        if (underway > 0)
            waitonce();
        status = reportdecided(rs, status);
    }
    status = drain(rs, status);
    std::free(window);
    window = nullptr;
    return status;
}
