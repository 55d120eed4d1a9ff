// Start-up and the ways out of the run: the socket library started, the
// console captured, the buffers allocated; at exit, and when an interrupt or
// termination ends the run, the console's colours put back.
#include "driver/startup.h"

#include <cerrno>
#include <cstdlib>

#include "diag/diag.h"
#include "net/port.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "run/state.h"

namespace {

/// Starts the socket library for version 1.1; releases it again when another
/// version is offered. Reports nothing.
void wsinit() {
    plat::WSAData data;
    if (plat::WSAStartup(0x0101, &data) != 0)
        return;
    if ((data.wVersion & 0xff) != 1 || (data.wVersion >> 8) != 1)
        plat::WSACleanup();
}

/// Runs when an interrupt, the console's closing or a shutdown ends the run:
/// the console gets its own colours back, then the default ending follows.
int ctrlrestore(std::uint32_t) {
    if (consoleout != 0)
        plat::SetConsoleTextAttribute(consoleout, defaultattr);
    return 0;
}

} // namespace

void cleanup() {
    if (dumpfile != 0 && dumpfile != plat::invalidhandle)
        plat::CloseHandle(dumpfile);
    if (consoleout != 0)
        plat::SetConsoleTextAttribute(consoleout, defaultattr);
    std::free(localsa);
    std::free(remotesa);
    std::free(inbuf);
    std::free(netbuf);
    std::free(masterset);
    std::free(readyset);
    std::free(portrec);
    localsa = nullptr;
    remotesa = nullptr;
    inbuf = nullptr;
    netbuf = nullptr;
    masterset = nullptr;
    readyset = nullptr;
    portrec = nullptr;
}

void startup() {
    std::atexit(cleanup);
    resetstate();
    consoleout = plat::GetStdHandle(plat::stdoutputhandle);
    if (consoleout == plat::invalidhandle)
        consoleout = 0;
    if (consoleout != 0) {
        plat::ConsoleScreenBufferInfo info{};
        plat::GetConsoleScreenBufferInfo(consoleout, &info);
        defaultattr = info.wAttributes;
        plat::SetConsoleCtrlHandler(ctrlrestore, 1);
    }
    wsinit();
    localsa = static_cast<plat::SockAddr*>(Hmalloc(sizeof(plat::SockAddr)));
    remotesa = static_cast<plat::SockAddr*>(Hmalloc(sizeof(plat::SockAddr)));
    inbuf = static_cast<char*>(Hmalloc(inbufsize));
    netbuf = static_cast<char*>(Hmalloc(netbufsize));
    masterset = static_cast<plat::SocketSet*>(Hmalloc(sizeof(plat::SocketSet)));
    readyset = static_cast<plat::SocketSet*>(Hmalloc(sizeof(plat::SocketSet)));
    portrec = static_cast<PortRecord*>(Hmalloc(sizeof(PortRecord)));
    reuseval = static_cast<std::int32_t*>(Hmalloc(sizeof(std::int32_t)));
    *reuseval = 1;
    errno = 0;
}
