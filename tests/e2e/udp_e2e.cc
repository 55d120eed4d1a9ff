// UDP in connect mode: the zero-I/O probe, datagrams both ways, and a
// refused datagram.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

TEST(Udp, ZeroIoProbeTellsAnOpenPortFromAClosedOne) {
    std::uint16_t open = 0;
    int u = udp_socket(&open);
    // Below the ports handed out for outgoing sockets: the program's own
    // socket can never be given the closed port and talk to itself.
    const std::uint16_t closed = free_port_block(1);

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
    // Below the ports handed out for outgoing sockets, as the program's own
    // socket, given the closed port, would be connected to itself and wait.
    const std::uint16_t closed = free_port_block(1);
    Result r = run({"-u", "-n", "-v", "-v", "127.0.0.1", port(closed)}, datain("one\n"), 10);
    EXPECT_FALSE(r.timedout) << "still waiting after the refusal";
    EXPECT_EQ(r.status, 0);
    // The closing line carries the error of closing the closed socket again.
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(closed) + " (?) open\nsent 4, rcvd 0" +
                         errsuffix("NOTSOCK", 10038, 88) + "\n");
}

// -t over UDP: each refusal is a send of its own, so a datagram of its own,
// in the order of the requests; the requests still reach standard output.
TEST(Udp, TelnetRefusalsAreOneDatagramEach) {
    std::uint16_t up = 0;
    int u = udp_socket(&up);
    Proc p = start({"-u", "-t", "-n", "-w", "2", "127.0.0.1", port(up)}, datain("hello\n"));
    std::uint16_t from = 0;
    EXPECT_EQ(udp_recv(u, 5, &from), "hello\n");
    udp_sendto(u, "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x18", from);
    std::vector<std::string> got;
    for (std::string d; got.size() < 4 && !(d = udp_recv(u, 1)).empty();)
        got.push_back(d);
    EXPECT_EQ(got, (std::vector<std::string>{"\xff\xfc\x01", "\xff\xfc\x03", "\xff\xfe\x18"}));
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "..\x01..\x03..\x18");
    close_fd(u);
}
