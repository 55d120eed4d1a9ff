// Received data on a real connection: the -o dump file, the -t refusals sent
// back to the peer, and the -x colours on a pipe and on a terminal.
#include <chrono>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

/// Gives the program time to take what was sent as a block of its own.
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

/// Ends the peer's sending side, so the program sees the end of the data.
void endsending(int fd) {
    ::shutdown(fd, SHUT_WR);
}

/// True when err holds the counters line with exactly these counts (the line
/// may carry the socket library's pending error after them).
bool counters(const std::string& err, const std::string& line) {
    size_t at = err.find(line);
    return at != std::string::npos &&
           (at + line.size() == err.size() || err[at + line.size()] == '\n' ||
            err[at + line.size()] == ':');
}

std::string blanks(int n) {
    return std::string(static_cast<size_t>(n), ' ');
}

} // namespace

TEST(ReceivedData, DumpFileHoldsEveryByteWrittenAcrossBlocksAndConnections) {
    const std::string dump = tempfile("dump");
    Listener a = listen_tcp();
    Listener b = listen_tcp();
    Proc p = start({"-v", "-v", "-n", "-o", dump, "127.0.0.1", port(a.port), port(b.port)});
    int c = accept_tcp(a);
    ASSERT_GE(c, 0);
    send_all(c, "0123456789abcdefXYZ\x80");
    settle();
    send_all(c, "\ttail");
    settle();
    close_fd(c);
    c = accept_tcp(b);
    ASSERT_GE(c, 0);
    send_all(c, "second");
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0123456789abcdefXYZ.\ttailsecond");
    EXPECT_TRUE(counters(r.err, "sent 0, rcvd 31")) << r.err;
    // One line run per block written; the second connection's offsets go on
    // from the first's; 0x80 was written (and dumped) as '.'.
    EXPECT_EQ(slurp(dump),
              "< 00000000 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 # 0123456789abcdef\n"
              "< 00000010 58 59 5a 2e" +
                  blanks(37) +
                  "# XYZ.\n"
                  "< 00000014 09 74 61 69 6c" +
                  blanks(34) +
                  "# .tail\n"
                  "< 00000019 73 65 63 6f 6e 64" +
                  blanks(31) + "# second\n");
    close_fd(a.fd);
    close_fd(b.fd);
    ::unlink(dump.c_str());
}

TEST(ReceivedData, TelnetRequestsAreRefusedOnTheConnection) {
    for (bool refuse : {true, false}) {
        Listener l = listen_tcp();
        std::vector<std::string> args = {"-v", "-v", "-n", "127.0.0.1", port(l.port)};
        if (refuse)
            args.insert(args.begin(), "-t");
        Proc p = start(args);
        int c = accept_tcp(l);
        ASSERT_GE(c, 0);
        send_all(c, "\xff\xfd\x01\xff\xfb\x03login: "); // DO 1, WILL 3
        if (refuse) {
            EXPECT_EQ(read_n(c, 6), "\xff\xfc\x01\xff\xfe\x03"); // WONT 1, DONT 3
        }
        settle();
        // A request cut by the end of a block gets no reply; its option byte
        // starts the next block as data.
        send_all(c, "\xff\xfd");
        settle();
        send_all(c, "\x18x");
        settle();
        endsending(c);
        Result r = wait(p);
        EXPECT_EQ(read_all(c, 2), "") << "refuse " << refuse;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "..\x01..\x03login: ..\x18x");
        // The refusals are not counted as sent.
        EXPECT_TRUE(counters(r.err, "sent 0, rcvd 17")) << r.err;
        close_fd(c);
        close_fd(l.fd);
    }
}

TEST(ReceivedData, ColourSequencesLeaveTheOutputCountAndDumpOfAPipe) {
    const std::string dump = tempfile("dump");
    Listener l = listen_tcp();
    Proc p = start({"-x", "-v", "-v", "-n", "-o", dump, "127.0.0.1", port(l.port)});
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    send_all(c, "ab\x1b[31mcd\x1b[0mef");
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "abcdef");
    EXPECT_TRUE(counters(r.err, "sent 0, rcvd 6")) << r.err;
    // Each piece written is dumped on its own line.
    EXPECT_EQ(slurp(dump), "< 00000000 61 62" + blanks(43) + "# ab\n" + "< 00000002 63 64" +
                               blanks(43) + "# cd\n" + "< 00000004 65 66" + blanks(43) + "# ef\n");
    close_fd(l.fd);
    ::unlink(dump.c_str());
}

TEST(ReceivedData, ColourSequencesShowOnATerminalAndItsColoursComeBackAtExit) {
    if (under_wine())
        GTEST_SKIP() << "differs under Wine: Wine's console draws the text attributes on a "
                        "terminal with escape sequences of its own, and hides the cursor around "
                        "each write";
    Listener l = listen_tcp();
    Proc p = start({"-x", "-n", "127.0.0.1", port(l.port)}, ptyin());
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    send_all(c, "ab\x1b[1;31mcd\x1b[44mef\x1b[0mgh");
    settle();
    // A later block starts again from the terminal's colours.
    send_all(c, "\x1b[32mij");
    settle();
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ab\x1b[0;91;40m" // bright red on black
                     "cd\x1b[0;91;44m" // on blue
                     "ef\x1b[0m"       // the terminal's own colours
                     "gh\x1b[0;32;40m" // green: the block began at the default
                     "ij\x1b[0m");     // restored at exit
    close_fd(l.fd);
}

// Ended by an interrupt, a hang-up or a termination, the program gives the
// terminal its own colours back, then ends as the signal ends it; ended by
// a fatal message, it gives them back on its way out too.
TEST(ReceivedData, TerminalColoursComeBackWhenASignalOrAFatalErrorEndsTheRun) {
    if (under_wine())
        GTEST_SKIP() << "differs under Wine: Wine's console draws the text attributes on a "
                        "terminal with escape sequences of its own, and hides the cursor around "
                        "each write";
    // 0: no signal; the second port argument is no port, so the run ends in
    // a fatal message once the first connection has left the terminal red.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, 0}) {
        Listener l = listen_tcp();
        std::vector<std::string> args = {"-x", "-n", "127.0.0.1", port(l.port)};
        if (sig == 0)
            args.push_back("nosuchport");
        Proc p = start(args, ptyin());
        int c = accept_tcp(l);
        ASSERT_GE(c, 0);
        send_all(c, "\x1b[31mred");
        settle();
        if (sig != 0)
            ::kill(p.pid, sig);
        else
            close_fd(c);
        Result r = wait(p);
        if (sig != 0) {
            EXPECT_EQ(r.signal, sig);
            close_fd(c);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("invalid port nosuchport", 0), 0u) << r.err;
        }
        EXPECT_EQ(r.out, "\x1b[0;31;40mred\x1b[0m") << "signal " << sig;
        close_fd(l.fd);
    }
}
