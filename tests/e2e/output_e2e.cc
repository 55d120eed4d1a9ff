// Standard output of every kind the program may be handed: each one gets
// every received byte, as shown, whether its reader takes them at once or
// pauses longer than the idle limit. A reader that pauses holds the
// connection open; the peer is not idle then.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

constexpr size_t received = 8u << 20;
const std::string uploaded = "to the peer\n";

/// Standard output as one row of the table sets it up.
struct Out {
    int fd = -1;           // the program's descriptor 1 (-1: devtty)
    int reader = -1;       // the other end, read by the test; -1 for none
    std::string path;      // a disk file, read after the run
    std::string ctty;      // a terminal that the program's session takes first
    bool devtty = false;   // descriptor 1 is /dev/tty, opened in that session
    bool counted = false;  // the bytes go nowhere: only the counts tell
    std::vector<int> keep; // held open here until the row ends
    std::string fifo;      // a named pipe to remove at the end
};

Out pipeout(bool nonblocking) {
    Out o;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return o;
    // Non-blocking for everyone who shares the write end, the program
    // included.
    if (nonblocking)
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    o.fd = fds[1];
    o.reader = fds[0];
    return o;
}

Out fifoout() {
    Out o;
    o.fifo = tempfile("fifo");
    ::unlink(o.fifo.c_str());
    if (::mkfifo(o.fifo.c_str(), 0600) != 0)
        return o;
    o.reader = ::open(o.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    o.fd = ::open(o.fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ::fcntl(o.reader, F_SETFL, ::fcntl(o.reader, F_GETFL) & ~O_NONBLOCK);
    return o;
}

/// The program writes to the terminal's slave side (and the test reads the
/// master), to its master (the test reads the slave), or to /dev/tty, its
/// controlling terminal, which is the slave.
enum class Side { slave, master, devtty };

Out ptyout(Side side) {
    Out o;
    int master, slave;
    if (!raw_pty(&master, &slave))
        return o;
    // Both sides stay open here: closing either would hang the other up.
    o.keep = {master, slave};
    o.reader = side == Side::master ? slave : master;
    if (side == Side::devtty) {
        o.ctty = ::ptsname(master);
        o.devtty = true;
    } else {
        o.fd = side == Side::master ? master : slave;
    }
    return o;
}

Out tcpout() {
    Out o;
    Listener l = listen_tcp();
    o.fd = connect_tcp(l.port);
    o.reader = accept_tcp(l, 10);
    close_fd(l.fd);
    return o;
}

Out pairout() {
    Out o;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return o;
    o.fd = sv[0];
    o.reader = sv[1];
    return o;
}

Out fileout() {
    Out o;
    o.path = tempfile("stdout");
    o.fd = ::open(o.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    return o;
}

Out deviceout(const char* device) {
    Out o;
    o.fd = ::open(device, O_WRONLY | O_CLOEXEC);
    o.counted = true;
    return o;
}

struct Kind {
    const char* name;
    Out (*make)();
    const char* wineskip; // why the Windows program cannot be given it
};

constexpr const char* wineterminal =
    "differs under Wine: Wine shows a program whose standard output is a terminal in a "
    "console of its own, which draws the text there with control sequences of its own "
    "instead of passing the bytes on";

const Kind kinds[] = {
    {"a pipe", [] { return pipeout(false); }, nullptr},
    {"a pipe that others made non-blocking", [] { return pipeout(true); }, nullptr},
    {"a named pipe", fifoout, nullptr},
    {"a terminal's slave side", [] { return ptyout(Side::slave); }, wineterminal},
    {"a terminal's master side", [] { return ptyout(Side::master); }, wineterminal},
    {"/dev/tty, the controlling terminal", [] { return ptyout(Side::devtty); }, wineterminal},
    {"a TCP socket", tcpout, nullptr},
    {"a socket pair", pairout, nullptr},
    {"a disk file", fileout, nullptr},
    {"/dev/null", [] { return deviceout("/dev/null"); }, nullptr},
    {"/dev/zero, a device that is no terminal", [] { return deviceout("/dev/zero"); }, nullptr},
};

/// What the reader takes from fd, after a pause of pause seconds: up to
/// want bytes, until its end or timeout seconds after the pause.
std::string readafter(int fd, double pause, size_t want, double timeout) {
    if (pause > 0)
        usleep(static_cast<useconds_t>(pause * 1e6));
    return read_n(fd, want, timeout);
}

/// The last line of standard error: the byte counters.
std::string lastline(const std::string& err) {
    std::vector<std::string> all = lines(err);
    return all.empty() ? std::string() : all.back();
}

/// True, after saying so, when the Windows program cannot be given kind k.
bool skippedunderwine(const Kind& k) {
    if (!under_wine() || k.wineskip == nullptr)
        return false;
    std::printf("[ SKIPPED  ] standard output %s: %s\n", k.name, k.wineskip);
    return true;
}

/// Once the program has it: closes the test's copy of its standard output,
/// unless that is a descriptor held open until the row ends.
void handedover(const Out& o) {
    bool held = false;
    for (int fd : o.keep)
        held = held || fd == o.fd;
    if (!held)
        close_fd(o.fd);
}

/// At the end of a row: closes what the test holds of standard output and
/// removes its files.
void dropout(const Out& o) {
    close_fd(o.reader);
    for (int fd : o.keep)
        close_fd(fd);
    for (const std::string& f : {o.path, o.fifo})
        if (!f.empty())
            ::unlink(f.c_str());
}

/// Every row of the table: the peer sends 8 MiB and closes, with -w 1, while
/// the reader of standard output first pauses for pause seconds; the whole
/// data arrives as shown, the upload reaches the peer, the run ends with
/// status 0 and counts both.
void everykind(double pause) {
    const std::string data = mixed_bytes(received);
    const std::string want = as_shown(data);
    const std::string inpath = writefile("upload", uploaded);
    for (const Kind& k : kinds) {
        if (skippedunderwine(k))
            continue;
        SCOPED_TRACE(k.name);
        Out o = k.make();
        ASSERT_TRUE(o.fd >= 0 || o.devtty) << "cannot set up " << k.name;
        Listener l = listen_tcp();
        const std::string errpath = tempfile("err");
        int in = ::open(inpath.c_str(), O_RDONLY | O_CLOEXEC);
        int pid = launch_on({"-n", "-v", "-v", "-w", "1", "127.0.0.1", port(l.port)}, in, o.fd,
                            errpath, true, o.ctty);
        ::close(in);
        handedover(o);
        std::string got;
        std::thread reader;
        if (o.reader >= 0)
            reader = std::thread([&] { got = readafter(o.reader, pause, want.size(), 60); });
        int c = accept_tcp(l, 20);
        std::string up;
        if (c >= 0) {
            send_all(c, data);
            ::shutdown(c, SHUT_WR);
            up = read_all(c, 60);
        }
        const int status = reap(pid, 60);
        if (reader.joinable())
            reader.join();
        if (!o.path.empty())
            got = slurp(o.path);
        const std::string err = slurp(errpath);
        EXPECT_GE(c, 0) << "never connected";
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(up, uploaded);
        EXPECT_EQ(err.find("net timeout"), std::string::npos) << err;
        const std::string counts =
            "sent " + std::to_string(uploaded.size()) + ", rcvd " + std::to_string(received);
        EXPECT_EQ(lastline(err).substr(0, counts.size()), counts) << err;
        if (!o.counted) {
            EXPECT_TRUE(got == want) << "got " << got.size() << " of " << want.size();
        }
        close_fd(c);
        close_fd(l.fd);
        dropout(o);
        ::unlink(errpath.c_str());
    }
    ::unlink(inpath.c_str());
}

} // namespace

// The reader takes what comes as it comes.
TEST(StandardOutput, EveryKindGetsEveryByteFromAPromptReader) {
    everykind(0);
}

// The reader pauses three times as long as the idle limit first: the
// connection stays open, and everything arrives once it reads. A disk
// file or device has no reader to pause and takes everything at once.
TEST(StandardOutput, EveryKindGetsEveryByteThoughItsReaderPausesPastTheIdleLimit) {
    everykind(3);
}

// Standard output of every kind with a reader, unread while the peer sends
// far more than it holds: all of the piped upload still reaches the peer,
// and then, once it is read, all of the peer's data comes out. A terminal
// that cannot be opened again for writing of the program's own (its master
// side, /dev/tty) is written only as it has room, so it too holds back none
// of the upload.
TEST(StandardOutput, EveryKindUnreadHoldsBackNoUpload) {
    const std::string down = mixed_bytes(1u << 20), want = as_shown(down);
    const std::string up(2u << 20, 'u');
    for (const Kind& k : kinds) {
        if (skippedunderwine(k))
            continue;
        SCOPED_TRACE(k.name);
        Out o = k.make();
        if (o.reader < 0 && !o.devtty) { // a file or device takes everything at once
            close_fd(o.fd);
            dropout(o);
            continue;
        }
        ASSERT_TRUE(o.fd >= 0 || o.devtty) << "cannot set up " << k.name;
        Listener l = listen_tcp();
        int inpipe[2];
        ASSERT_EQ(::pipe2(inpipe, O_CLOEXEC), 0);
        int pid = launch_on({"-n", "127.0.0.1", port(l.port)}, inpipe[0], o.fd, {}, true, o.ctty);
        ::close(inpipe[0]);
        handedover(o);
        std::thread feeder([fd = inpipe[1], &up] {
            write_all(fd, up);
            ::close(fd);
        });
        int c = accept_tcp(l, 20);
        // The peer ends only once the upload is all there: its end would
        // end the run.
        std::thread downer([c, &down] {
            if (c >= 0)
                send_all(c, down);
        });
        std::uint64_t arrived =
            c >= 0 ? read_each(c, up.size(), 20, [](const char*, size_t) {}) : 0;
        EXPECT_EQ(arrived, up.size()) << "of the upload with standard output unread";
        const std::string got = read_n(o.reader, want.size(), 30);
        downer.join();
        if (c >= 0)
            ::shutdown(c, SHUT_WR);
        feeder.join();
        EXPECT_EQ(reap(pid, 30), 0);
        EXPECT_TRUE(got == want) << "got " << got.size() << " of " << want.size();
        close_fd(c);
        close_fd(l.fd);
        dropout(o);
    }
}

// A descriptor 1 open only for reading (here standard input's own pipe, as
// `1<&0` makes it) takes nothing: no write can go through it, nor through a
// description of the program's own opened for the same pipe. What the peer
// sends never comes back to it through standard input; the writes fail,
// and once the input ends the run ends with status 1.
TEST(StandardOutput, AReadOnlyDescriptorOneTakesNothing) {
    Listener l = listen_tcp();
    int inpipe[2];
    ASSERT_EQ(::pipe2(inpipe, O_CLOEXEC), 0);
    const std::string errpath = tempfile("err");
    int pid = launch_on({"-n", "-v", "127.0.0.1", port(l.port)}, inpipe[0], inpipe[0], errpath);
    ::close(inpipe[0]);
    int c = accept_tcp(l, 20);
    ASSERT_GE(c, 0);
    send_all(c, "from the peer\n");
    EXPECT_EQ(read_n(c, 1, 3), "") << "the received data came back as input";
    close_fd(inpipe[1]);
    const int status = reap(pid, 30);
    EXPECT_EQ(status, 1) << slurp(errpath);
    close_fd(c);
    close_fd(l.fd);
    ::unlink(errpath.c_str());
}

// The reader of a standard output pipe goes away while output waits there
// for room: the wait finds the pipe's error at once, the next write fails,
// and the run ends with status 1 while the peer still holds the
// connection open, rather than waiting for room that never comes.
TEST(StandardOutput, AReaderThatGoesAwayWhileOutputWaitsEndsTheRun) {
    Listener l = listen_tcp();
    int outpipe[2];
    ASSERT_EQ(::pipe2(outpipe, O_CLOEXEC), 0);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string errpath = tempfile("err");
    int pid = launch_on({"-n", "-v", "127.0.0.1", port(l.port)}, null, outpipe[1], errpath);
    ::close(null);
    ::close(outpipe[1]);
    int c = accept_tcp(l, 20);
    ASSERT_GE(c, 0);
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    const std::string down(1u << 20, 'd');
    ::send(c, down.data(), down.size(), MSG_NOSIGNAL); // more than the pipe holds
    usleep(300000);                                    // the pipe is full by now
    close_fd(outpipe[0]);
    const int status = reap(pid, 10);
    EXPECT_EQ(status, 1) << "still running after its reader went away: " << slurp(errpath);
    close_fd(c);
    close_fd(l.fd);
    ::unlink(errpath.c_str());
}
