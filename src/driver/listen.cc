// Listen mode: a socket bound to the local port (and address) waits for one
// peer, the first TCP connection or the sender of the first UDP datagram; the
// peer is checked against the host and remote port arguments, reported and
// handed to the pump. With -L this repeats, one peer after another.
#include "driver/listen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "net/host.h"
#include "net/port.h"
#include "net/sock.h"
#include "platform/socket.h"
#include "pump/pump.h"

namespace {

constexpr int salen = sizeof(plat::SockAddr); // room for either family
constexpr int textslot = 64; // netbuf holds the peer's text, then the local text here

/// Prints "listening on [address] port ...", "any" for all addresses.
void listeningline(std::int32_t sock) {
    int len = salen;
    if (plat::getsockname(sock, &localsa->in4, &len) < 0)
        notify("local getsockname failed");
    std::strcpy(netbuf, "listening on [");
    if (!anyaddr(*localsa))
        std::strcat(netbuf, addrtext(*localsa));
    else
        std::strcat(netbuf, "any");
    std::strcat(netbuf, "] %d ...");
    notify(netbuf, plat::ntohs(portof(*localsa)));
}

/// The remote port argument: the first positional argument after the host,
/// looked up whole as one port; 0 (any port) when there is none.
std::uint16_t remoteportarg(const RunState* rs) {
    if (rs->nargs <= 0)
        return 0;
    std::uint16_t port = lookupport(rs->args[0], 0);
    if (port == 0)
        fatal("invalid port %s", rs->args[0]);
    return port;
}

/// Makes the listening socket, waits for one peer, checks and reports it.
/// The connection socket, or -1 when no peer could be taken.
std::int32_t awaitpeer(const plat::SockAddr* targetaddr, std::uint16_t remoteport,
                       const plat::SockAddr* localaddr, std::uint16_t localport) {
    std::int32_t listener = opensock(targetaddr, remoteport, localaddr, localport);
    if (listener <= 0)
        return -1;
    if (udpmode != 0) {
        if (localport == 0)
            fatal("UDP listen needs -p arg");
    } else if (plat::listen(listener, 1) < 0) {
        fatal("local listen fuxored");
    }
    if (verbose != 0)
        listeningline(listener);

    // Take the peer.
    int len = salen;
    std::int32_t conn;
    std::int32_t taken;
    if (udpmode != 0) {
        // Peek: the first datagram stays queued as the pump's first data.
        plat::recvfrom(listener, netbuf, bufsize, plat::msgpeek, &remotesa->in4, &len);
        conn = listener;
        taken = plat::connect(listener, &remotesa->in4, plat::addrlength(*remotesa));
    } else {
        conn = plat::accept(listener, &remotesa->in4, &len);
        taken = conn;
        // No second client gets in while this one is served.
        plat::shutandclose(listener);
    }
    if (taken < 0) {
        plat::shutandclose(conn);
        return -1;
    }

    // Describe the peer: its dotted text at the start of netbuf, the local
    // dotted text in the second slot.
    std::memset(netbuf, 0, 2 * textslot);
    len = salen;
    if (plat::getsockname(conn, &localsa->in4, &len) < 0)
        notify("post-rcv getsockname failed");
    std::snprintf(netbuf + textslot, textslot, "%s", addrtext(*localsa));
    std::uint16_t peerport = plat::ntohs(portof(*remotesa));
    std::snprintf(netbuf, textslot, "%s", addrtext(*remotesa));
    HostRecord* peer = gethostpoop(netbuf, numeric, 0);
    errno = 0;

    bool invalid = (targetaddr != nullptr && !sameaddr(peer->addrs[0], *targetaddr)) ||
                   (remoteport != 0 && remoteport != peerport);
    if (invalid)
        fatal("invalid connection to [%s] from %s [%s] %d", netbuf + textslot, peer->name,
              peer->dotted[0], peerport);
    notify("connect to [%s] from %s [%s] %d", netbuf + textslot, peer->name, peer->dotted[0],
           peerport);
    // The record is needed only for the report; a listener that serves peer
    // after peer must not keep one per connection.
    std::free(peer);
    return conn;
}

} // namespace

void listenloop(RunState* rs) {
    for (bool first = true;; first = false) {
        if (!first && rs->hostarg != nullptr) {
            // Looked up afresh each cycle; the record it replaces is dropped.
            HostRecord* old = rs->target;
            rs->target = gethostpoop(rs->hostarg, numeric, rs->hostfamily);
            rs->targetaddr = &rs->target->addrs[0];
            std::free(old);
        }
        std::uint16_t remoteport = remoteportarg(rs);
        if (rs->localaddr == nullptr) {
            // Without -s every cycle binds to all addresses, not to the local
            // address the previous connection happened to use.
            *localsa = plat::SockAddr{};
        }
        errno = 0;
        netsock = awaitpeer(rs->targetaddr, remoteport, rs->localaddr, rs->localport);
        if (netsock <= 0)
            fatal("no connection");
        int status = pump(netsock);
        if (verbose > 1)
            notify(" sent %lld, rcvd %lld", static_cast<long long>(sentcount),
                   static_cast<long long>(rcvdcount));
        if (!rs->relisten)
            std::exit(status);
        if (status != 0) {
            // A pump that gave up writing leaves the connection open: close it,
            // so that the peer is not left hanging and no descriptor stays
            // behind for each cycle. When the pump closed it already, the
            // close fails quietly.
            closekeeperror(netsock);
        }
    }
}
