// Socket set-up as connect mode shows it: the local port and address, bind
// failures, no socket at all, and the source-routing warning.
#include <set>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

/// The lowest descriptor that the process pid would get next, taking its
/// sockets as closed already.
int nextdescriptor(int pid) {
    std::set<int> used;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[256];
        std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n >= 0 && std::string(link, static_cast<size_t>(n)).rfind("socket:", 0) != 0)
            used.insert(fd);
    }
    int fd = 0;
    while (used.count(fd) != 0)
        ++fd;
    return fd;
}

} // namespace

TEST(SocketSetup, LocalPortInUseIsRetriedFourTimesThenFatal) {
    if (under_wine())
        GTEST_SKIP() << "differs under Wine: Wine cannot share a port that a Linux socket "
                        "listens on and, with address reuse on, refuses the bind as ACCES, so the "
                        "ADDRINUSE retries are never reached";
    Listener busy = listen_tcp("0.0.0.0");
    Listener l = listen_tcp();
    std::string lp = port(busy.port);
    std::string why = errsuffix("ADDRINUSE", 10048, 98);
    Result r = run({"-n", "-v", "-p", lp, "127.0.0.1", port(l.port)}, nullin(), 30);
    EXPECT_EQ(r.status, 1);
    std::string retry = "retrying local 0.0.0.0:" + lp + why + "\n";
    EXPECT_EQ(r.err, retry + retry + retry + retry + "Can't grab 0.0.0.0:" + lp + " with bind" +
                         why + "\n");
    Result quiet = run({"-n", "-p", lp, "127.0.0.1", port(l.port)}, nullin(), 30);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "Can't grab 0.0.0.0:" + lp + " with bind" + why + "\n");
    close_fd(busy.fd);
    close_fd(l.fd);
}

TEST(SocketSetup, OtherBindFailuresAreFatalAtOnce) {
    // 0.0.0.1 is no address of this host (every 127.x address is one), so
    // the bind fails before anything is sent.
    double t0 = seconds();
    Result r = run({"-n", "-v", "-s", "0.0.0.1", "-p", "5555", "127.0.0.1", "80"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Can't grab 0.0.0.1:5555 with bind" + errsuffix("ADDRNOTAVAIL", 10049, 99) + "\n");
    EXPECT_LT(seconds() - t0, 4.0) << "bind retried";
}

TEST(SocketSetup, NoSocketIsFatal) {
    if (under_wine())
        GTEST_SKIP() << "differs under Wine: Wine makes sockets in its server process, whose "
                        "descriptor limit is not the program's";
    Listener a = listen_tcp();
    Listener b = listen_tcp();
    // The leak check at exit would need a descriptor of its own.
    Proc p = start({"-n", "-z", "-i", "1", "127.0.0.1", port(a.port), port(b.port)}, nullin(),
                   {"ASAN_OPTIONS=detect_leaks=0"});
    int c = accept_tcp(a);
    ASSERT_GE(c, 0);
    // While the program waits between the ports, no new descriptor is left
    // to it.
    rlimit none{static_cast<rlim_t>(nextdescriptor(p.pid)), 1024};
    ASSERT_EQ(prlimit(p.pid, RLIMIT_NOFILE, &none, nullptr), 0);
    Result r = wait(p);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't get socket" + errsuffix("MFILE", 10024, 24) + "\n");
    EXPECT_EQ(accept_tcp(b, 0.1), -1);
    close_fd(c);
    close_fd(a.fd);
    close_fd(b.fd);
}

TEST(SocketSetup, LocalAddressAndPortAreWhatThePeerSees) {
    SKIP_WITHOUT_PRIVATE_NET();
    Listener l = listen_tcp("0.0.0.0");
    std::uint16_t lp = free_port_block(1);
    Proc p = start({"-s", "127.0.0.2", "-p", port(lp), "127.0.0.1", port(l.port)});
    std::string addr;
    std::uint16_t from = 0;
    int c = accept_tcp(l, 10, &addr, &from);
    ASSERT_GE(c, 0);
    EXPECT_EQ(addr, "127.0.0.2");
    EXPECT_EQ(from, lp);
    close_fd(c);
    EXPECT_EQ(wait(p).status, 0);
    close_fd(l.fd);
}

TEST(SocketSetup, SourceRoutingIsWarnedBeforeEveryConnect) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t base = free_port_block(2);
    std::string range = port(base) + "-" + port(static_cast<std::uint16_t>(base + 1));
    Result r = run({"-n", "-v", "-z", "-g", "127.0.0.3", "127.0.0.1", range});
    EXPECT_EQ(r.status, 0);
    const std::string warn = "Warning: source routing unavailable on this machine, ignoring\n";
    EXPECT_EQ(r.err, warn + warn);
}

// A -p port whose connection to the same end is still held (its socket
// bound with address reuse, as the program's is): the bind succeeds, the
// connect fails with ADDRNOTAVAIL, and the run ends with status 1. Only a
// port drawn at random (-r) is given up for another draw; a port the user
// named is never swapped for one the program picks.
TEST(SocketSetup, ANamedLocalPortWhoseConnectionIsHeldFailsTheConnect) {
    SKIP_WITHOUT_PRIVATE_NET();
    Listener l = listen_tcp();
    const std::uint16_t lp = free_port_block(1);
    int held = connect_tcp(l.port, "127.0.0.1", "127.0.0.1", lp);
    ASSERT_GE(held, 0);
    int accepted = accept_tcp(l);
    ASSERT_GE(accepted, 0);
    Proc p = start({"-n", "-v", "-w", "2", "-p", port(lp), "127.0.0.1", port(l.port)});
    int c = accept_tcp(l, 1.5);
    Result r = wait(p);
    EXPECT_EQ(c, -1) << "connected from another port";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(l.port) + " (?)" +
                         errsuffix("ADDRNOTAVAIL", 10049, 99) + "\n");
    close_fd(c);
    close_fd(accepted);
    close_fd(held);
    close_fd(l.fd);
}
