// --half-close: at the end of standard input the sending direction is shut
// down and the program reads on to the peer's end, so that transfers end by
// themselves; a peer that ends its sending first still gets all our input.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

/// Text of size bytes, every byte value from 0 to 126 among them: it
/// reaches standard output unchanged, so a copy is the original byte for
/// byte.
std::string text(std::size_t size) {
    std::string data(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + i / 127) % 127);
    return data;
}

/// True when the peer's end has come on socket fd: nothing more is waiting
/// and a receive finds the end at once.
bool atend(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

} // namespace

// sockmere HOST PORT --half-close < file to a listener writing to a file:
// both end by themselves, and the copy is the file. Also to a listener that
// has --half-close itself (its input is empty, so it ends its sending
// first), and from a pipe.
TEST(HalfClose, TransfersEndByThemselvesWithAWholeCopy) {
    SKIP_WITHOUT_PRIVATE_NET();
    struct Case {
        std::size_t size;
        bool both;     // the listener has --half-close too
        bool frompipe; // standard input a pipe, not a file
    };
    const Case cases[] = {
        {0, false, false},          {1, false, false},    {65536, false, false},
        {100u << 20, false, false}, {65536, true, false}, {16u << 20, true, false},
        {65536, false, true},       {0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.both ? " both" : "") +
                     (c.frompipe ? " pipe" : ""));
        const std::string data = text(c.size);
        std::uint16_t p = free_port_block(1);
        std::vector<std::string> largs = {"-v", "-l", "-p", port(p)};
        if (c.both)
            largs.push_back("--half-close");
        Proc listener = start(largs, nullin());
        ASSERT_TRUE(wait_err(listener, "listening on"));
        Proc client =
            start({"127.0.0.1", port(p), "--half-close"}, c.frompipe ? datain(data) : filein(data));
        Result l = wait(listener, 120);
        const int status = wait(client, 10).status;
        EXPECT_FALSE(l.timedout);
        EXPECT_EQ(l.status, 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(l.out.size(), data.size());
        EXPECT_TRUE(l.out == data) << "the copy differs";
    }
}

// A peer that answers only once it has read all of its input: the answer
// comes out and the run ends with status 0, the messages and counters as a
// run without the option against a peer that answers at once.
TEST(HalfClose, APeerThatAnswersAtTheEndOfItsInputIsAnswered) {
    SKIP_WITHOUT_PRIVATE_NET();
    Listener l = listen_tcp();
    ASSERT_GE(l.fd, 0);
    const std::vector<std::string> args = {"-v", "-v", "127.0.0.1", port(l.port)};
    std::vector<std::string> withoption = args;
    withoption.insert(withoption.begin(), "--half-close");

    Proc proc = start(withoption, datain("hello"));
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    const std::string asked = read_all(c, 10); // to the end the program sends
    EXPECT_TRUE(atend(c)) << "the program's end did not come";
    send_all(c, "got " + std::to_string(asked.size()) + " bytes: " + asked + "\n");
    close_fd(c);
    Result r = wait(proc, 10);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "got 5 bytes: hello\n");

    // Without the option, against a peer that reads five bytes and answers.
    Proc plain = start(args, datain("hello"));
    c = accept_tcp(l);
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_n(c, 5), "hello");
    send_all(c, "got 5 bytes: hello\n");
    close_fd(c);
    Result w = wait(plain, 10);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.out, r.out);
    EXPECT_EQ(w.err, r.err);
    close_fd(l.fd);
}

// A peer that says its piece and ends its sending before our upload is
// done still receives all of it, from a file and from a pipe.
TEST(HalfClose, APeerThatEndsItsSendingFirstGetsTheWholeUpload) {
    SKIP_WITHOUT_PRIVATE_NET();
    const std::string data = text(16u << 20);
    for (bool frompipe : {false, true}) {
        SCOPED_TRACE(frompipe ? "pipe" : "file");
        Listener l = listen_tcp();
        ASSERT_GE(l.fd, 0);
        Proc proc = start({"--half-close", "127.0.0.1", port(l.port)},
                          frompipe ? datain(data) : filein(data));
        int c = accept_tcp(l);
        ASSERT_GE(c, 0);
        send_all(c, "ready\n");
        ::shutdown(c, SHUT_WR);
        const std::string got = read_all(c, 60);
        EXPECT_TRUE(atend(c)) << "the program's end did not come";
        close_fd(c);
        Result r = wait(proc, 10);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ready\n");
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "the upload differs";
        close_fd(l.fd);
    }
}

// -L --half-close serves one client after another, each ending by itself:
// the first gets the listener's input, and each then its end, before the
// client closes; the listener writes what each sent.
TEST(HalfClose, ListenAgainServesThreeClientsInTurn) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-v", "-L", "--half-close", "-p", port(p)}, datain("served\n"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        int c = connect_within(p, 10); // between two connections it listens again
        ASSERT_GE(c, 0);
        send_all(c, "client " + std::to_string(i) + "\n");
        EXPECT_EQ(read_all(c, 10), i == 0 ? "served\n" : "");
        EXPECT_TRUE(atend(c));
        close_fd(c);
    }
    // The last client's data is written before the listener takes its end.
    for (int i = 0; i < 1000 && slurp(proc.outpath).size() < 27; ++i)
        usleep(10000);
    kill(proc.pid, SIGTERM);
    Result r = wait(proc, 5);
    EXPECT_EQ(r.out, "client 0\nclient 1\nclient 2\n");
}

// A peer that ends its sending, then closes altogether in the middle of the
// upload: the sends that fail show it is gone, and the run ends with the
// status of a run without the option (which ends at the peer's end), from a
// file and from a pipe, rather than trying to send on.
TEST(HalfClose, APeerThatClosesAltogetherEndsTheUpload) {
    SKIP_WITHOUT_PRIVATE_NET();
    const std::string data = text(16u << 20);
    for (bool frompipe : {false, true}) {
        SCOPED_TRACE(frompipe ? "pipe" : "file");
        Listener l = listen_tcp();
        ASSERT_GE(l.fd, 0);
        Proc proc = start({"--half-close", "127.0.0.1", port(l.port)},
                          frompipe ? datain(data) : filein(data));
        int c = accept_tcp(l);
        ASSERT_GE(c, 0);
        send_all(c, "bye\n");
        ::shutdown(c, SHUT_WR);
        EXPECT_GE(read_n(c, 1u << 20).size(), 1u << 20);
        close_fd(c); // the upload goes on arriving: a reset
        EXPECT_EQ(wait(proc, 20).status, 0);
        close_fd(l.fd);
    }
}
