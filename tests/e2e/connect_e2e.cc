// Connect mode and the port scanner against loopback peers.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

const std::string refused = errsuffix("connection refused", 10061, 111);

/// The port numbers of the report lines "... [addr] PORT (name)...", in order.
std::vector<int> reportedports(const std::string& err) {
    std::vector<int> out;
    for (const std::string& line : lines(err)) {
        auto at = line.find("] ");
        if (at != std::string::npos && line.find(" (") != std::string::npos)
            out.push_back(std::stoi(line.substr(at + 2)));
    }
    return out;
}

/// While it lives, this process (and what it starts) is in a network
/// namespace of its own whose loopback is down: 127.0.0.1 is then neither a
/// local address nor reachable, and nothing at all can be reached.
struct LoopbackDown {
    int home = -1;
    bool ok = false;
    LoopbackDown() {
        home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ok = home >= 0 && unshare(CLONE_NEWNET) == 0;
    }
    ~LoopbackDown() {
        if (ok)
            setns(home, CLONE_NEWNET);
        close_fd(home);
    }
};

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

TEST(Connect, CarriesPipedInputOutAndPeerDataBackWithHighBytesAsDots) {
    Listener l = listen_tcp();
    Proc p = start({"127.0.0.1", port(l.port)}, datain("hello\n"));
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_n(c, 6), "hello\n");
    std::string data = "abc~";
    for (int b = 0x7f; b <= 0xff; ++b)
        data.push_back(static_cast<char>(b));
    data += std::string("\0\t\x1b"
                        "z",
                        4);
    send_all(c, data);
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "abc~" + std::string(0x81, '.') +
                         std::string("\0\t\x1b"
                                     "z",
                                     4));
    EXPECT_EQ(r.err, "");
    close_fd(l.fd);
}

TEST(Connect, NullInputStillReceivesUntilThePeerCloses) {
    Listener l = listen_tcp();
    Proc p = start({"127.0.0.1", port(l.port)}, nullin());
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    // End of standard input does not end the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_all(c, "late data\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "late data\n");
    close_fd(l.fd);
}

TEST(Connect, RefusedSinglePortIsReportedWithItsReasonAndFails) {
    std::uint16_t rp;
    int holder = refused_port(&rp);
    Result quiet = run({"127.0.0.1", port(rp)});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
    Result r = run({"-n", "-v", "127.0.0.1", port(rp)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(rp) + " (?)" + refused + "\n");
    close_fd(holder);
}

// A range whose ends are equal is that one port, alone: a refusal of it is
// reported at -v and fails the run, as for a single port, where a scan of
// several ports would keep quiet and end with 0.
TEST(Connect, EqualRangeIsOnePort) {
    std::uint16_t rp;
    int holder = refused_port(&rp);
    Result r = run({"-n", "-v", "127.0.0.1", port(rp) + "-" + port(rp)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(rp) + " (?)" + refused + "\n");
    // With -r too.
    r = run({"-r", "-n", "-v", "127.0.0.1", port(rp) + "-" + port(rp)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(rp) + " (?)" + refused + "\n");
    close_fd(holder);
}

TEST(Connect, ZeroIoReportsOpenPortsWithServiceNames) {
    Listener l = listen_tcp();
    Result r = run({"-n", "-v", "-z", "127.0.0.1", port(l.port)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(l.port) + " (?) open\n");
    EXPECT_EQ(r.out, "");
    close_fd(l.fd);

    // Without -n the port's service name is looked up (a fixed port: only in
    // a network of this process's own).
    Listener http = private_net() ? listen_tcp("127.0.0.1", 80) : Listener{};
    if (http.fd >= 0) {
        Result named = run({"-v", "-z", "127.0.0.1", "80"});
        EXPECT_EQ(named.status, 0);
        EXPECT_NE(named.err.find("[127.0.0.1] 80 (http) open\n"), std::string::npos) << named.err;
        close_fd(http.fd);
    }
}

TEST(Scan, RangeGoesFromTheHighEndDownAndListsRefusalsOnlyAtTwo) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t base = free_port_block(5);
    ASSERT_NE(base, 0);
    Listener a = listen_tcp("127.0.0.1", static_cast<std::uint16_t>(base + 1));
    Listener b = listen_tcp("127.0.0.1", static_cast<std::uint16_t>(base + 3));
    std::string range = port(base) + "-" + port(static_cast<std::uint16_t>(base + 4));

    Result one = run({"-n", "-v", "-z", "127.0.0.1", range});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "(UNKNOWN) [127.0.0.1] " + port(base + 3) + " (?) open\n" +
                           "(UNKNOWN) [127.0.0.1] " + port(base + 1) + " (?) open\n");

    Result two = run({"-n", "-v", "-v", "-z", "127.0.0.1", range});
    EXPECT_EQ(two.status, 0);
    std::vector<std::string> want;
    for (int i = 4; i >= 0; --i) {
        std::string head =
            "(UNKNOWN) [127.0.0.1] " + port(static_cast<std::uint16_t>(base + i)) + " (?)";
        want.push_back(i == 1 || i == 3 ? head + " open" : head + refused);
    }
    std::vector<std::string> got = lines(two.err);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("sent 0, rcvd 0", 0), 0u) << got.back();
    got.pop_back();
    EXPECT_EQ(got, want);
    close_fd(a.fd);
    close_fd(b.fd);
}

TEST(Scan, ReversedOrEqualRangeVisitsOnlyItsFirstPortAndKeepsItsStatus) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t base = free_port_block(3);
    ASSERT_NE(base, 0);
    std::string hi = port(static_cast<std::uint16_t>(base + 2));
    Result r = run({"-n", "-v", "-v", "-z", "127.0.0.1", hi + "-" + port(base)});
    // A single port, so refused means status 1.
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> got = lines(r.err);
    ASSERT_EQ(got.size(), 2u) << r.err;
    EXPECT_EQ(got[0], "(UNKNOWN) [127.0.0.1] " + hi + " (?)" + refused);
}

