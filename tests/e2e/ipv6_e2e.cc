// IPv6 against loopback peers on ::1: connect and scan, listen with its
// peer check, UDP with its probe, the local address, --ipv4 and --ipv6 with
// names of a hosts file of the test's own, -n, and the refusals that name
// an IPv6 address.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

/// Adds the addresses to the loopback of this test's own network
/// namespace; empty when done, else why not.
std::string addloopback(const std::vector<std::string>& addrs) {
    for (const std::string& a : addrs) {
        const std::string cmd = "ip -6 addr add " + a + " dev lo nodad 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            return "cannot add " + a + " to the loopback";
    }
    return {};
}

} // namespace

// A bare and a bracketed literal alike: the data goes both ways and the
// report shows the address in its brackets.
TEST(Ipv6, ConnectCarriesDataBothWays) {
    SKIP_WITHOUT_PRIVATE_NET();
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        Listener l = listen_tcp("::1");
        ASSERT_GE(l.fd, 0);
        Proc p = start({"-n", "-v", host, port(l.port)}, datain("hello\n"));
        std::string from;
        int c = accept_tcp(l, 10, &from);
        ASSERT_GE(c, 0);
        EXPECT_EQ(from, "::1");
        EXPECT_EQ(read_n(c, 6), "hello\n");
        send_all(c, "reply\xff\n");
        close_fd(c);
        Result r = wait(p);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "reply.\n");
        EXPECT_EQ(r.err, "(UNKNOWN) [::1] " + port(l.port) + " (?) open\n");
        close_fd(l.fd);
    }
}

// The same lines in turn and with --parallel.
TEST(Ipv6, ScanListsOpenPortsAndRefusalsAtTwo) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t base = free_port_block(4);
    ASSERT_NE(base, 0);
    Listener a = listen_tcp("::1", static_cast<std::uint16_t>(base + 2));
    ASSERT_GE(a.fd, 0);
    // The same port over IPv4 is another socket's, and no answer of it.
    Listener four = listen_tcp("127.0.0.1", static_cast<std::uint16_t>(base + 1));
    const std::string range = port(base) + "-" + port(base + 3);
    std::string want;
    for (int i = 3; i >= 0; --i) {
        const std::string head = "(UNKNOWN) [::1] " + port(base + i) + " (?)";
        want += (i == 2 ? head + " open" : head + refused) + "\n";
    }
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--parallel", "4"}}) {
        SCOPED_TRACE(extra.empty() ? "in turn" : "parallel");
        std::vector<std::string> args = {"-n", "-v", "-z", "::1", range};
        args.insert(args.end(), extra.begin(), extra.end());
        Result one = run(args);
        EXPECT_EQ(one.status, 0);
        EXPECT_EQ(one.err, "(UNKNOWN) [::1] " + port(base + 2) + " (?) open\n");
        args.insert(args.begin(), "-v");
        Result two = run(args);
        EXPECT_EQ(two.status, 0);
        EXPECT_EQ(two.err, want + "sent 0, rcvd 0" + errsuffix("NOTSOCK", 10038, 88) + "\n");
    }
    close_fd(a.fd);
    close_fd(four.fd);
}

