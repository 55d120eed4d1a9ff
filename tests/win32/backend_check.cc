// Checks of the Windows backend of the platform layer, run under Windows or
// Wine: the contracts of platform/socket.h and platform/console.h that the
// program above the layer relies on. A plain program (the cross build has no
// test framework): it prints each failed check and a closing count, and
// exits with 1 when any check failed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "platform/console.h"
#include "platform/socket.h"

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const char* what, long got = 0) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAILED: %s (got %ld)\n", what, got);
}

/// A pipe as runtime descriptors: [0] reads, [1] writes.
bool makepipe(int fds[2]) {
    return ::_pipe(fds, 65536, _O_BINARY) == 0;
}

/// Messages on standard error end in "\n" alone: the descriptor is in
/// untranslated mode from the start.
void stderrisuntranslated() {
    int previous = ::_setmode(::_fileno(stderr), _O_BINARY);
    check(previous == _O_BINARY, "standard error starts untranslated", previous);
}

/// gets takes at most size - 2 characters; the rest of a longer line waits,
/// and _kbhit tells it does.
void getslines() {
    int fds[2];
    if (!makepipe(fds))
        return check(false, "pipe");
    const char* text = "abc\nabcdef\nabcdefghij\nlast";
    ::_write(fds[1], text, static_cast<unsigned>(std::strlen(text)));
    ::_close(fds[1]);
    ::_dup2(fds[0], 0);
    ::_close(fds[0]);
    char buf[8];
    const int size = 8; // room for 6 characters, the caller's "\n" and the zero
    check(plat::gets(buf, size) != nullptr && std::strcmp(buf, "abc") == 0, "short line");
    check(plat::gets(buf, size) != nullptr && std::strcmp(buf, "abcdef") == 0,
          "line of exactly size - 2 characters");
    check(plat::gets(buf, size) != nullptr && std::strcmp(buf, "abcdef") == 0,
          "the newline of a full line was taken with it");
    check(plat::_kbhit() != 0, "_kbhit tells that the rest of a long line waits");
    check(plat::gets(buf, size) != nullptr && std::strcmp(buf, "ghij") == 0,
          "the rest of a long line comes next");
    check(plat::gets(buf, size) != nullptr && std::strcmp(buf, "last") == 0,
          "a last line without newline");
    check(plat::gets(buf, size) == nullptr, "end of input");
    // Closing descriptor 0: again is harmless, and reads fail at once.
    check(plat::_close(0) == 0, "close 0");
    check(plat::_close(0) == -1, "close 0 again fails quietly");
    check(plat::_read(0, buf, sizeof buf) == -1, "read after close");
    check(plat::gets(buf, size) == nullptr, "gets after close");
    check(plat::_isatty(0) == 0, "closed descriptor is no console");
}