TEST(Scan, SeveralPortsExitZeroEvenWhenAllFail) {
    std::uint16_t p1, p2;
    int h1 = refused_port(&p1), h2 = refused_port(&p2);
    Result r = run({"-n", "-v", "127.0.0.1", port(p1), port(p2)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    close_fd(h1);
    close_fd(h2);
}

TEST(Scan, RandomOrderVisitsEveryPortOfTheRangeExactlyOnce) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t base = free_port_block(8);
    ASSERT_NE(base, 0);
    std::string range = port(base) + "-" + port(static_cast<std::uint16_t>(base + 7));
    Result r = run({"-r", "-n", "-v", "-v", "-z", "127.0.0.1", range});
    EXPECT_EQ(r.status, 0);
    std::multiset<int> seen;
    for (const std::string& line : lines(r.err)) {
        auto open = line.find("] ");
        if (open == std::string::npos)
            continue;
        seen.insert(std::stoi(line.substr(open + 2)));
    }
    std::multiset<int> want;
    for (int i = 0; i < 8; ++i)
        want.insert(base + i);
    EXPECT_EQ(seen, want) << r.err;
}

TEST(Scan, RandomOrderChangesFromRunToRun) {
    // The generator is seeded from the clock in whole seconds: runs in
    // different seconds draw different orders.
    std::uint16_t base = free_port_block(8);
    ASSERT_NE(base, 0);
    std::string range = port(base) + "-" + port(static_cast<std::uint16_t>(base + 7));
    std::set<std::vector<int>> orders;
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        Result r = run({"-r", "-n", "-v", "-v", "-z", "127.0.0.1", range});
        EXPECT_EQ(r.status, 0);
        std::vector<int> order = reportedports(r.err);
        EXPECT_EQ(order.size(), 8u) << r.err;
        orders.insert(order);
    }
    EXPECT_GE(orders.size(), 2u) << "the same order in every run";
}

