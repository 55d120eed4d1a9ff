// Both directions of the pump flowing on their own: a silent input never
// holds back received data or the idle limit, two programs relay through a
// named pipe, and bulk data from a file, a pipe and the network arrives
// intact; and the faults that once cut a transfer short: an empty datagram,
// an idle limit blind to a flowing upload.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

/// The word quoted for the shell.
std::string shellword(const std::string& word) {
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// The shell words that start the program (through the launcher, if any).
std::string program() {
    std::string runner = launcher();
    return (runner.empty() ? "" : shellword(runner) + " ") + shellword(binary());
}

/// A shell command line in a process group of its own, its standard
/// output and error in files.
struct Shell {
    int pid = -1;
    std::string outpath, errpath;
};

Shell shell(const std::string& command) {
    Shell s;
    s.outpath = tempfile("shout");
    s.errpath = tempfile("sherr");
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int out = ::open(s.outpath.c_str(), O_WRONLY | O_TRUNC);
        int err = ::open(s.errpath.c_str(), O_WRONLY | O_TRUNC);
        dup2(out, 1);
        dup2(err, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    s.pid = pid;
    return s;
}

/// Waits at most timeout seconds for the command, then kills its process
/// group; its exit status (-1 when killed) and output.
Result finish(Shell& s, double timeout) {
    Result r;
    double deadline = seconds() + timeout;
    int status = 0;
    for (;;) {
        if (waitpid(s.pid, &status, WNOHANG) == s.pid)
            break;
        if (seconds() > deadline) {
            kill(-s.pid, SIGKILL);
            waitpid(s.pid, &status, 0);
            r.timedout = true;
            break;
        }
        usleep(5000);
    }
    r.out = slurp(s.outpath);
    r.err = slurp(s.errpath);
    ::unlink(s.outpath.c_str());
    ::unlink(s.errpath.c_str());
    if (!r.timedout && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

/// True while the process has not ended (it is left to be reaped).
bool alive(int pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

/// Waits until the file holds want, at most timeout seconds.
bool showsup(const std::string& path, const std::string& want, double timeout) {
    double deadline = seconds() + timeout;
    while (seconds() < deadline) {
        if (slurp(path) == want)
            return true;
        usleep(10000);
    }
    return false;
}

} // namespace

TEST(Flow, SilentInputPipeHoldsBackNeitherReceivedDataNorTheIdleLimit) {
    Listener l = listen_tcp();
    Proc p = start({"-n", "-w", "2", "127.0.0.1", port(l.port)}, openin());
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    send_all(c, "hello\n");
    double sent = seconds();
    EXPECT_TRUE(showsup(p.outpath, "hello\n", 2)) << "held back: " << slurp(p.outpath);
    // The input pipe stays open and silent; the idle limit still ends the
    // connection, more than 2 whole seconds after the last receive.
    Result r = wait(p, 15);
    double took = seconds() - sent;
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 6.0);
    close_fd(c);
    close_fd(l.fd);
}

TEST(Flow, TwoProgramsRelayARequestAndItsReplyThroughANamedPipe) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::string fifo = tempfile("fifo");
    ::unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Listener server = listen_tcp();
    std::uint16_t front = free_port_block(1);
    ASSERT_NE(front, 0);
    // sockmere -l -p FRONT < fifo | sockmere 127.0.0.1 SERVER > fifo
    Shell relay = shell(program() + " -l -n -p " + port(front) + " < " + shellword(fifo) + " | " +
                        program() + " -n 127.0.0.1 " + port(server.port) + " > " + shellword(fifo));
    int back = accept_tcp(server, 20);
    ASSERT_GE(back, 0);
    int client = -1;
    for (int i = 0; i < 200 && client < 0; ++i) {
        client = connect_tcp(front);
        if (client < 0)
            usleep(50000);
    }
    ASSERT_GE(client, 0);
    send_all(client, "GET /thing\n");
    EXPECT_EQ(read_n(back, 11, 10), "GET /thing\n");
    send_all(back, "200 here it is\n");
    EXPECT_EQ(read_n(client, 15, 10), "200 here it is\n");
    close_fd(back);
    close_fd(client);
    Result r = finish(relay, 20);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0) << r.err;
    close_fd(server.fd);
    ::unlink(fifo.c_str());
}

TEST(Flow, BulkDataArrivesIntact) {
    const size_t size = 64u << 20;
    const std::string data = mixed_bytes(size);
    const std::string file = writefile("bulk", data);
    struct Case {
        const char* name;
        std::vector<std::string> opts;
        bool frompipe; // standard input a pipe, else the file
        bool receive;  // the peer sends the data, else the program does
    } cases[] = {
        {"send from a file", {}, false, false},
        {"send through a pipe", {}, true, false},
        {"send from a file with -t", {"-t"}, false, false},
        {"receive", {}, false, true},
        {"receive with -t", {"-t"}, false, true},
    };
    for (const Case& k : cases) {
        Listener l = listen_tcp();
        std::string cmd = program();
        for (const std::string& o : k.opts)
            cmd += " " + o;
        cmd += " -n 127.0.0.1 " + port(l.port);
        if (k.receive)
            cmd += " < /dev/null";
        else if (k.frompipe)
            cmd = "cat " + shellword(file) + " | " + cmd;
        else
            cmd += " < " + shellword(file);
        Shell s = shell(cmd);
        int c = accept_tcp(l, 20);
        ASSERT_GE(c, 0) << k.name;
        std::string got;
        if (k.receive) {
            send_all(c, data);
            ::shutdown(c, SHUT_WR);
        } else {
            got = read_n(c, size, 60);
            ::shutdown(c, SHUT_WR);
        }
        Result r = finish(s, 60);
        EXPECT_FALSE(r.timedout) << k.name;
        EXPECT_EQ(r.status, 0) << k.name;
        if (k.receive)
            EXPECT_TRUE(r.out == as_shown(data)) << k.name << ": got " << r.out.size();
        else
            EXPECT_TRUE(got == data) << k.name << ": got " << got.size();
        close_fd(c);
        close_fd(l.fd);
    }
    ::unlink(file.c_str());
}

// Files of /proc read like disk files, but the system cannot move them to a
// socket without a copy through the program: they are read and sent whole.
// Those of this test process stay the same while the program reads them.
TEST(Flow, ProcFilesAreSentWhole) {
    for (const char* name : {"cmdline", "environ"}) {
        SCOPED_TRACE(name);
        const std::string path = "/proc/" + std::to_string(::getpid()) + "/" + name;
        const std::string want = slurp(path);
        ASSERT_FALSE(want.empty());
        Listener l = listen_tcp();
        Shell s = shell(program() + " -n 127.0.0.1 " + port(l.port) + " < " + path);
        int c = accept_tcp(l, 20);
        ASSERT_GE(c, 0);
        std::string got = read_n(c, want.size(), 20);
        got += read_n(c, 1, 0.3); // and nothing after it
        ::shutdown(c, SHUT_WR);
        Result r = finish(s, 20);
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(got == want) << "sent " << got.size() << " of " << want.size();
        close_fd(c);
        close_fd(l.fd);
    }
}

// A peer that resets the connection while a file on standard input is still
// being sent: every later send fails with the reset, whether the file goes
// out through the program or straight from the file.
TEST(Flow, FileSentToAPeerThatResetsReportsTheReset) {
    const std::string file = writefile("bulk", mixed_bytes(64u << 20));
    Listener l = listen_tcp();
    Shell s = shell(program() + " -v -n 127.0.0.1 " + port(l.port) + " < " + shellword(file));
    int c = accept_tcp(l, 20);
    ASSERT_GE(c, 0);
    EXPECT_GE(read_n(c, 1u << 20, 20).size(), 1u << 20);
    reset_fd(c);
    Result r = finish(s, 60);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(UNKNOWN) [127.0.0.1] " + port(l.port) +
                         " (?) open\ntoo many output retries" + errsuffix("CONNRESET", 10054, 104) +
                         "\n");
    close_fd(l.fd);
    ::unlink(file.c_str());
}

