// Socket set-up: the one place where the program's sockets are made, given
// address reuse, bound to a local address or port and, in connect and scan
// mode, connected (within the -w time when one is given).
#include "net/sock.h"

#include "diag/diag.h"
#include "net/host.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "run/state.h"

int connectreason(std::int32_t sock) {
    int reason = 0;
    int len = sizeof reason;
    plat::getsockopt(sock, plat::solsocket, plat::soerror, reinterpret_cast<char*>(&reason), &len);
    return reason != 0 ? reason : plat::wsaeconnrefused;
}

void warnnoroute() {
    notify("Warning: source routing unavailable on this machine, ignoring");
}

namespace {

/// Connects nnetfd to remotesa within waitsecs seconds: the connect goes on
/// without blocking while select waits for its end. 0 when connected (the
/// socket blocking again), otherwise socketerror with the reason as the last
/// error: the connect's own, or TIMEDOUT when the time ran out.
int timedconnect() {
    std::uint32_t on = 1;
    if (plat::ioctlsocket(nnetfd, plat::fionbio, &on) != 0)
        return plat::socketerror;
    if (plat::connect(nnetfd, &remotesa->in4, plat::addrlength(*remotesa)) != 0) {
        if (plat::WSAGetLastError() != plat::wsaewouldblock)
            return plat::socketerror;
        plat::SocketSet done{1, {nnetfd}};
        plat::SocketSet failed{1, {nnetfd}};
        const plat::TimeValue limit{waitsecs, 0};
        int n = plat::select(16, nullptr, &done, &failed, &limit);
        if (n < 0)
            return plat::socketerror;
        if (n == 0) {
            plat::WSASetLastError(plat::wsaetimedout);
            return plat::socketerror;
        }
        if (plat::WSAFDIsSet(nnetfd, &failed)) {
            plat::WSASetLastError(connectreason(nnetfd));
            return plat::socketerror;
        }
    }
    std::uint32_t off = 0;
    if (plat::ioctlsocket(nnetfd, plat::fionbio, &off) != 0)
        return plat::socketerror;
    plat::WSASetLastError(0); // the would-block of a connect that then succeeded
    return 0;
}

/// Begins connecting nnetfd to remotesa without waiting for the end: 0 when
/// the connect completed or goes on by itself (the socket then stays
/// non-blocking, and its end shows in a wait), otherwise socketerror with
/// the connect's reason as the last error.
int beginconnect() {
    std::uint32_t on = 1;
    if (plat::ioctlsocket(nnetfd, plat::fionbio, &on) != 0)
        return plat::socketerror;
    if (plat::connect(nnetfd, &remotesa->in4, plat::addrlength(*remotesa)) == 0)
        return 0;
    if (plat::WSAGetLastError() != plat::wsaewouldblock)
        return plat::socketerror;
    plat::WSASetLastError(0);
    return 0;
}

/// True when a bind failure means the port is someone else's: in use, or
/// (the library's word for a port another socket holds exclusively) access
/// denied.
bool porttaken(int code) {
    return code == plat::wsaeaddrinuse || code == plat::wsaeacces;
}

/// True when a connect failure means the local port is taken for this
/// remote end: in use, or the address and port pair not available.
bool clashes(int code) {
    return code == plat::wsaeaddrinuse || code == plat::wsaeaddrnotavail;
}

} // namespace

void closekeeperror(std::int32_t sock) {
    const int reason = plat::WSAGetLastError();
    plat::shutandclose(sock);
    plat::WSASetLastError(reason);
}

