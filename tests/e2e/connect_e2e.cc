// Connect mode against loopback peers: one port, its data both ways, its
// report and its status.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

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

// A port text beyond 32 bits is read as the nearest end of that range, then
// its low 16 bits taken, on every build alike: 4294967376 is 2147483647,
// port 65535 (not 80, its low 32 bits); -4294967376 is -2147483648, whose
// low 16 bits are 0, so no port (not 65456, from its low 32 bits).
TEST(Connect, PortTextsBeyondThirtyTwoBitsAreTheNearestEndOfThatRange) {
    SKIP_WITHOUT_PRIVATE_NET(); // nothing else may listen on 65535
    const std::string top = "(UNKNOWN) [127.0.0.1] 65535 (?)" + refused + "\n";
    Result r = run({"-n", "-v", "-z", "127.0.0.1", "4294967376"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, top);
    r = run({"-n", "-v", "-v", "-z", "127.0.0.1", "65534-4294967376"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, top + "(UNKNOWN) [127.0.0.1] 65534 (?)" + refused + "\nsent 0, rcvd 0" +
                         errsuffix("NOTSOCK", 10038, 88) + "\n");
    // A negative text can only be a local port (a port argument's dash
    // makes a range).
    r = run({"-n", "-p", "-4294967376", "127.0.0.1", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "invalid local port -4294967376\n");
}