TEST(Scan, RandomOrderKeepsTheGivenLocalPort) {
    // A port below 8192, so that it cannot pass for a random one either.
    std::uint16_t lp = 0;
    for (std::uint16_t p = 5000; p < 8000 && lp == 0; ++p) {
        Listener probe = listen_tcp("0.0.0.0", p);
        if (probe.fd >= 0)
            lp = p;
        close_fd(probe.fd);
    }
    ASSERT_NE(lp, 0);
    Listener a = listen_tcp();
    Listener b = listen_tcp();
    Proc p = start({"-r", "-z", "-p", port(lp), "127.0.0.1", port(a.port), port(b.port)});
    for (Listener* l : {&a, &b}) {
        std::string addr;
        std::uint16_t from = 0;
        int c = accept_tcp(*l, 10, &addr, &from);
        ASSERT_GE(c, 0);
        EXPECT_EQ(from, lp);
        close_fd(c);
    }
    EXPECT_EQ(wait(p).status, 0);
    close_fd(a.fd);
    close_fd(b.fd);
}

TEST(Scan, IntervalPacesThePorts) {
    Listener a = listen_tcp();
    Listener b = listen_tcp();
    Proc p = start({"-n", "-z", "-i", "1", "127.0.0.1", port(a.port), port(b.port)});
    int ca = accept_tcp(a);
    double first = seconds();
    int cb = accept_tcp(b);
    double second = seconds();
    EXPECT_GE(ca, 0);
    EXPECT_GE(cb, 0);
    EXPECT_GE(second - first, 0.5) << "the second port was not tried a second later";
    EXPECT_EQ(wait(p).status, 0);
    close_fd(ca);
    close_fd(cb);
    close_fd(a.fd);
    close_fd(b.fd);
}

TEST(Scan, FailuresOtherThanRefusalsAreListedAtOne) {
    if (!private_net())
        GTEST_SKIP() << "needs a private network namespace";
    LoopbackDown down;
    ASSERT_TRUE(down.ok);
    Result r = run({"-n", "-v", "-z", "127.0.0.1", "20", "21"});
    EXPECT_EQ(r.status, 0);
    const std::string why = errsuffix("NETUNREACH", 10051, 101);
    EXPECT_EQ(r.err,
              "(UNKNOWN) [127.0.0.1] 20 (?)" + why + "\n(UNKNOWN) [127.0.0.1] 21 (?)" + why + "\n");
}

TEST(Scan, RandomLocalPortsAreFreshAndAtLeast8192) {
    Listener l = listen_tcp();
    std::string ports = port(l.port);
    Proc p = start({"-r", "-z", "127.0.0.1", ports, ports, ports});
    std::set<std::uint16_t> sources;
    for (int i = 0; i < 3; ++i) {
        std::string addr;
        std::uint16_t from = 0;
        int c = accept_tcp(l, 10, &addr, &from);
        ASSERT_GE(c, 0);
        EXPECT_GE(from, 8192);
        sources.insert(from);
        close_fd(c);
    }
    EXPECT_EQ(wait(p).status, 0);
    EXPECT_GE(sources.size(), 2u);
    close_fd(l.fd);
}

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

TEST(Udp, ZeroIoProbeTellsAnOpenPortFromAClosedOne) {
    std::uint16_t open = 0;
    int u = udp_socket(&open);
    std::uint16_t closed = 0;
    close_fd(udp_socket(&closed));

    Result r = run({"-u", "-z", "-n", "-v", "127.0.0.1", port(open)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("(UNKNOWN) [127.0.0.1] " + port(open) + " (?) open", 0), 0u) << r.err;
    // Two one-byte probes, each the zero byte.
    EXPECT_EQ(udp_recv(u, 2), std::string(1, '\0'));
    EXPECT_EQ(udp_recv(u, 2), std::string(1, '\0'));

    // With -w the probes are that many seconds apart and no TCP probe is made.
    Listener probe = listen_tcp("127.0.0.1", 31337);
    double t0 = seconds();
    Result w = run({"-u", "-z", "-n", "-w", "1", "127.0.0.1", port(open)});
    EXPECT_EQ(w.status, 0);
    EXPECT_GE(seconds() - t0, 1.0);
    EXPECT_EQ(accept_tcp(probe, 0.1), -1);
    close_fd(probe.fd);
    close_fd(u);

    if (under_wine())
        GTEST_SKIP() << "differs under Wine: Wine reports the port-unreachable answer to the "
                        "first probe only on the send after the second, so a closed port passes "
                        "for open";
    Result c = run({"-u", "-z", "-n", "-v", "127.0.0.1", port(closed)});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "(UNKNOWN) [127.0.0.1] " + port(closed) + " (?)" + refused + "\n");
}

