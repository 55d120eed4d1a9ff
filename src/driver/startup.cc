// The program's start-up: the exit handler that puts the console back and
// frees the buffers, the console capture, the socket library's start and the
// buffers every mode shares.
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
    consoleout = plat::GetStdHandle(plat::stdoutputhandle);
    if (consoleout == plat::invalidhandle)
        consoleout = 0;
    if (consoleout != 0) {
        plat::ConsoleScreenBufferInfo info{};
        plat::GetConsoleScreenBufferInfo(consoleout, &info);
        defaultattr = info.wAttributes;
    }
    wsinit();
    localsa = static_cast<plat::SocketAddress*>(Hmalloc(sizeof(plat::SocketAddress)));
    remotesa = static_cast<plat::SocketAddress*>(Hmalloc(sizeof(plat::SocketAddress)));
    inbuf = static_cast<char*>(Hmalloc(bufsize));
    netbuf = static_cast<char*>(Hmalloc(bufsize));
    masterset = static_cast<plat::SocketSet*>(Hmalloc(sizeof(plat::SocketSet)));
    readyset = static_cast<plat::SocketSet*>(Hmalloc(sizeof(plat::SocketSet)));
    portrec = static_cast<PortRecord*>(Hmalloc(sizeof(PortRecord)));
    reuseval = static_cast<std::int32_t*>(Hmalloc(sizeof(std::int32_t)));
    *reuseval = 1;
    hopptr = 4;
    errno = 0;
}
