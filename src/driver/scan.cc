// Connect and scan mode: every port of every port argument is connected in
// turn (in random order with -r), reported open or not, and, unless -z, given
// to the pump; UDP ports under -z are judged by a two-datagram probe.
#include "driver/scan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "driver/parallel.h"
#include "net/host.h"
#include "net/port.h"
#include "net/sock.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "pump/pump.h"

namespace {

constexpr int maxdraws = 70000;
constexpr int maxlocaldraws = 32; // random local ports tried for one port
constexpr std::uint16_t probeport = 31337;

enum : unsigned char { notinrange = 0, pending = 1, done = 2 };

const plat::SockAddr* scantarget = nullptr;

/// A port number over the whole 16-bit range: the generator gives 15 bits a
/// draw, so two draws make one.
std::uint16_t drawport() {
    unsigned high = static_cast<unsigned>(plat::rand());
    unsigned low = static_cast<unsigned>(plat::rand());
    return static_cast<std::uint16_t>(((high << 15) | low) & 0xffff);
}

/// A random local port: the generator's low 16 bits, moved up by 8192 when
/// below that.
std::uint16_t drawlocalport() {
    std::uint16_t port = static_cast<std::uint16_t>(plat::rand() & 0xffff);
    if (port < 8192)
        port = static_cast<std::uint16_t>(port + 8192);
    return port;
}

/// Probes the connected UDP socket of the current port: one datagram, a
/// pause, a second one. The socket when the port seems open, otherwise -1
/// after closing it (the second send fails when the first drew a refusal).
std::int32_t udptest(std::int32_t sock) {
    if (plat::send(sock, inbuf, 1, 0) != 1)
        notify("udptest first write failed?! errno %d", errno);
    if (waitsecs != 0) {
        // A negative wait is no wait at all, not an endless one; a long one
        // is slept in pieces, as its milliseconds would not fit one count.
        for (std::int32_t left = waitsecs; left > 0; left -= 1000)
            plat::Sleep(static_cast<std::uint32_t>(left < 1000 ? left : 1000) * 1000u);
    } else {
        // A connection attempt elsewhere on the host lets an answer to the
        // first datagram come back before the second one goes out.
        udpmode = 0;
        std::int32_t probe = opensock(scantarget, probeport, nullptr, 0);
        plat::shutandclose(probe);
        udpmode = 1;
    }
    if (plat::send(sock, inbuf, 1, 0) != 1) {
        plat::shutandclose(sock);
        return -1;
    }
    return sock;
}

/// Visits one port: opens it, reports it, closes it and waits the -i
/// interval. The port's status, as reportport gives it.
int visitport(const RunState* rs, std::uint16_t current) {
    const std::uint16_t port = lookupport(nullptr, current); // portrec for the report
    netsock = openport(rs, port, false);
    const int status = reportport(rs, port, netsock > 0);
    plat::shutandclose(netsock);
    if (interval != 0)
        plat::Sleep(static_cast<std::uint32_t>(interval) * 1000u);
    return status;
}

/// Visits every port of every port argument, one after another; the status
/// of the last port.
int scaninturn(RunState* rs) {
    int status = 1;
    for (int a = 0; a < rs->nargs; ++a) {
        std::uint16_t low;
        for (std::uint16_t port = firstport(rs, rs->args[a], &low); low <= port;
             port = nextport(rs, port))
            status = visitport(rs, port);
    }
    return status;
}

} // namespace

std::uint16_t firstport(RunState* rs, char* arg, std::uint16_t* low) {
    std::uint16_t high;
    portrange(arg, low, &high);
    if (high <= *low)
        return *low;
    singlemode = 0;
    if (randomize == 0)
        return high;
    loadports(rs->portblock, *low, high);
    return pickport(rs->portblock);
}

std::uint16_t nextport(RunState* rs, std::uint16_t port) {
    if (randomize != 0)
        return pickport(rs->portblock);
    return static_cast<std::uint16_t>(port - 1);
}