// A pause between the probes too long for one count of milliseconds is
// still that long, not what is left of it modulo 2^32 ms (0.7 s here).
TEST(Udp, ProbePauseBeyondThirtyTwoBitsOfMillisecondsIsNotCut) {
    std::uint16_t open = 0;
    int u = udp_socket(&open);
    Proc p = start({"-u", "-z", "-n", "-w", "4294968", "127.0.0.1", port(open)});
    EXPECT_EQ(udp_recv(u, 5), std::string(1, '\0'));
    EXPECT_EQ(udp_recv(u, 2), "") << "the second probe came after a cut pause";
    Result r = wait(p, 0.1);
    EXPECT_TRUE(r.timedout);
    close_fd(u);
}

TEST(Udp, ZeroIoScanProbesEveryPortWithATcpConnectionBetweenItsDatagrams) {
    std::uint16_t p1 = 0, p2 = 0;
    int u1 = udp_socket(&p1);
    int u2 = udp_socket(&p2);
    Listener probe = listen_tcp("127.0.0.1", 31337);
    ASSERT_GE(probe.fd, 0);
    Result r = run({"-u", "-z", "-n", "-v", "127.0.0.1", port(p1), port(p2)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(p1) + " (?) open\n(UNKNOWN) [127.0.0.1] " +
                         port(p2) + " (?) open\n");
    for (int u : {u1, u2}) {
        EXPECT_EQ(udp_recv(u, 2), std::string(1, '\0'));
        EXPECT_EQ(udp_recv(u, 2), std::string(1, '\0'));
    }
    // One throw-away connection per port probed.
    for (int i = 0; i < 2; ++i) {
        int c = accept_tcp(probe, 2);
        EXPECT_GE(c, 0) << "probe connection " << i;
        close_fd(c);
    }
    close_fd(probe.fd);
    close_fd(u1);
    close_fd(u2);
}

TEST(Udp, DataGoesOutAsDatagramsAndRepliesComeBack) {
    std::uint16_t up = 0;
    int u = udp_socket(&up);
    Proc p = start({"-u", "-w", "2", "127.0.0.1", port(up)}, datain("ping\n"));
    std::uint16_t from = 0;
    EXPECT_EQ(udp_recv(u, 5, &from), "ping\n");
    udp_sendto(u, "pong\n", from);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pong\n");
    close_fd(u);
}

// A datagram to a port nobody listens on draws a refusal, which fails the
// next receive: the connection ends there, with status 0 as at any receive
// error, never waiting in a receive. There is no -w to end it instead.
TEST(Udp, RefusedDatagramEndsTheConnection) {
    std::uint16_t closed = 0;
    close_fd(udp_socket(&closed));
    Result r = run({"-u", "-n", "-v", "-v", "127.0.0.1", port(closed)}, datain("one\n"), 10);
    EXPECT_FALSE(r.timedout) << "still waiting after the refusal";
    EXPECT_EQ(r.status, 0);
    // The closing line carries the error of closing the closed socket again.
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(closed) + " (?) open\nsent 4, rcvd 0" +
                         errsuffix("NOTSOCK", 10038, 88) + "\n");
}

TEST(Pump, IdleLimitEndsASilentConnection) {
    Listener l = listen_tcp();
    Proc p = start({"-v", "-v", "-n", "-w", "1", "127.0.0.1", port(l.port)});
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    Result r = wait(p, 15);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> got = lines(r.err);
    ASSERT_EQ(got.size(), 3u) << r.err;
    EXPECT_EQ(got[1], "net timeout");
    EXPECT_EQ(got[2].rfind("sent 0, rcvd 0", 0), 0u);
    close_fd(c);
    close_fd(l.fd);
}

