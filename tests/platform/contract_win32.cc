// Contracts of the Windows backend alone: what the layer changes in the
// runtime's own set-up, and the wait's own socket, which the program never
// sees.
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "contract.h"
#include "platform/console.h"
#include "platform/socket.h"

// Messages on standard error end in "\n" alone: the layer puts the
// descriptor in untranslated mode at the program's first call, which asks
// for the standard output handle.
CONTRACT(StandardError, UntranslatedFromTheFirstCall) {
    plat::GetStdHandle(plat::stdoutputhandle);
    CHECK_EQ(::_setmode(::_fileno(stderr), _O_BINARY), _O_BINARY);
}

// Standard input (the null device here) is read by a thread of the layer's,
// whose end wakes the wait through a socket of the layer's own: beside it a
// read set holds all 64 of the program's sockets, and the wait leaves in the
// set the program's ready sockets alone.
CONTRACT_STDIN(Waiting, SixtyFourSocketsAndStandardInputInOneWait, contract::nullin()) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    plat::SOCKET socks[plat::fdsetsize];
    plat::SocketSet set{};
    for (plat::SOCKET& s : socks) {
        s = contract::udpsocket();
        plat::SocketAddress sa = contract::loopback(0);
        REQUIRE(s != plat::invalidsocket && plat::bind(s, &sa, sizeof sa) == 0);
        set.fd_array[set.fd_count++] = s;
    }
    plat::SOCKET from = contract::udpsocket();
    plat::SocketAddress to = contract::loopback(contract::boundport(socks[plat::fdsetsize - 1]));
    REQUIRE(plat::connect(from, &to, sizeof to) == 0);
    REQUIRE(plat::send(from, "d", 1, 0) == 1);
    const plat::SOCKET last = socks[plat::fdsetsize - 1];
    REQUIRE(contract::arrives(last));
    const plat::TimeValue limit{20, 0};
    plat::SocketSet ready = set;
    int io = plat::waitinput;
    CHECK_EQ(plat::waitready(&ready, nullptr, &limit, &io), 1);
    CHECK_EQ(ready.fd_count, 1u);
    CHECK_EQ(ready.fd_array[0], last);
    char c;
    CHECK_EQ(plat::recv(last, &c, 1, 0), 1);
    // The input's end: ready, never counted, and no socket of the set.
    ready = set;
    io = plat::waitinput;
    CHECK_EQ(plat::waitready(&ready, nullptr, &limit, &io), 0);
    CHECK_EQ(ready.fd_count, 0u);
    CHECK_EQ(io, plat::waitinput);
    CHECK_EQ(plat::_read(0, &c, 1), 0);
    for (plat::SOCKET s : socks)
        plat::closesocket(s);
    plat::closesocket(from);
}