TEST(Flow, BulkInputGivesEveryPortOnlyItsFirstBlock) {
    const std::string data = mixed_bytes(1u << 20);
    const std::string file = writefile("bulk", data);
    for (bool frompipe : {false, true}) {
        Listener a = listen_tcp();
        Listener b = listen_tcp();
        std::string cmd = program() + " -n 127.0.0.1 " + port(a.port) + " " + port(b.port);
        cmd = frompipe ? "cat " + shellword(file) + " | " + cmd : cmd + " < " + shellword(file);
        Shell s = shell(cmd);
        for (Listener* l : {&a, &b}) {
            int c = accept_tcp(*l, 20);
            ASSERT_GE(c, 0);
            std::string got = read_n(c, 8192, 10);
            // Nothing beyond the first block follows.
            got += read_n(c, 1, 0.5);
            EXPECT_TRUE(got == data.substr(0, 8192))
                << "pipe " << frompipe << " got " << got.size();
            close_fd(c);
        }
        Result r = finish(s, 20);
        EXPECT_EQ(r.status, 0);
        close_fd(a.fd);
        close_fd(b.fd);
    }
    ::unlink(file.c_str());
}

TEST(Flow, DumpOfABulkReceiveHoldsEveryLine) {
    const size_t size = 1u << 20;
    const std::string data = mixed_bytes(size);
    const std::string dump = tempfile("dump");
    Listener l = listen_tcp();
    Proc p = start({"-n", "-o", dump, "127.0.0.1", port(l.port)});
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    send_all(c, data);
    close_fd(c);
    Result r = wait(p, 60);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == as_shown(data)) << "got " << r.out.size();
    // Blocks arrive in sizes the system chooses, so only every line's start
    // and the total are fixed: one line per 16 bytes or fewer, offsets that
    // run on without a gap, the last one ending at the size.
    std::string text = slurp(dump);
    size_t at = 0, offset = 0, lines = 0;
    bool contiguous = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(at, end - at);
        size_t hash = line.find('#', 11);
        if (line.rfind("< ", 0) != 0 || hash == std::string::npos ||
            std::stoul(line.substr(2, 8), nullptr, 16) != offset) {
            contiguous = false;
            break;
        }
        std::string hex = line.substr(11, hash - 11);
        for (size_t i = 0; i + 1 < hex.size(); ++i)
            if (hex[i] != ' ' && (i == 0 || hex[i - 1] == ' '))
                ++offset; // one byte per hex pair
        ++lines;
        at = end + 1;
    }
    EXPECT_TRUE(contiguous) << "at line " << lines;
    EXPECT_EQ(offset, size);
    EXPECT_GE(lines, size / 16);
    ::unlink(dump.c_str());
    close_fd(l.fd);
}