// A negative idle limit is always exceeded: the first wait that finds
// nothing ends the connection, as a timeout and not as a failed wait.
TEST(Pump, NegativeIdleLimitEndsTheConnectionAtOnce) {
    for (const char* secs : {"-5", "-2147483648"}) {
        SCOPED_TRACE(secs);
        Listener l = listen_tcp();
        Proc p = start({"-v", "-v", "-n", "-w", secs, "127.0.0.1", port(l.port)});
        int c = accept_tcp(l);
        ASSERT_GE(c, 0);
        Result r = wait(p, 15);
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> got = lines(r.err);
        ASSERT_EQ(got.size(), 3u) << r.err;
        EXPECT_EQ(got[1], "net timeout");
        close_fd(c);
        close_fd(l.fd);
    }
}

// An idle limit beyond 32 bits is the largest one, not its low bits taken
// for a negative limit that ends the connection at once.
TEST(Pump, IdleLimitBeyondThirtyTwoBitsWaitsForThePeer) {
    for (const char* secs : {"2147483648", "6442450944"}) {
        SCOPED_TRACE(secs);
        Listener l = listen_tcp();
        Proc p = start({"-n", "-w", secs, "127.0.0.1", port(l.port)});
        int c = accept_tcp(l);
        ASSERT_GE(c, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        send_all(c, "late\n");
        close_fd(c);
        Result r = wait(p, 15);
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "late\n");
        close_fd(l.fd);
    }
}

TEST(Pump, IntervalSendsOneLinePerPass) {
    Listener l = listen_tcp();
    double t0 = seconds();
    Proc p = start({"-i", "1", "127.0.0.1", port(l.port)}, datain("one\ntwo\nthree\n"));
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    std::vector<std::string> chunks;
    for (int i = 0; i < 3; ++i) {
        std::string chunk = read_n(c, 1, 10);
        chunks.push_back(chunk);
    }
    // One sleep on entry and one after each pass come before the third line.
    EXPECT_GE(seconds() - t0, 3.0);
    EXPECT_EQ(chunks, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    close_fd(l.fd);
}

TEST(Pump, SeveralPortsEachGetTheSameFirstInput) {
    Listener a = listen_tcp();
    Listener b = listen_tcp();
    std::uint16_t rp;
    int holder = refused_port(&rp);
    Proc p =
        start({"-n", "127.0.0.1", port(a.port), port(rp), port(b.port)}, datain("payload line\n"));
    for (Listener* l : {&a, &b}) {
        int c = accept_tcp(*l);
        ASSERT_GE(c, 0);
        EXPECT_EQ(read_n(c, 13), "payload line\n");
        send_all(c, "ack\n");
        close_fd(c);
    }
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ack\nack\n");
    close_fd(a.fd);
    close_fd(b.fd);
    close_fd(holder);
}

TEST(Pump, ByteCountersRunOverTheWholeRun) {
    Listener a = listen_tcp();
    Listener b = listen_tcp();
    Proc p = start({"-n", "-v", "-v", "127.0.0.1", port(a.port), port(b.port)}, datain("12345\n"));
    for (Listener* l : {&a, &b}) {
        int c = accept_tcp(*l);
        ASSERT_GE(c, 0);
        EXPECT_EQ(read_n(c, 6), "12345\n");
        send_all(c, "0123456789");
        close_fd(c);
    }
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> got = lines(r.err);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("sent 12, rcvd 20", 0), 0u) << r.err;
    close_fd(a.fd);
    close_fd(b.fd);
}

// A peer that reset the connection while input is still to be sent: every
// send fails with the reset, the retry budget runs out, and the shutdown of
// the reset connection succeeds, so the counters line keeps the reset.
TEST(Pump, SendsToAPeerThatResetSpendTheRetryBudget) {
    Listener l = listen_tcp();
    Proc p = start({"-n", "-v", "-v", "127.0.0.1", port(l.port)}, openin("first\n"));
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_n(c, 6), "first\n");
    // Held stopped while the reset and more input arrive, the program meets
    // both at once: the input is pending when the reset is seen.
    ASSERT_TRUE(hold(p));
    reset_fd(c);
    feed(p, "second\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release(p);
    Result r = wait(p, 30);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1);
    const std::string why = errsuffix("CONNRESET", 10054, 104);
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(l.port) + " (?) open\n" +
                         "too many output retries" + why + "\nsent 6, rcvd 0" + why + "\n");
    close_fd(l.fd);
}

