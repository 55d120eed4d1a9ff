#include "net/sock.h"

#include "diag/diag.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "run/state.h"

std::int32_t opensock(const std::uint32_t* remoteaddr, std::uint16_t remoteport,
                      const std::uint32_t* bindaddr, std::uint16_t bindport) {
    plat::WSASetLastError(0);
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

    localsa->sin_family = plat::afinet;
    remotesa->sin_family = plat::afinet;
    if (bindaddr != nullptr)
        localsa->sin_addr = *bindaddr;
    if (bindport != 0)
        localsa->sin_port = plat::htons(bindport);

    if (bindaddr != nullptr || bindport != 0) {
        for (int attempt = 1;; ++attempt) {
            if (plat::bind(nnetfd, localsa, sizeof(plat::SocketAddress)) == 0)
                break;
            if (plat::WSAGetLastError() == plat::wsaeaddrinuse) {
                notify("retrying local %s:%d", plat::inet_ntoa(localsa->sin_addr), bindport);
                plat::Sleep(1000);
                if (attempt < 4)
                    continue;
            }
            fatal("Can't grab %s:%d with bind", plat::inet_ntoa(localsa->sin_addr), bindport);
        }
    }

    if (listenmode != 0)
        return nnetfd;

    remotesa->sin_addr = *remoteaddr;
    remotesa->sin_port = plat::htons(remoteport);
    if (hopcount != 0)
        notify("Warning: source routing unavailable on this machine, ignoring");
    if (plat::connect(nnetfd, remotesa, sizeof(plat::SocketAddress)) == 0)
        return nnetfd;
    // Keep the connect's own reason for the caller's report.
    int reason = plat::WSAGetLastError();
    plat::closesock(nnetfd);
    plat::WSASetLastError(reason);
    return -1;
}
