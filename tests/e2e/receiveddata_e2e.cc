// Received data on a real connection: the -o dump file, the -t refusals sent
// back to the peer, and the -x colours on a pipe and on a terminal, where
// the terminal gets its own colours back when a signal ends or stops the
// run.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
    send_all(c, "\x1b[44mkl");
    settle();
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    // The terminal's own colours stand for the start attribute: a colour
    // the peer did not set is not named.
    EXPECT_EQ(r.out, "ab\x1b[0;91m"    // bright red, on the terminal's background
                     "cd\x1b[0;91;44m" // on blue
                     "ef\x1b[0m"       // the terminal's own colours
                     "gh\x1b[0;32m"    // green: the block began at the terminal's colours
                     "ij\x1b[0;44m"    // blue behind the terminal's own foreground
                     "kl\x1b[0m");     // restored at exit
    close_fd(l.fd);
}

// Ended by an interrupt, a quit, a hang-up or a termination, the program
// gives the terminal its own colours back, then ends as the signal ends it;
// ended by a fatal message, it gives them back on its way out too.
TEST(ReceivedData, TerminalColoursComeBackWhenASignalOrAFatalErrorEndsTheRun) {
    if (under_wine())
        GTEST_SKIP() << "differs under Wine: Wine's console draws the text attributes on a "
                        "terminal with escape sequences of its own, and hides the cursor around "
                        "each write";
    // 0: no signal; the second port argument is no port, so the run ends in
    // a fatal message once the first connection has left the terminal red.
    // A quit ends the program with a core dump: none is written.
    rlimit nocore{};
    ::getrlimit(RLIMIT_CORE, &nocore);
    nocore.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &nocore);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, 0}) {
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
        EXPECT_EQ(r.out, "\x1b[0;31mred\x1b[0m") << "signal " << sig;
        close_fd(l.fd);
    }
}

namespace {

/// What the terminal's master has shown, read into *shown until it ends in
/// want or timeout seconds passed; true when it does.
bool showsnow(int master, std::string* shown, const std::string& want, double timeout) {
    const double deadline = seconds() + timeout;
    char buf[256];
    while (!shown->ends_with(want) && seconds() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        shown->append(buf, static_cast<size_t>(n));
    }
    return shown->ends_with(want);
}

/// A job run as a shell runs one: the shell (a session leader on the
/// terminal slave) starts the program in a process group of its own in the
/// foreground, standard input and output the terminal, and writes to
/// *events a letter each time the program stops ('S') and, when it ends,
/// 'E' followed by its exit status as a byte. The program's pid, or -1.
int shelljob(const std::string& slave, const std::vector<std::string>& args, int* events) {
    int fds[2], pidpipe[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(pidpipe, O_CLOEXEC) != 0)
        return -1;
    const std::string bin = binary();
    std::vector<char*> argv = {const_cast<char*>("sockmere")};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::fork() == 0) {
        ::setsid();
        int tty = ::open(slave.c_str(), O_RDWR); // the session's terminal
        pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            std::signal(SIGTTOU, SIG_IGN);
            ::tcsetpgrp(tty, ::getpid());
            std::signal(SIGTTOU, SIG_DFL);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(null, 2);
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
        ssize_t w = ::write(pidpipe[1], &job, sizeof job);
        int status = 0;
        while (::waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status))
            w = ::write(fds[1], "S", 1);
        const char end[2] = {'E', static_cast<char>(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
        w = ::write(fds[1], end, 2);
        (void)w;
        ::_exit(0);
    }
    ::close(fds[1]);
    ::close(pidpipe[1]);
    pid_t job = -1;
    if (::read(pidpipe[0], &job, sizeof job) != static_cast<ssize_t>(sizeof job))
        job = -1;
    ::close(pidpipe[0]);
    *events = fds[0];
    return job;
}

/// The next letter the shell of shelljob wrote, or 0 after timeout seconds.
char nextevent(int events, double timeout) {
    pollfd p{events, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, static_cast<int>(timeout * 1000)) > 0 && ::read(events, &c, 1) != 1)
        c = 0;
    return c;
}

} // namespace

// Stopped from its terminal (Ctrl-Z) under -x, the program gives the
// terminal its own colours back before it stops, and shows its colour again
// once it goes on (the shell's fg).
TEST(ReceivedData, TerminalColoursComeBackWhileTheRunIsStopped) {
    if (under_wine())
        GTEST_SKIP() << "job control of a Linux terminal: a Windows console does not stop the "
                        "programs it runs";
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    {
        // Ctrl-Z stops the job; nothing typed is echoed or flushed, and the
        // output passes unchanged.
        int s = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(s, 0);
        termios t{};
        ::tcgetattr(s, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        t.c_lflag |= ISIG | NOFLSH;
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(s, TCSANOW, &t);
        ::close(s);
    }
    Listener l = listen_tcp();
    int events = -1;
    const int job = shelljob(slave, {"-x", "-n", "127.0.0.1", port(l.port)}, &events);
    ASSERT_GT(job, 0);
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    std::string shown;
    send_all(c, "\x1b[31mred");
    EXPECT_TRUE(showsnow(master, &shown, "\x1b[0;31mred", 10)) << shown;
    write_all(master, "\x1a"); // Ctrl-Z
    EXPECT_EQ(nextevent(events, 10), 'S');
    EXPECT_TRUE(showsnow(master, &shown, "red\x1b[0m", 5)) << shown;
    ::kill(job, SIGCONT);
    EXPECT_TRUE(showsnow(master, &shown, "red\x1b[0m\x1b[0;31m", 10)) << shown;
    send_all(c, "more");
    close_fd(c);
    EXPECT_EQ(nextevent(events, 20), 'E');
    EXPECT_EQ(nextevent(events, 1), 0); // the exit status
    showsnow(master, &shown, "more\x1b[0m", 5);
    EXPECT_EQ(shown, "\x1b[0;31mred\x1b[0m\x1b[0;31mmore\x1b[0m");
    ::close(events);
    ::close(master);
    close_fd(l.fd);
}
