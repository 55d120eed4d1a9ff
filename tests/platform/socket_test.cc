// The socket library's contracts over POSIX: error codes, the listen refusal,
// select over a socket set, and sockets kept apart from standard input.
#include "platform/socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/posix/errmap.h"

namespace {

struct Started : testing::Test {
    plat::WSAData data;
    void SetUp() override {
        ASSERT_EQ(plat::WSAStartup(0x0101, &data), 0);
        plat::WSASetLastError(0);
    }
    void TearDown() override { plat::WSACleanup(); }
};

plat::SocketAddress loopback(std::uint16_t port) {
    plat::SocketAddress sa{};
    sa.sin_family = plat::afinet;
    sa.sin_port = plat::htons(port);
    sa.sin_addr = plat::inet_addr("127.0.0.1");
    return sa;
}

std::uint16_t boundport(plat::SOCKET s) {
    plat::SocketAddress sa{};
    int len = sizeof sa;
    EXPECT_EQ(plat::getsockname(s, &sa, &len), 0);
    return plat::ntohs(sa.sin_port);
}

} // namespace

TEST(ErrorMapping, SystemErrorsBecomeSocketCodes) {
    struct Case {
        int err;
        int code;
    } cases[] = {
        {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},   {EINTR, 10004},      {ETIMEDOUT, 10060},
        {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065}, {ECONNRESET, 10054}, {EINVAL, 10022},
        {EBADF, 10009},        {ENOTSOCK, 10038},     {EAGAIN, 10035},     {EADDRNOTAVAIL, 10049},
        {EMFILE, 10024},       {EACCES, 10013},       {EPIPE, 10058},      {ENOTCONN, 10057},
        {EDOM, 10107},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::wsacodeforerrno(c.err), c.code) << std::strerror(c.err);
}

TEST(ErrorMapping, NameServiceFailures) {
    EXPECT_EQ(plat::wsacodeforherrno(1), 11001);
    EXPECT_EQ(plat::wsacodeforherrno(2), 11002);
    EXPECT_EQ(plat::wsacodeforherrno(3), 11003);
    EXPECT_EQ(plat::wsacodeforherrno(4), 11004);
}

TEST(SocketLibrary, CallsBeforeStartUpAreRefused) {
    EXPECT_EQ(plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp), plat::invalidsocket);
    EXPECT_EQ(plat::WSAGetLastError(), plat::wsanotinitialised);
    plat::WSASetLastError(0);
}

TEST_F(Started, StartUpGrantsVersionOneOne) {
    EXPECT_EQ(data.wVersion, 0x0101);
}

TEST_F(Started, RefusedConnectLeavesConnectionRefusedAndErrno) {
    // A bound socket that does not listen refuses connections.
    plat::SOCKET holder = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    plat::SocketAddress sa = loopback(0);
    ASSERT_EQ(plat::bind(holder, &sa, sizeof sa), 0);
    sa = loopback(boundport(holder));
    plat::SOCKET s = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    EXPECT_EQ(plat::connect(s, &sa, sizeof sa), plat::socketerror);
    EXPECT_EQ(plat::WSAGetLastError(), 10061);
    EXPECT_EQ(plat::GetLastError(), static_cast<std::uint32_t>(ECONNREFUSED));
    plat::closesocket(s);
    plat::closesocket(holder);
}

TEST_F(Started, ListenOnASocketNeverBoundFails) {
    plat::SOCKET s = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    EXPECT_LT(plat::listen(s, 1), 0);
    EXPECT_EQ(plat::WSAGetLastError(), plat::wsaeinval);
    plat::SocketAddress sa = loopback(0);
    ASSERT_EQ(plat::bind(s, &sa, sizeof sa), 0);
    EXPECT_EQ(plat::listen(s, 1), 0);
    plat::closesocket(s);
}