/// Only a console counts as one: not the null device, not a pipe.
void consoles() {
    int nul = ::_open("NUL", _O_RDONLY);
    check(nul >= 0 && plat::_isatty(nul) == 0, "the null device is no console", ::_isatty(nul));
    ::_close(nul);
    int fds[2];
    if (makepipe(fds)) {
        check(plat::_isatty(fds[0]) == 0, "a pipe is no console");
        check(plat::_setmode(fds[0], plat::obinary) == plat::obinary, "previous mode");
        ::_close(fds[0]);
        ::_close(fds[1]);
    }
    // A handle that is not a console: the query fails and leaves info alone.
    HANDLE file = ::CreateFileA("NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    plat::ConsoleScreenBufferInfo info;
    std::memset(&info, 0x55, sizeof info);
    int ok = plat::GetConsoleScreenBufferInfo(reinterpret_cast<plat::Handle>(file), &info);
    check(ok == 0 && info.wAttributes == 0x5555, "screen buffer query on a file");
    check(plat::GetLastError() != 0, "the failed query leaves a system error");
    check(plat::SetConsoleTextAttribute(reinterpret_cast<plat::Handle>(file), 7) == 0,
          "attribute on a file");
    ::CloseHandle(file);
    check(plat::GetStdHandle(plat::stdoutputhandle) != plat::invalidhandle, "standard output");
}

void dumpfile() {
    char dir[MAX_PATH];
    char path[MAX_PATH];
    ::GetTempPathA(sizeof dir, dir);
    ::GetTempFileNameA(dir, "smk", 0, path);
    plat::Handle h = plat::CreateFileA(path, plat::genericwrite, plat::filesharereadflag, nullptr,
                                       plat::createalways, plat::fileattributenormal, 0);
    check(h != plat::invalidhandle, "create the dump file");
    std::uint32_t written = 0;
    check(plat::WriteFile(h, "one\ntwo\n", 8, &written, nullptr) != 0 && written == 8,
          "write the dump file", static_cast<long>(written));
    check(plat::CloseHandle(h) != 0, "close the dump file");
    std::FILE* f = std::fopen(path, "rb");
    char back[16] = {};
    size_t n = f != nullptr ? std::fread(back, 1, sizeof back, f) : 0;
    if (f != nullptr)
        std::fclose(f);
    check(n == 8 && std::memcmp(back, "one\ntwo\n", 8) == 0, "dump bytes as written",
          static_cast<long>(n));
    ::DeleteFileA(path);
    check(plat::CreateFileA("Z:\\no\\such\\dir\\x", plat::genericwrite, plat::filesharereadflag,
                            nullptr, plat::createalways, plat::fileattributenormal,
                            0) == plat::invalidhandle,
          "a path that cannot be created");
}

void runtime() {
    // The runtime's generator: the same sequence as the Linux build's.
    plat::srand(1);
    int a = plat::rand();
    int b = plat::rand();
    check(a == 41 && b == 18467, "rand after srand(1)", a);
    std::int64_t t = 0;
    check(plat::_time64(&t) == t && t > 1500000000, "clock", static_cast<long>(t));
}

plat::SocketAddress loopback(std::uint16_t port) {
    plat::SocketAddress sa{};
    sa.sin_family = plat::afinet;
    sa.sin_port = plat::htons(port);
    sa.sin_addr = plat::inet_addr("127.0.0.1");
    return sa;
}

void sockets() {
    // Before start-up every call fails as not initialised.
    check(plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp) == plat::invalidsocket &&
              plat::WSAGetLastError() == plat::wsanotinitialised,
          "socket before start-up", plat::WSAGetLastError());
    plat::WSAData data;
    check(plat::WSAStartup(0x0101, &data) == 0 && data.wVersion == 0x0101, "start-up 1.1",
          data.wVersion);

    plat::SOCKET l = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    check(l > 0, "socket", l);
    check(plat::listen(l, 1) == -1 && plat::WSAGetLastError() == plat::wsaeinval,
          "listen on a socket never bound", plat::WSAGetLastError());
    std::int32_t one = 1;
    check(plat::setsockopt(l, plat::solsocket, plat::soreuseaddr,
                           reinterpret_cast<const char*>(&one), 4) == 0,
          "address reuse");
    plat::SocketAddress sa = loopback(0);
    check(plat::bind(l, &sa, sizeof sa) == 0, "bind");
    int len = sizeof sa;
    check(plat::getsockname(l, &sa, &len) == 0 && sa.sin_port != 0, "getsockname");
    check(plat::listen(l, 1) == 0, "listen");

    // Nothing to accept yet: the poll times out.
    plat::SocketSet set{};
    set.fd_count = 1;
    set.fd_array[0] = l;
    const plat::TimeValue ms{0, 1000};
    check(plat::select(16, &set, nullptr, nullptr, &ms) == 0, "poll times out");

    plat::SOCKET c = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    check(plat::connect(c, &sa, sizeof sa) == 0, "connect", plat::WSAGetLastError());
    set.fd_count = 1;
    set.fd_array[0] = l;
    const plat::TimeValue second{1, 0};
    check(plat::select(16, &set, nullptr, nullptr, &second) == 1 && plat::WSAFDIsSet(l, &set),
          "poll sees the connection");
    plat::SocketAddress peer{};
    len = sizeof peer;
    plat::SOCKET a = plat::accept(l, &peer, &len);
    check(a > 0 && len == 16 && peer.sin_addr == plat::inet_addr("127.0.0.1"), "accept", a);
    check(plat::WSAFDIsSet(c, &set) == 0, "a socket not in the set");

    // A duplicate handle carries the same connection.
    plat::SOCKET d = plat::dupsocket(a);
    check(d > 0 && d != a, "dupsocket", d);
    check(plat::send(c, "ping", 4, 0) == 4, "send");
    char buf[16];
    check(plat::recv(d, buf, sizeof buf, 0) == 4 && std::memcmp(buf, "ping", 4) == 0,
          "recv on the duplicate");
    plat::closesocket(d);

    // A listening socket is not connected: shutting it down fails.
    check(plat::shutdown(l, plat::sdboth) == -1, "shutdown of a listener", plat::WSAGetLastError());
    plat::closesocket(l);

    // The library's last error stays put through other calls until cleared.
    // A port that is bound but not listened on refuses connections.
    plat::SOCKET hold = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    plat::SocketAddress refused = loopback(0);
    plat::bind(hold, &refused, sizeof refused);
    len = sizeof refused;
    plat::getsockname(hold, &refused, &len);
    plat::SOCKET r = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    check(plat::connect(r, &refused, sizeof refused) == -1 &&
              plat::WSAGetLastError() == plat::wsaeconnrefused,
          "refused", plat::WSAGetLastError());
    check(plat::GetLastError() == static_cast<std::uint32_t>(plat::wsaeconnrefused),
          "system error of a socket failure is the library's code",
          static_cast<long>(plat::GetLastError()));
    ::SetLastError(ERROR_BROKEN_PIPE);
    int fds[2];
    if (makepipe(fds)) {
        ::_close(fds[1]);
        check(plat::_read(fds[0], buf, sizeof buf) == 0, "end of a pipe");
        ::_close(fds[0]);
    }
    check(plat::WSAGetLastError() == plat::wsaeconnrefused, "last error kept through other calls",
          plat::WSAGetLastError());
    check(plat::GetLastError() == static_cast<std::uint32_t>(plat::wsaeconnrefused),
          "system error kept through other calls", static_cast<long>(plat::GetLastError()));
    plat::WSASetLastError(0);
    check(plat::WSAGetLastError() == 0 && plat::GetLastError() == 0, "cleared");
    plat::closesocket(r);
    check(plat::closesocket(r) == -1 && plat::WSAGetLastError() == plat::wsaenotsock,
          "closing twice", plat::WSAGetLastError());
    plat::closesocket(hold);
    plat::closesocket(a);
    plat::closesocket(c);

    // UDP: peek leaves the datagram queued and names the sender.
    plat::SOCKET u = plat::socket(plat::afinet, plat::sockdgram, plat::ipprotoudp);
    plat::SocketAddress ua = loopback(0);
    plat::bind(u, &ua, sizeof ua);
    len = sizeof ua;
    plat::getsockname(u, &ua, &len);
    plat::SOCKET s = plat::socket(plat::afinet, plat::sockdgram, plat::ipprotoudp);
    plat::connect(s, &ua, sizeof ua);
    plat::send(s, "dgram", 5, 0);
    plat::SocketAddress from{};
    len = sizeof from;
    check(plat::recvfrom(u, buf, sizeof buf, plat::msgpeek, &from, &len) == 5 && from.sin_port != 0,
          "peek");
    check(plat::recv(u, buf, sizeof buf, 0) == 5 && std::memcmp(buf, "dgram", 5) == 0,
          "the peeked datagram is still there");
    plat::closesocket(s);
    plat::closesocket(u);

    // Lookups and conversions.
    plat::HostEnt* h = plat::gethostbyname("localhost");
    check(h != nullptr && h->h_length == 4 && h->h_addr_list[0] != nullptr &&
              std::memcmp(h->h_addr_list[0], "\x7f\0\0\x01", 4) == 0,
          "gethostbyname localhost");
    std::uint32_t lo = plat::inet_addr("127.0.0.1");
    h = plat::gethostbyaddr(reinterpret_cast<const char*>(&lo), 4, plat::afinet);
    check(h != nullptr && h->h_name != nullptr, "gethostbyaddr 127.0.0.1");
    check(plat::inet_addr("bogus") == plat::inaddrnone, "inet_addr of a name");
    check(std::strcmp(plat::inet_ntoa(plat::inet_addr("10.1.2.3")), "10.1.2.3") == 0, "inet_ntoa");
    check(plat::ntohs(plat::htons(0x1234)) == 0x1234 && plat::htons(1) == 0x0100, "byte order");
    plat::ServEnt* e = plat::getservbyname("telnet", "tcp");
    check(e != nullptr && plat::ntohs(static_cast<std::uint16_t>(e->s_port)) == 23,
          "getservbyname telnet");
    e = plat::getservbyport(plat::htons(25), "tcp");
    check(e != nullptr && std::strcmp(e->s_name, "smtp") == 0, "getservbyport 25");
    check(plat::getservbyname("nosuchservice", "tcp") == nullptr &&
              plat::WSAGetLastError() == plat::wsanodata,
          "unknown service", plat::WSAGetLastError());
    check(plat::WSACleanup() == 0, "clean-up");
}

} // namespace

int main() {
    stderrisuntranslated();
    consoles();
    dumpfile();
    runtime();
    sockets();
    getslines(); // last: it takes over descriptor 0
    std::printf("backend_check: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