TEST(Pump, LargeTransferArrivesIntactBothWays) {
    std::string up(3 << 20, 0), down(3 << 20, 0);
    for (size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<char>((i * 7 + i / 8191) & 0xff);   // sent unchanged
        down[i] = static_cast<char>((i * 13 + i / 4093) % 127); // no byte above 126
    }
    Listener l = listen_tcp();
    Proc p = start({"127.0.0.1", port(l.port)}, datain(up));
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    std::thread sender([&] { send_all(c, down); });
    std::string got = read_n(c, up.size(), 60);
    sender.join();
    ::shutdown(c, SHUT_WR);
    Result r = wait(p, 60);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(got == up) << "sent bytes differ, got " << got.size();
    EXPECT_TRUE(r.out == down) << "received bytes differ, got " << r.out.size();
    close_fd(c);
    close_fd(l.fd);
}

TEST(Pump, ConsoleInputGoesOutALineAtATime) {
    if (under_wine())
        GTEST_SKIP() << "differs under Wine: Wine's console reads a terminal only while the "
                        "program waits in a read, so a key press never shows in _kbhit";
    Listener l = listen_tcp();
    Proc p = start({"127.0.0.1", port(l.port)}, ptyin());
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    feed(p, "abcde\n");
    EXPECT_EQ(read_n(c, 6), "abcde\n");
    feed(p, "second line\n");
    EXPECT_EQ(read_n(c, 12), "second line\n");
    send_all(c, "to the terminal\n");
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("to the terminal\n"), std::string::npos);
    close_fd(l.fd);
}

// After -d the terminal is no longer used: what arrives for standard output
// is thrown away as written (counted, and dumped under -o), and the run goes
// on to the peer's end, where it would give up on the first byte.
TEST(Pump, DetachedRunThrowsAwayOutputForTheTerminal) {
    Listener l = listen_tcp();
    const std::string dump = tempfile("dump");
    Proc p = start({"-d", "-v", "-n", "-o", dump, "127.0.0.1", port(l.port)}, ptyin());
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    send_all(c, "first\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_all(c, "second\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close_fd(c);
    Result r = wait(p);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("first"), std::string::npos) << "written to the terminal after -d";
    const std::string dumped = slurp(dump);
    EXPECT_NE(dumped.find("# first."), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("# second."), std::string::npos) << dumped;
    ::unlink(dump.c_str());
    close_fd(l.fd);
}

// Faults of the scanner and of connect mode found by a hostile try-out.

namespace {

/// A listener whose accept queue is full: the system drops every further
/// connection request, so a connect to it never completes. Returns the
/// listener; the queued connections go into held.
int fulllistener(std::uint16_t* p, std::vector<int>* held) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd, 0) != 0)
        return -1;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    *p = ntohs(sin.sin_port);
    // Queue connections until one is left hanging.
    for (int i = 0; i < 8; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        held->push_back(c);
        pollfd w{c, POLLOUT, 0};
        if (::poll(&w, 1, 300) == 0)
            break;
    }
    return fd;
}

/// A block of count free ports that lies wholly above 32767.
std::uint16_t high_free_block(int count) {
    return free_port_block(count, true);
}

} // namespace

// A socket whose local port is the port it connects to meets itself (the
// system lets that complete as a simultaneous open): that is no listener.
TEST(Scan, ASocketThatMeetsItselfIsRefusedNotOpen) {
    std::uint16_t p = free_port_block(1);
    ASSERT_NE(p, 0);
    // Found at the connect itself, and at the end of a connect bounded by -w.
    for (const char* w : {"", "-w2"}) {
        std::vector<std::string> args = {"-n", "-v", "-z", "-p", port(p), "127.0.0.1", port(p)};
        if (*w != 0)
            args.insert(args.begin(), w);
        Result r = run(args);
        EXPECT_EQ(r.status, 1) << w;
        EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(p) + " (?)" + refused + "\n") << w;
    }
    // Without -z the program does not talk to itself either.
    Result t = run({"-n", "-v", "-p", port(p), "127.0.0.1", port(p)}, datain("anyone?\n"));
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "(UNKNOWN) [127.0.0.1] " + port(p) + " (?)" + refused + "\n");
}