TEST(Flow, EmptyDatagramIsNoDataAndTheSessionGoesOn) {
    std::uint16_t up = 0;
    int u = udp_socket(&up);
    Proc p = start({"-u", "-n", "-w", "2", "127.0.0.1", port(up)}, datain("hi\n"));
    std::uint16_t from = 0;
    ASSERT_EQ(udp_recv(u, 10, &from), "hi\n");
    udp_sendto(u, "", from);
    usleep(200000);
    udp_sendto(u, "after the empty one\n", from);
    Result r = wait(p, 15);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "after the empty one\n");
    close_fd(u);
}

TEST(Flow, IdleLimitCountsSuccessfulSendsOfPipedInput) {
    // A peer that only reads, slowly: the upload takes several times the
    // limit, and every successful send of standard input, from a pipe or
    // straight from a disk file, counts as activity and is counted as sent.
    const std::string data = mixed_bytes(8u << 20);
    const std::string file = writefile("bulk", data);
    for (bool frompipe : {true, false}) {
        const char* name = frompipe ? "a pipe" : "a disk file";
        Listener l = listen_tcp();
        int small = 4096;
        setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string command = program() + " -n -v -v -w 1 127.0.0.1 " + port(l.port);
        Shell s = shell(frompipe ? "cat " + shellword(file) + " | " + command
                                 : command + " < " + shellword(file));
        int c = accept_tcp(l);
        ASSERT_GE(c, 0) << name;
        std::string got;
        char buf[8192];
        double start = seconds();
        while (got.size() < data.size() && seconds() - start < 30) {
            pollfd pf{c, POLLIN, 0};
            if (poll(&pf, 1, 3000) <= 0)
                break;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            usleep(2000);
        }
        double took = seconds() - start;
        close_fd(c);
        Result r = finish(s, 15);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_GT(took, 2.0) << name << ": the upload was not slow enough to test the limit";
        EXPECT_TRUE(got == data) << name << ": cut after " << got.size() << " of " << data.size();
        std::vector<std::string> report = lines(r.err);
        const std::string counted = "sent 8388608, rcvd 0";
        EXPECT_TRUE(!report.empty() &&
                    (report.back() == counted || report.back().rfind(counted + ": ", 0) == 0))
            << name << ": " << r.err;
        close_fd(l.fd);
    }
    ::unlink(file.c_str());
}

TEST(Flow, IdleLimitIsNotDelayedByTyping) {
    // Lines typed on a console go out, yet the limit still runs out.
    Listener l = listen_tcp();
    Proc p = start({"-n", "-w", "1", "127.0.0.1", port(l.port)}, ptyin());
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    double start = seconds();
    std::string got;
    for (int i = 0; i < 20 && alive(p.pid); ++i) {
        feed(p, "key\r"); // Enter
        got += read_n(c, 4, 0.3);
        usleep(100000);
    }
    Result r = wait(p, 10);
    double took = seconds() - start;
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(took, 5.0);
    EXPECT_GE(got.size(), 4u);
    close_fd(c);
    close_fd(l.fd);
}

// The byte counters hold a transfer far past 2 and 4 GiB: 3 GiB each way at
// once (a sparse file on standard input, zeros from the peer to a standard
// output that throws them away), counted to the byte.
TEST(Flow, ByteCountersCountThreeGibEachWayExactly) {
    SKIP_WITHOUT_PRIVATE_NET(); // 6 GiB of traffic
    const std::uint64_t size = 3ull << 30;
    const std::string file = tempfile("sparse");
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
    Listener l = listen_tcp();
    Shell s = shell(program() + " -n -v -v 127.0.0.1 " + port(l.port) + " < " + shellword(file) +
                    " > /dev/null");
    int c = accept_tcp(l, 20);
    ASSERT_GE(c, 0);
    std::thread sender([c, size] {
        const std::string zeros(1u << 20, 0);
        for (std::uint64_t sent = 0; sent < size; sent += zeros.size())
            send_all(c, zeros);
    });
    const std::uint64_t got = read_each(c, size, 240, [](const char*, std::size_t) {});
    sender.join();
    ::shutdown(c, SHUT_WR);
    Result r = finish(s, 60);
    EXPECT_EQ(got, size);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> report = lines(r.err);
    ASSERT_FALSE(report.empty());
    const std::string counted = "sent 3221225472, rcvd 3221225472";
    const std::string& last = report.back();
    EXPECT_TRUE(last == counted || last.rfind(counted + ": ", 0) == 0) << r.err;
    close_fd(c);
    close_fd(l.fd);
    ::unlink(file.c_str());
}
