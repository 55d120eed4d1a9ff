// The data pump in connect mode: the idle limit, line pacing, the first
// input of several ports, the byte counters, a peer that resets, a large
// transfer, console input and a detached run.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

/// Runs the program at -v -v with -w secs against a peer that stays silent,
/// standard input in, and checks that the idle limit ends the connection:
/// status 0, "net timeout", then the counters. The seconds from the
/// connection to "net timeout".
double expectidleend(const char* secs, Stdin in = nullin()) {
    SCOPED_TRACE(secs);
    Listener l = listen_tcp();
    Proc p = start({"-v", "-v", "-n", "-w", secs, "127.0.0.1", port(l.port)}, in);
    int c = accept_tcp(l);
    EXPECT_GE(c, 0);
    const double t0 = seconds();
    const bool ended = wait_err(p, "net timeout", 15);
    const double took = seconds() - t0;
    Result r = wait(p, 15);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> got = lines(r.err);
    EXPECT_EQ(got.size(), 3u) << r.err;
    if (got.size() == 3) {
        EXPECT_EQ(got[1], "net timeout");
        EXPECT_EQ(got[2].rfind("sent 0, rcvd 0", 0), 0u);
    }
    close_fd(c);
    close_fd(l.fd);
    return took;
}

} // namespace

TEST(Pump, IdleLimitEndsASilentConnection) {
    expectidleend("1");
}

// A negative idle limit is always exceeded: the first wait that finds
// nothing ends the connection, as a timeout and not as a failed wait, well
// within the first second; also while standard input is a silent pipe that
// stays open (whose wait ends only with the limit), not only at its end.
TEST(Pump, NegativeIdleLimitEndsTheConnectionAtOnce) {
    for (const char* secs : {"-5", "-2147483648"})
        for (bool silent : {false, true}) {
            if (silent && under_wine()) {
                std::printf("[ SKIPPED  ] -w %s with a silent pipe: differs under Wine: Wine "
                            "cannot ask a pipe that comes from Linux how many bytes wait in "
                            "it, so the program reads such a pipe waiting\n",
                            secs);
                continue;
            }
            SCOPED_TRACE(silent ? "a silent pipe" : "at its end");
            EXPECT_LT(expectidleend(secs, silent ? openin() : nullin()), 0.5);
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
    Listener l = listen_tcp();
    Proc p = start({"127.0.0.1", port(l.port)}, ptyin());
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    // Enter types a carriage return, which the terminal hands on as the end
    // of the line. Wine's console takes the terminal over at its first read,
    // and a key typed before that keeps the terminal's own translation, in
    // which Enter is a character of Wine's line: there the user waits for
    // the connection's first moment.
    if (under_wine())
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    feed(p, "abcde\r");
    EXPECT_EQ(read_n(c, 6), "abcde\n");
    feed(p, "second line\r");
    EXPECT_EQ(read_n(c, 12), "second line\n");
    send_all(c, "to the terminal\n");
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    // Wine's console ends each line it shows with "\r\r\n".
    std::string shown = r.out;
    std::erase(shown, '\r');
    EXPECT_NE(shown.find("to the terminal\n"), std::string::npos);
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