// -w bounds each connect: a port that never answers times out and the scan
// goes on to the next one.
TEST(Scan, WaitTimeBoundsEveryConnect) {
    std::vector<int> held;
    std::uint16_t silent = 0;
    int full = fulllistener(&silent, &held);
    ASSERT_GE(full, 0);
    Listener open = listen_tcp();
    const std::string timedout = errsuffix("TIMEDOUT", 10060, 110);

    double t0 = seconds();
    Result one = run({"-n", "-v", "-w", "1", "127.0.0.1", port(silent)}, nullin(), 15);
    EXPECT_FALSE(one.timedout);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "(UNKNOWN) [127.0.0.1] " + port(silent) + " (?)" + timedout + "\n");
    Result scan = run({"-n", "-v", "-z", "-w", "1", "127.0.0.1", port(silent), port(open.port)},
                      nullin(), 15);
    EXPECT_FALSE(scan.timedout);
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(scan.err, "(UNKNOWN) [127.0.0.1] " + port(silent) + " (?)" + timedout + "\n" +
                            "(UNKNOWN) [127.0.0.1] " + port(open.port) + " (?) open\n");
    // Two time-outs of a second each, not the system's minutes.
    EXPECT_LT(seconds() - t0, 10.0);
    for (int c : held)
        close_fd(c);
    close_fd(full);
    close_fd(open.fd);
}

// -r draws a remote port from the whole 16-bit range, so a range above
// 32767 is visited in random order, not swept from its top once the draws
// run out.
TEST(Scan, RandomOrderReachesPortsAbove32767ByDraws) {
    std::uint16_t base = high_free_block(10);
    ASSERT_NE(base, 0);
    std::string range = port(base) + "-" + port(static_cast<std::uint16_t>(base + 9));
    Result r = run({"-r", "-n", "-v", "-v", "-z", "127.0.0.1", range});
    EXPECT_EQ(r.status, 0);
    std::vector<int> order = reportedports(r.err);
    ASSERT_EQ(order.size(), 10u) << r.err;
    std::vector<int> sweep = order;
    std::sort(sweep.begin(), sweep.end(), std::greater<int>());
    EXPECT_NE(order, sweep) << r.err;
    EXPECT_EQ(sweep.front(), base + 9);
    EXPECT_EQ(sweep.back(), base);
}

// -r: a random local port that something already listens on is drawn again
// (shown at -v -v only); the scan is not ended by it.
TEST(Scan, RandomLocalPortInUseIsDrawnAgain) {
    // Listeners on a good share of the ports the local draw can give (8192
    // to 32767), so that a scan of a few hundred ports meets them many times.
    std::vector<int> busy;
    for (int p = 8192 + static_cast<int>(std::rand() % 24); p < 32768 && busy.size() < 1500;
         p += 16) {
        Listener l = listen_tcp("0.0.0.0", static_cast<std::uint16_t>(p));
        if (l.fd >= 0)
            busy.push_back(l.fd);
    }
    ASSERT_GT(busy.size(), 1000u);
    std::uint16_t base = high_free_block(300);
    ASSERT_NE(base, 0);
    std::string range = port(base) + "-" + port(static_cast<std::uint16_t>(base + 299));

    Result r = run({"-r", "-n", "-v", "-v", "-z", "127.0.0.1", range}, nullin(), 60);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("Can't grab"), std::string::npos) << r.err.substr(0, 2000);
    std::vector<int> seen = reportedports(r.err);
    std::sort(seen.begin(), seen.end());
    std::vector<int> want;
    for (int i = 0; i < 300; ++i)
        want.push_back(base + i);
    EXPECT_EQ(seen, want);
    int redraws = 0;
    for (const std::string& line : lines(r.err))
        if (line.rfind("local 0.0.0.0:", 0) == 0 &&
            line.find(" taken, drawing another: ") != std::string::npos)
            ++redraws;
    EXPECT_GT(redraws, 0) << "no drawn port was in use";

    Result quiet = run({"-r", "-n", "-v", "-z", "127.0.0.1", range}, nullin(), 60);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    for (int fd : busy)
        close_fd(fd);
}