// --ipv6 listens on IPv6 for IPv6 peers only; a host argument that is an
// IPv6 address makes an IPv6 listener too, and its peer check holds.
TEST(Ipv6, ListenTakesIpv6PeersAndChecksThem) {
    SKIP_WITHOUT_PRIVATE_NET();
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    const Case cases[] = {
        {{"--ipv6"}, true},
        {{"::1"}, true},
        {{"[::1]"}, true},
        {{"::2"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::uint16_t p = free_port_block(1);
        std::vector<std::string> args = {"-l", "-n", "-v", "-p", port(p)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Proc proc = start(args, datain("secret\n"));
        ASSERT_TRUE(wait_err(proc, "listening on"));
        EXPECT_LT(connect_tcp(p, "127.0.0.1"), 0) << "an IPv4 peer got in";
        int peer = connect_tcp(p, "::1");
        ASSERT_GE(peer, 0);
        send_all(peer, "peerdata\n");
        std::string got = c.ok ? read_n(peer, 7) : read_all(peer, 5);
        close_fd(peer);
        Result r = wait(proc);
        EXPECT_EQ(got, c.ok ? "secret\n" : "");
        EXPECT_EQ(r.status, c.ok ? 0 : 1);
        EXPECT_EQ(r.out, c.ok ? "peerdata\n" : "");
        const std::string head = c.ok ? "connect to" : "invalid connection to";
        const std::string report = head + " [::1] from (UNKNOWN) [::1] ";
        ASSERT_EQ(r.err.rfind(listening(p) + report, 0), 0u) << r.err;
        // The peer's port, then what the accept left.
        const std::string rest = r.err.substr(listening(p).size() + report.size());
        const auto from = static_cast<std::uint16_t>(std::atoi(rest.c_str()));
        EXPECT_EQ(rest, port(from) + acceptleftover() + "\n");
    }
}

// -s ::1 binds the IPv6 address: a listener shows it, a connection comes
// from it (and from -p).
TEST(Ipv6, LocalAddress) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t base = free_port_block(2);
    Proc proc = start({"-l", "-n", "-v", "-s", "::1", "-p", port(base)}, nullin());
    ASSERT_TRUE(wait_err(proc, "listening on"));
    int peer = connect_tcp(base, "::1");
    ASSERT_GE(peer, 0);
    close_fd(peer);
    Result r = wait(proc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(listening(base, "::1") + connectfrom("::1", "(UNKNOWN)", "::1"), 0), 0u)
        << r.err;

    Listener l = listen_tcp("::1");
    Proc c = start({"-n", "-s", "::1", "-p", port(base + 1), "::1", port(l.port)}, nullin());
    std::string from;
    std::uint16_t fromport = 0;
    int s = accept_tcp(l, 10, &from, &fromport);
    ASSERT_GE(s, 0);
    EXPECT_EQ(from, "::1");
    EXPECT_EQ(fromport, base + 1);
    close_fd(s);
    EXPECT_EQ(wait(c).status, 0);
    close_fd(l.fd);
}

TEST(Ipv6, UdpBothWaysAndItsProbe) {
    SKIP_WITHOUT_PRIVATE_NET();
    // Connect mode: datagrams out and back.
    std::uint16_t up = 0;
    int u = udp_socket(&up, "::1");
    ASSERT_GE(u, 0);
    Proc p = start({"-u", "-w", "2", "::1", port(up)}, datain("ping\n"));
    std::uint16_t from = 0;
    EXPECT_EQ(udp_recv(u, 5, &from), "ping\n");
    udp_sendto(u, "pong\n", from, "::1");
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pong\n");

    // The probe of -z: two zero bytes, a TCP connection to ::1 between them.
    Listener probe = listen_tcp("::1", 31337);
    Result z = run({"-u", "-z", "-n", "-v", "::1", port(up)});
    EXPECT_EQ(z.status, 0);
    EXPECT_EQ(z.err, "(UNKNOWN) [::1] " + port(up) + " (?) open\n");
    EXPECT_EQ(udp_recv(u, 2), std::string(1, '\0'));
    EXPECT_EQ(udp_recv(u, 2), std::string(1, '\0'));
    EXPECT_GE(accept_tcp(probe, 2), 0) << "no TCP connection between the probes";
    close_fd(probe.fd);
    close_fd(u);

    // Listen mode: the first sender is the peer.
    std::uint16_t lp = free_port_block(1);
    Proc l = start({"-l", "-u", "-n", "-v", "-w", "2", "--ipv6", "-p", port(lp)}, openin());
    ASSERT_TRUE(wait_err(l, "listening on"));
    std::uint16_t ap = 0;
    int a = udp_socket(&ap, "::1");
    udp_sendto(a, "first\n", lp, "::1");
    ASSERT_TRUE(wait_err(l, "connect to"));
    feed(l, "reply\n");
    EXPECT_EQ(udp_recv(a, 5), "reply\n");
    close_stdin(l);
    Result lr = wait(l);
    EXPECT_EQ(lr.status, 0);
    EXPECT_EQ(lr.out, "first\n");
    EXPECT_EQ(lr.err, listening(lp) + connectline("::1", "(UNKNOWN)", "::1", ap, false));
    close_fd(a);
}

// What cannot be: refused before anything is sent, each with its message.
TEST(Ipv6, RefusalsNameTheAddress) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string grab =
        "Can't grab [::1]:0 with bind" + errsuffix("AFNOSUPPORT", 10047, 97) + "\n";
    const Case cases[] = {
        {{"-g", "127.0.0.1", "::1", "80"},
         "source routing (-g, -G) is not available to an IPv6 destination\n"},
        {{"-G", "8", "::1", "80"},
         "source routing (-g, -G) is not available to an IPv6 destination\n"},
        {{"--ipv4", "::1", "80"}, "Can't parse ::1 as an IPv4 address\n"},
        {{"--ipv6", "127.0.0.1", "80"}, "Can't parse 127.0.0.1 as an IPv6 address\n"},
        {{"-s", "::1", "127.0.0.1", "80"}, "Can't parse 127.0.0.1 as an IPv6 address\n"},
        {{"-s", "::1", "--ipv4", "127.0.0.1", "80"}, grab},
        {{"-n", "[::1", "80"}, "Can't parse [::1 as an IP address\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// An address the host does not have cannot be bound: the message shows it
// in brackets.
TEST(Ipv6, UnboundableSourceIsShownBracketed) {
    SKIP_WITHOUT_PRIVATE_NET();
    Result r = run({"-s", "fd00::99", "::1", "80"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Can't grab [fd00::99]:0 with bind" + errsuffix("ADDRNOTAVAIL", 10049, 99) + "\n");
}

namespace {

/// A hosts file of the test's own with a name of both families and one of
/// IPv6 only, whose IPv6 addresses (and a link-local one) the loopback of
/// the test's namespace is given. None is ::1, which the C library hands
/// out as 127.0.0.1 to an IPv4 lookup.
class Ipv6Hosts : public testing::Test {
  protected:
    HostsFile hosts;
    void SetUp() override {
        if (!private_net())
            GTEST_SKIP() << "needs a private network namespace: " << no_private_net();
        if (std::string why = addloopback({"fd00::6/128", "fd00::7/128", "fe80::6/64"});
            !why.empty())
            GTEST_SKIP() << why;
        if (std::string why = mount_hosts(&hosts, "127.0.0.1 localhost\n"
                                                  "127.0.0.1 both\n"
                                                  "fd00::7 both\n"
                                                  "fd00::6 sixonly\n");
            !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { unmount_hosts(&hosts); }
};

} // namespace

// A name of both families is reached over IPv4 unless --ipv6 says
// otherwise; one of IPv6 only over IPv6; -n refuses a name as ever.
TEST_F(Ipv6Hosts, FamiliesOfANameAndItsChecks) {
    std::uint16_t p = free_port_block(1);
    Listener four = listen_tcp("127.0.0.1", p);
    Listener six = listen_tcp("fd00::7", p);
    Listener only = listen_tcp("fd00::6", p);
    ASSERT_GE(four.fd, 0);
    ASSERT_GE(six.fd, 0);
    ASSERT_GE(only.fd, 0);
    const std::string at = " " + port(p) + " (?) open\n";
    const std::string mismatch = "DNS fwd/rev mismatch: both != localhost\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"both"}, mismatch + "both [127.0.0.1]" + at},
        {{"--ipv4", "both"}, mismatch + "both [127.0.0.1]" + at},
        {{"--ipv6", "both"}, "both [fd00::7]" + at},
        {{"-s", "fd00::7", "both"}, "both [fd00::7]" + at},
        {{"sixonly"}, "sixonly [fd00::6]" + at},
        {{"--ipv6", "sixonly"}, "sixonly [fd00::6]" + at},
        // The address's reverse name, looked up forward again over IPv6.
        {{"fd00::6"}, "sixonly [fd00::6]" + at},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-v", "-z"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(port(p));
        SCOPED_TRACE(args[2] + " " + args[3]);
        Result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
    }
    Result n = run({"-n", "-v", "-z", "sixonly", port(p)});
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.err, "Can't parse sixonly as an IP address\n");
    Result v4 = run({"--ipv4", "sixonly", port(p)});
    EXPECT_EQ(v4.status, 1);
    EXPECT_EQ(v4.err.rfind("sixonly: forward host lookup failed: h_errno ", 0), 0u) << v4.err;
    close_fd(four.fd);
    close_fd(six.fd);
    close_fd(only.fd);
}

// A link-local address with its zone is reached on that interface.
TEST_F(Ipv6Hosts, LinkLocalWithItsZone) {
    Listener l = listen_tcp("::", 0);
    ASSERT_GE(l.fd, 0);
    Result r = run({"-n", "-v", "-z", "fe80::6%lo", port(l.port)});
    EXPECT_EQ(r.status, 0);
    // The zone as the system writes it: the interface's name, or its number.
    EXPECT_EQ(r.err.rfind("(UNKNOWN) [fe80::6%", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("] " + port(l.port) + " (?) open\n"), std::string::npos) << r.err;
    close_fd(l.fd);
}