TEST_F(Started, SelectReportsOnlyReadySocketsAndTimesOut) {
    plat::SOCKET l = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    plat::SocketAddress sa = loopback(0);
    ASSERT_EQ(plat::bind(l, &sa, sizeof sa), 0);
    ASSERT_EQ(plat::listen(l, 1), 0);
    sa = loopback(boundport(l));
    plat::SOCKET c = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    ASSERT_EQ(plat::connect(c, &sa, sizeof sa), 0);
    plat::SOCKET a = plat::accept(l, nullptr, nullptr);
    ASSERT_GT(a, 2);

    plat::TimeValue tv{0, 1000};
    plat::SocketSet set{};
    set.fd_count = 2;
    set.fd_array[0] = c;
    set.fd_array[1] = a;
    EXPECT_EQ(plat::select(16, &set, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(set.fd_count, 0u);

    ASSERT_EQ(plat::send(a, "hi", 2, 0), 2);
    set.fd_count = 2;
    set.fd_array[0] = c;
    set.fd_array[1] = a;
    EXPECT_EQ(plat::select(16, &set, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(plat::WSAFDIsSet(c, &set));
    EXPECT_FALSE(plat::WSAFDIsSet(a, &set));

    // A peer that closed polls readable, and the receive then gives 0.
    char buf[8];
    EXPECT_EQ(plat::recv(c, buf, sizeof buf, 0), 2);
    plat::closesocket(a);
    set.fd_count = 1;
    set.fd_array[0] = c;
    EXPECT_EQ(plat::select(16, &set, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(plat::recv(c, buf, sizeof buf, 0), 0);
    plat::closesocket(c);
    plat::closesocket(l);
}

TEST_F(Started, SelectOnAnEmptySetOrADeadHandleFails) {
    plat::TimeValue tv{0, 1000};
    plat::SocketSet set{};
    EXPECT_EQ(plat::select(16, &set, nullptr, nullptr, &tv), plat::socketerror);
    EXPECT_EQ(plat::WSAGetLastError(), plat::wsaeinval);
    plat::SOCKET s = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    plat::closesocket(s);
    set.fd_count = 1;
    set.fd_array[0] = s;
    EXPECT_EQ(plat::select(16, &set, nullptr, nullptr, &tv), plat::socketerror);
    EXPECT_EQ(plat::WSAGetLastError(), plat::wsaenotsock);
}

TEST_F(Started, StandardDescriptorsAreNotSockets) {
    for (plat::SOCKET s : {0, 1, 2}) {
        plat::WSASetLastError(0);
        EXPECT_EQ(plat::closesocket(s), plat::socketerror);
        EXPECT_EQ(plat::WSAGetLastError(), plat::wsaenotsock);
    }
}

TEST_F(Started, SocketOpenedAfterStandardInputClosedIsNeverReadAsIt) {
    // Run in a child so that the test process keeps its own standard input.
    pid_t pid = fork();
    if (pid == 0) {
        int fds[2];
        if (pipe(fds) != 0)
            _exit(10);
        dup2(fds[0], 0); // standard input: a pipe holding data
        if (write(fds[1], "x", 1) != 1)
            _exit(11);
        plat::_close(0);
        char c;
        if (plat::_read(0, &c, 1) != -1)
            _exit(1);
        plat::SOCKET s = plat::socket(plat::afinet, plat::sockdgram, plat::ipprotoudp);
        if (s <= 2)
            _exit(2);
        plat::SocketAddress sa = loopback(0);
        plat::bind(s, &sa, sizeof sa);
        sa = loopback(boundport(s));
        plat::connect(s, &sa, sizeof sa);
        plat::send(s, "y", 1, 0); // the socket now holds a datagram
        if (plat::_read(0, &c, 1) != -1 || plat::_isatty(0) != 0 || plat::_kbhit() != 0)
            _exit(3);
        char line[16];
        if (plat::gets(line, sizeof line) != nullptr)
            _exit(4);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Runtime, RandomGeneratorMatchesTheRuntimeSequence) {
    // The runtime's generator from seed 1 starts 41, 18467, 6334.
    plat::srand(1);
    EXPECT_EQ(plat::rand(), 41);
    EXPECT_EQ(plat::rand(), 18467);
    EXPECT_EQ(plat::rand(), 6334);
}