std::int32_t openport(const RunState* rs, std::uint16_t port, bool begin) {
    const bool drawn = rs->localport == 0 && randomize != 0;
    std::uint16_t ourport = drawn ? drawlocalport() : rs->localport;
    std::int32_t sock = opensock(rs->targetaddr, port, rs->localaddr, ourport, drawn, begin);
    for (int draws = 1; sock == localtaken || sock == localclash; ++draws) {
        if (draws >= maxlocaldraws && sock == localclash)
            return -1; // the port did not connect, for the connect's reason
        if (draws >= maxlocaldraws)
            fatal("Can't grab %s:%d with bind", shownaddr(*localsa), ourport);
        ourport = drawlocalport();
        sock = opensock(rs->targetaddr, port, rs->localaddr, ourport, drawn, begin);
    }
    if (sock > 0 && zeroio != 0 && udpmode != 0)
        sock = udptest(sock);
    return sock;
}

int reportport(const RunState* rs, std::uint16_t port, bool open) {
    if (!open) {
        if (singlemode != 0 || verbose > 1 || plat::WSAGetLastError() != plat::wsaeconnrefused)
            notify("%s [%s] %d (%s)", rs->target->name, rs->target->dotted[0], port, portrec->name);
        return 1;
    }
    notify("%s [%s] %d (%s) open", rs->target->name, rs->target->dotted[0], port, portrec->name);
    return zeroio == 0 ? pump(netsock) : 0;
}

void loadports(unsigned char* block, std::uint16_t low, std::uint16_t high) {
    if (block == nullptr)
        fatal("loadports: no block?!");
    if (high == 0)
        fatal("loadports: bogus values %d, %d", low, 0);
    for (std::uint32_t port = high; port >= low && port > 0; --port)
        block[port] = pending;
}

std::uint16_t pickport(unsigned char* block) {
    for (int draw = 0; draw < maxdraws; ++draw) {
        std::uint16_t port = drawport();
        if (block[port] != pending)
            continue;
        block[port] = done;
        if (port == 0)
            break; // 0 is never a port: fall back to the sweep
        return port;
    }
    for (std::uint32_t port = 65535; port >= 1; --port)
        if (block[port] == pending) {
            block[port] = done;
            return static_cast<std::uint16_t>(port);
        }
    return 0;
}

const char* readrange(char* arg, std::uint16_t* low, std::uint16_t* high) {
    *high = 0;
    if (char* dash = std::strchr(arg, '-'); dash != nullptr) {
        *dash = 0;
        *high = lookupport(dash + 1, 0);
        if (*high == 0)
            return dash + 1;
    }
    *low = lookupport(arg, 0);
    return *low == 0 ? arg : nullptr;
}

void portrange(char* arg, std::uint16_t* low, std::uint16_t* high) {
    if (const char* bad = readrange(arg, low, high); bad != nullptr)
        fatal("invalid port %s", bad);
}

void scanports(RunState* rs) {
    if (rs->targetaddr == nullptr)
        fatal("no destination");
    if (rs->nargs <= 0)
        fatal("no port[s] to connect to");
    if (plat::familyof(*rs->targetaddr) == plat::afinet6 && (hopcount != 0 || hopptrs != 0))
        fatal("source routing (-g, -G) is not available to an IPv6 destination");
    if (rs->nargs > 1)
        singlemode = 0;
    scantarget = rs->targetaddr;
    const int width = scanwidth();
    int status = width > 0 ? scanparallel(rs, width) : scaninturn(rs);

    if (verbose > 1)
        notify("sent %lld, rcvd %lld", static_cast<long long>(sentcount),
               static_cast<long long>(rcvdcount));
    plat::WSACleanup();
    std::free(rs->portblock);
    rs->portblock = nullptr;
    std::exit(singlemode != 0 ? status : 0);
}