namespace {

/// Makes nnetfd a new socket of the mode's kind and of family af, never
/// handle 0, with address reuse asked for; no socket at all is fatal.
void newsocket(int af) {
    if (udpmode != 0)
        nnetfd = plat::socket(af, plat::sockdgram, plat::ipprotoudp);
    else
        nnetfd = plat::socket(af, plat::sockstream, plat::ipprototcp);
    if (nnetfd < 0)
        fatal("Can't get socket");
    if (nnetfd == 0) {
        // Handle 0 would pass for standard input: work on a second handle and
        // leave this one open.
        nnetfd = plat::dupsocket(nnetfd);
        if (nnetfd < 0)
            fatal("Can't get socket");
    }
    if (plat::setsockopt(nnetfd, plat::solsocket, plat::soreuseaddr,
                         reinterpret_cast<const char*>(reuseval), 4) == -1)
        notify("nnetfd reuseaddr failed");
}

/// Gives up a port drawn at random that someone else holds, for another
/// draw: says so at -v -v and closes the socket with its error kept.
void dropdrawn(std::uint16_t bindport) {
    if (verbose > 1)
        notify("local %s:%d taken, drawing another", shownaddr(*localsa), bindport);
    closekeeperror(nnetfd);
}

/// Binds nnetfd to localsa (port bindport): a port in use is tried four
/// times, a second apart, and any other failure is fatal; but a port drawn
/// at random that is taken is given up at once, the socket closed with its
/// error kept. True when bound.
bool bindlocal(std::uint16_t bindport, bool drawn) {
    for (int attempt = 1;; ++attempt) {
        if (plat::bind(nnetfd, &localsa->in4, plat::addrlength(*localsa)) == 0)
            return true;
        if (drawn && porttaken(plat::WSAGetLastError())) {
            // A port drawn at random: another draw does better than
            // waiting for this one.
            dropdrawn(bindport);
            return false;
        }
        if (plat::WSAGetLastError() == plat::wsaeaddrinuse) {
            notify("retrying local %s:%d", shownaddr(*localsa), bindport);
            plat::Sleep(1000);
            if (attempt < 4)
                continue;
        }
        fatal("Can't grab %s:%d with bind", shownaddr(*localsa), bindport);
    }
}

/// The family of the socket opensock makes: the remote address's when
/// connecting; when listening the local address's, else the remote one's,
/// else IPv6 under --ipv6, else IPv4.
int socketfamily(const plat::SockAddr* remoteaddr, const plat::SockAddr* bindaddr) {
    const plat::SockAddr* decides = listenmode != 0 && bindaddr != nullptr ? bindaddr : remoteaddr;
    if (decides == nullptr)
        decides = bindaddr;
    if (decides != nullptr)
        return plat::familyof(*decides);
    return addrfamily == plat::afinet6 ? plat::afinet6 : plat::afinet;
}

/// Fills localsa for a socket of family af: the local address when one is
/// given, the port when one is; what else it holds stays, unless it holds
/// the other family (then it becomes that family's unspecified address).
void placelocal(int af, const plat::SockAddr* bindaddr, std::uint16_t bindport) {
    if (plat::familyof(*localsa) != af) {
        *localsa = plat::SockAddr{};
        localsa->in4.sin_family = static_cast<std::uint16_t>(af);
    }
    if (bindaddr != nullptr) {
        const std::uint16_t port = portof(*localsa);
        *localsa = *bindaddr;
        setport(localsa, port);
    }
    if (bindport != 0)
        setport(localsa, plat::htons(bindport));
}

} // namespace

std::int32_t opensock(const plat::SockAddr* remoteaddr, std::uint16_t remoteport,
                      const plat::SockAddr* bindaddr, std::uint16_t bindport, bool drawn,
                      bool begin) {
    plat::WSASetLastError(0);
    const int af = socketfamily(remoteaddr, bindaddr);
    newsocket(af);

    placelocal(af, bindaddr, bindport);
    if (bindaddr != nullptr && plat::familyof(*bindaddr) != af) {
        // A source of the other family than the destination.
        plat::WSASetLastError(plat::wsaeafnosupport);
        fatal("Can't grab %s:%d with bind", shownaddr(*bindaddr), bindport);
    }
    if ((bindaddr != nullptr || bindport != 0) && !bindlocal(bindport, drawn))
        return localtaken;

    if (listenmode != 0)
        return nnetfd;

    *remotesa = *remoteaddr;
    setport(remotesa, plat::htons(remoteport));
    begin = begin && udpmode == 0;
    if (hopcount != 0 && !begin)
        warnnoroute();
    // A negative -w bounds nothing here, as it makes no pause in the UDP
    // probe either.
    int rc = begin ? beginconnect()
             : waitsecs > 0 && udpmode == 0
                 ? timedconnect()
                 : plat::connect(nnetfd, &remotesa->in4, plat::addrlength(*remotesa));
    if (rc == 0)
        return nnetfd;
    if (drawn && clashes(plat::WSAGetLastError())) {
        // The port drawn was free to bind but its connection to this end
        // already exists (one still held by the peer): another draw, as
        // for one taken at bind.
        dropdrawn(bindport);
        return localclash;
    }
    closekeeperror(nnetfd); // the connect's own reason, for the caller's report
    return -1;
}
