// The port scanner against loopback peers: ranges, random order, local
// ports, pacing and the failures it reports.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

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

} // namespace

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
    // Runs started in the same second of the clock, side by side, each draw
    // an order of their own (one of 40320).
    std::uint16_t base = free_port_block(8);
    ASSERT_NE(base, 0);
    std::string range = port(base) + "-" + port(static_cast<std::uint16_t>(base + 7));
    const std::time_t then = std::time(nullptr);
    while (std::time(nullptr) == then)
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // a second just begun
    std::vector<Proc> procs;
    for (int i = 0; i < 4; ++i)
        procs.push_back(start({"-r", "-n", "-v", "-v", "-z", "127.0.0.1", range}));
    std::set<std::vector<int>> orders;
    for (Proc& p : procs) {
        Result r = wait(p);
        EXPECT_EQ(r.status, 0);
        std::vector<int> order = reportedports(r.err);
        EXPECT_EQ(order.size(), 8u) << r.err;
        orders.insert(order);
    }
    EXPECT_EQ(orders.size(), 4u) << "runs of the same second drew the same order";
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

// A scan names every port from the service database, refused ones too (443
// among them, whose number in network order has its top bit set); under -n
// it names none.
TEST(Scan, EveryPortIsNamedFromTheServiceDatabase) {
    if (!private_net())
        GTEST_SKIP() << "needs a private network namespace";
    Result r = run({"-v", "-v", "-z", "127.0.0.1", "79-80", "443", "31337"});
    EXPECT_EQ(r.status, 0);
    for (const char* named : {"] 80 (http)", "] 443 (https)", "] 31337 (?)"})
        EXPECT_NE(r.err.find(named + refused + "\n"), std::string::npos) << named << "\n" << r.err;
    EXPECT_EQ(reportedports(r.err), (std::vector<int>{80, 79, 443, 31337}));
    Result n = run({"-n", "-v", "-v", "-z", "127.0.0.1", "443"});
    EXPECT_NE(n.err.find("] 443 (?)" + refused), std::string::npos) << n.err;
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

// A health check with -r run again and again: the listener keeps every
// connection, so the local port of each check stays taken for it; every
// run draws a port of its own (also runs of the same second), and all of
// them find the port open.
TEST(Scan, BackToBackRandomChecksOfAListenerThatKeepsItsConnectionsAllFindItOpen) {
    Listener l = listen_tcp();
    ASSERT_GE(l.fd, 0);
    std::vector<int> kept;
    std::thread keeper([&] {
        for (int i = 0; i < 10; ++i) {
            int c = accept_tcp(l, 20);
            if (c < 0)
                break;
            kept.push_back(c);
        }
    });
    const std::string want = "(UNKNOWN) [127.0.0.1] " + port(l.port) + " (?) open\n";
    int open = 0;
    for (int i = 0; i < 10; ++i) {
        Result r = run({"-r", "-z", "-v", "-n", "127.0.0.1", port(l.port)});
        EXPECT_EQ(r.status, 0) << "run " << i << ": " << r.err;
        EXPECT_EQ(r.err, want) << "run " << i;
        open += r.status == 0 && r.err == want;
    }
    EXPECT_EQ(open, 10);
    keeper.join();
    for (int c : kept)
        close_fd(c);
    close_fd(l.fd);
}

// -r: a random local port that binds but whose connection to the target
// already exists (here one of many the test holds from ports all over the
// range the draw gives) is drawn again at the connect, as one taken at bind
// is; the scan never reports the port closed for it.
TEST(Scan, RandomLocalPortTakenAtTheConnectIsDrawnAgain) {
    SKIP_WITHOUT_PRIVATE_NET(); // thousands of connections from chosen ports
    Listener l = listen_tcp();
    ASSERT_GE(l.fd, 0);
    std::vector<int> held;
    for (int p = 8192 + static_cast<int>(std::rand() % 12); p < 32768 && held.size() < 3000;
         p += 12) {
        int c = connect_tcp(l.port, "127.0.0.1", "", static_cast<std::uint16_t>(p));
        if (c < 0)
            continue;
        held.push_back(c);
        close_fd(accept_tcp(l, 5)); // the held end keeps the pair of ports taken
    }
    ASSERT_GT(held.size(), 1500u);
    // Every check connects anew, so the listener takes and drops them too.
    std::atomic<bool> done{false};
    std::thread taker([&] {
        while (!done) {
            int c = accept_tcp(l, 0.1);
            if (c >= 0)
                close_fd(c);
        }
    });
    std::vector<std::string> args = {"-r", "-n", "-v", "-v", "-z", "127.0.0.1"};
    for (int i = 0; i < 300; ++i)
        args.push_back(port(l.port));
    Result r = run(args, nullin(), 60);
    done = true;
    taker.join();
    EXPECT_EQ(r.status, 0);
    int open = 0, redraws = 0;
    for (const std::string& line : lines(r.err)) {
        open += line == "(UNKNOWN) [127.0.0.1] " + port(l.port) + " (?) open";
        redraws += line.rfind("local 0.0.0.0:", 0) == 0 &&
                   line.find(" taken, drawing another: ") != std::string::npos;
    }
    EXPECT_EQ(open, 300) << r.err.substr(0, 2000);
    EXPECT_GT(redraws, 0) << "no drawn port clashed";
    for (int c : held)
        close_fd(c);
    close_fd(l.fd);
}
