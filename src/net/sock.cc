// Socket set-up: the one place where the program's sockets are made, given
// address reuse, bound to a local address or port and, in connect and scan
// mode, connected (within the -w time when one is given).
#include "net/sock.h"

#include "diag/diag.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "run/state.h"

namespace {

/// Connects nnetfd to remotesa within waitsecs seconds: the connect goes on
/// without blocking while select waits for its end. 0 when connected (the
/// socket blocking again), otherwise socketerror with the reason as the last
/// error: the connect's own, or TIMEDOUT when the time ran out.
int timedconnect() {
    std::uint32_t on = 1;
    if (plat::ioctlsocket(nnetfd, plat::fionbio, &on) != 0)
        return plat::socketerror;
    if (plat::connect(nnetfd, remotesa, sizeof(plat::SocketAddress)) != 0) {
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
            int reason = 0;
            int len = sizeof reason;
            plat::getsockopt(nnetfd, plat::solsocket, plat::soerror,
                             reinterpret_cast<char*>(&reason), &len);
            plat::WSASetLastError(reason != 0 ? reason : plat::wsaeconnrefused);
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
    if (plat::connect(nnetfd, remotesa, sizeof(plat::SocketAddress)) == 0)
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

/// Makes nnetfd a new socket of the mode's kind, never handle 0, with address
/// reuse asked for; no socket at all is fatal.
void newsocket() {
    if (udpmode != 0)
        nnetfd = plat::socket(plat::afinet, plat::sockdgram, plat::ipprotoudp);
    else
        nnetfd = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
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
        notify("local %s:%d taken, drawing another", plat::inet_ntoa(localsa->sin_addr), bindport);
    closekeeperror(nnetfd);
}

/// Binds nnetfd to localsa (port bindport): a port in use is tried four
/// times, a second apart, and any other failure is fatal; but a port drawn
/// at random that is taken is given up at once, the socket closed with its
/// error kept. True when bound.
bool bindlocal(std::uint16_t bindport, bool drawn) {
    for (int attempt = 1;; ++attempt) {
        if (plat::bind(nnetfd, localsa, sizeof(plat::SocketAddress)) == 0)
            return true;
        if (drawn && porttaken(plat::WSAGetLastError())) {
            // A port drawn at random: another draw does better than
            // waiting for this one.
            dropdrawn(bindport);
            return false;
        }
        if (plat::WSAGetLastError() == plat::wsaeaddrinuse) {
            notify("retrying local %s:%d", plat::inet_ntoa(localsa->sin_addr), bindport);
            plat::Sleep(1000);
            if (attempt < 4)
                continue;
        }
        fatal("Can't grab %s:%d with bind", plat::inet_ntoa(localsa->sin_addr), bindport);
    }
}

} // namespace

std::int32_t opensock(const std::uint32_t* remoteaddr, std::uint16_t remoteport,
                      const std::uint32_t* bindaddr, std::uint16_t bindport, bool drawn,
                      bool begin) {
    plat::WSASetLastError(0);
    newsocket();

    localsa->sin_family = plat::afinet;
    remotesa->sin_family = plat::afinet;
    if (bindaddr != nullptr)
        localsa->sin_addr = *bindaddr;
    if (bindport != 0)
        localsa->sin_port = plat::htons(bindport);
    if ((bindaddr != nullptr || bindport != 0) && !bindlocal(bindport, drawn))
        return localtaken;

    if (listenmode != 0)
        return nnetfd;

    remotesa->sin_addr = *remoteaddr;
    remotesa->sin_port = plat::htons(remoteport);
    begin = begin && udpmode == 0;
    if (hopcount != 0 && !begin)
        notify("Warning: source routing unavailable on this machine, ignoring");
    // A negative -w bounds nothing here, as it makes no pause in the UDP
    // probe either.
    int rc = begin ? beginconnect()
             : waitsecs > 0 && udpmode == 0
                 ? timedconnect()
                 : plat::connect(nnetfd, remotesa, sizeof(plat::SocketAddress));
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
