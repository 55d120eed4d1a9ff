// Neither direction waits for the other: a peer that echoes an upload, a
// peer that takes nothing, two programs feeding each other through named
// pipes, a standard output that nobody reads (also under -x), a line half
// typed on a terminal, a terminal that refuses every read, a line piped in
// during a download that never pauses; and the idle limit, which still
// ends a silent connection in the same whole second of the clock.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

/// Bulk data of every byte value, with long runs of plain text between
/// stretches that hold bytes above 126; seed makes two streams differ.
std::string bulk(size_t size, unsigned seed = 0) {
    std::string data(size, 0);
    for (size_t i = 0; i < size; ++i) {
        bool high = ((i + seed * 1000) / 3000) % 3 == 0;
        data[i] = high ? static_cast<char>((i * 7 + i / 8191 + seed) & 0xff)
                       : static_cast<char>(32 + (i * 13 + i / 4093 + seed) % 95);
    }
    return data;
}

/// A running 64-bit FNV-1a checksum with the byte count.
struct Sum {
    std::uint64_t h = 1469598103934665603ull;
    std::uint64_t n = 0;
    void add(const char* p, size_t len, bool asshown = false) {
        for (size_t i = 0; i < len; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (asshown && c > 126)
                c = '.';
            h = (h ^ c) * 1099511628211ull;
        }
        n += len;
    }
    bool operator==(const Sum& o) const { return h == o.h && n == o.n; }
};

/// The checksum of data, as sent or as it reaches standard output.
Sum sumof(const std::string& data, bool asshown) {
    Sum s;
    s.add(data.data(), data.size(), asshown);
    return s;
}

/// The checksum of a file's bytes.
Sum sumfile(const std::string& path) {
    Sum s;
    int fd = ::open(path.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
        s.add(buf, static_cast<size_t>(n));
    if (fd >= 0)
        ::close(fd);
    return s;
}

/// The peer of a transfer both ways at once: sends out in full while it
/// takes what comes into *got, until it has want bytes (or timeout
/// seconds passed); then ends its sending side. With echo, it sends back
/// what it takes instead of out, and, as an echo with a buffer of 64 KiB
/// does, stops taking while that much waits to go back.
void exchange(int fd, const std::string& out, size_t want, Sum* got, double timeout,
              bool echo = false) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string back; // taken, not yet echoed
    size_t sent = 0, backat = 0;
    double deadline = seconds() + timeout;
    char buf[16384];
    while (got->n < want && seconds() < deadline) {
        const bool more = echo ? backat < back.size() : sent < out.size();
        const bool take = !echo || back.size() - backat < 65536;
        pollfd p{fd, static_cast<short>((take ? POLLIN : 0) | (more ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        if (p.revents & POLLIN) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                break;
            if (n > 0) {
                got->add(buf, static_cast<size_t>(n));
                if (echo)
                    back.append(buf, static_cast<size_t>(n));
            }
        }
        if (p.revents & POLLOUT) {
            const std::string& src = echo ? back : out;
            size_t& at = echo ? backat : sent;
            ssize_t n = ::send(fd, src.data() + at, src.size() - at, MSG_NOSIGNAL);
            if (n > 0)
                at += static_cast<size_t>(n);
            if (echo && backat == back.size()) {
                back.clear();
                backat = 0;
            }
        }
    }
    // What is still to go goes now, then the end.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (echo)
        send_all(fd, back.substr(backat));
    else if (sent < out.size())
        send_all(fd, out.substr(sent));
    ::shutdown(fd, SHUT_WR);
}

/// Bytes that TCP connections to or from the port hold in the system, sent
/// and not yet read: with a peer that reads nothing, what the program has
/// sent to it so far.
std::uint64_t heldbytes(std::uint16_t port) {
    std::uint64_t total = 0;
    std::string table = slurp("/proc/net/tcp");
    size_t at = table.find('\n');
    while (at != std::string::npos && at + 1 < table.size()) {
        size_t end = table.find('\n', at + 1);
        std::string line = table.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        at = end;
        unsigned local = 0, remote = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %lx:%lx", &local, &remote, &state,
                        &tx, &rx) == 5 &&
            state == 1 && (local == port || remote == port))
            total += tx + rx;
    }
    return total;
}

/// The processor time, user and system, that the process and every process
/// it started have used so far, in seconds.
double cpuseconds(int pid) {
    std::vector<std::pair<int, int>> parents; // (pid, parent)
    std::vector<double> used;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
        int p = std::atoi(e->d_name);
        if (p <= 0)
            continue;
        std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        int parent = 0;
        unsigned long utime = 0, stime = 0;
        if (std::sscanf(stat.c_str() + close + 1,
                        " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &parent, &utime,
                        &stime) != 3)
            continue;
        parents.emplace_back(p, parent);
        used.push_back(static_cast<double>(utime + stime) /
                       static_cast<double>(sysconf(_SC_CLK_TCK)));
    }
    if (proc != nullptr)
        closedir(proc);
    std::vector<int> tree = {pid};
    double total = 0;
    for (size_t k = 0; k < tree.size(); ++k)
        for (size_t i = 0; i < parents.size(); ++i) {
            if (parents[i].first == tree[k])
                total += used[i];
            if (parents[i].second == tree[k])
                tree.push_back(parents[i].first);
        }
    return total;
}

/// Appends what the terminal of p shows within timeout seconds (without
/// carriage returns: Wine's console ends each line it shows with "\r\r\n"),
/// until it shows want.
bool ptyshows(Proc& p, const std::string& want, double timeout) {
    double deadline = seconds() + timeout;
    char buf[4096];
    while (p.ptyout.find(want) == std::string::npos && seconds() < deadline) {
        pollfd pf{p.ptyfd, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0)
            continue;
        ssize_t n = ::read(p.ptyfd, buf, sizeof buf);
        if (n <= 0)
            break;
        p.ptyout.append(buf, static_cast<size_t>(n));
        std::erase(p.ptyout, '\r');
    }
    return p.ptyout.find(want) != std::string::npos;
}

} // namespace

// The peer sends every byte back at once and stops reading while the
// program does not take the echo: the program takes it while it goes on
// sending, so all of it comes back, in connect and in listen mode, from a
// file and from a pipe.
TEST(NoWait, AnEchoingPeerGetsItAllBackAndTheProgramShowsIt) {
    const size_t size = 64u << 20;
    const std::string data = bulk(size);
    const std::string file = writefile("nowait", data);
    const Sum sent = sumof(data, false), shown = sumof(data, true);
    struct Case {
        const char* name;
        bool listen;
        bool frompipe;
    } cases[] = {
        {"connect, from a file", false, false},
        {"connect, from a pipe", false, true},
        {"listen, from a file", true, false},
        {"listen, from a pipe", true, true},
    };
    for (const Case& k : cases) {
        if (k.listen)
            SKIP_WITHOUT_PRIVATE_NET();
        const std::string outpath = tempfile("echoout");
        int out = ::open(outpath.c_str(), O_WRONLY | O_TRUNC);
        int in = -1, feedfd = -1;
        if (k.frompipe) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            in = fds[0];
            feedfd = fds[1];
        } else {
            in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        }
        Listener l{};
        std::uint16_t front = 0;
        std::vector<std::string> args = {"-n"};
        if (k.listen) {
            front = free_port_block(1);
            ASSERT_NE(front, 0);
            args.insert(args.end(), {"-l", "-p", port(front)});
        } else {
            l = listen_tcp();
            args.insert(args.end(), {"127.0.0.1", port(l.port)});
        }
        int pid = launch_on(args, in, out);
        ::close(in);
        ::close(out);
        std::thread feeder;
        if (feedfd >= 0)
            feeder = std::thread([feedfd, &data] {
                write_all(feedfd, data);
                ::close(feedfd);
            });
        int c = k.listen ? connect_within(front, 20) : accept_tcp(l, 20);
        ASSERT_GE(c, 0) << k.name;
        Sum got;
        exchange(c, "", size, &got, 120, true);
        close_fd(c);
        int status = reap(pid, 60);
        if (feeder.joinable())
            feeder.join();
        EXPECT_EQ(status, 0) << k.name;
        EXPECT_TRUE(got == sent) << k.name << ": the peer got " << got.n << " of " << size;
        Sum outsum = sumfile(outpath);
        EXPECT_TRUE(outsum == shown) << k.name << ": shown " << outsum.n << " of " << size;
        ::unlink(outpath.c_str());
        if (!k.listen)
            close_fd(l.fd);
    }
    ::unlink(file.c_str());
}

// A peer that takes nothing and says nothing: once the socket takes no
// more, nothing moves, and -w 1 ends the connection more than one and less
// than three seconds after the last byte the program sent.
TEST(NoWait, APeerThatNeverReadsIsLeftAfterTheIdleLimit) {
    const std::string data = bulk(64u << 20);
    const std::string file = writefile("nowait", data);
    for (bool frompipe : {false, true}) {
        Listener l = listen_tcp();
        int in, feedfd = -1;
        if (frompipe) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            in = fds[0];
            feedfd = fds[1];
        } else {
            in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        }
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        int pid = launch_on({"-n", "-w", "1", "127.0.0.1", port(l.port)}, in, null);
        ::close(in);
        ::close(null);
        std::thread feeder;
        if (feedfd >= 0)
            feeder = std::thread([feedfd, &data] {
                write_all(feedfd, data); // stops when the program has gone
                ::close(feedfd);
            });
        int c = accept_tcp(l, 20);
        ASSERT_GE(c, 0);
        // Watch the bytes sent and not read until the program has gone: they
        // grow with every send (closing the socket takes them away).
        std::uint64_t waiting = 0;
        double moved = seconds(), ended = 0;
        int status = -1;
        for (int i = 0; i < 3000; ++i) {
            std::uint64_t now = heldbytes(l.port);
            if (now > waiting) {
                waiting = now;
                moved = seconds();
            }
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = seconds();
                break;
            }
            usleep(5000);
        }
        if (ended == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (feeder.joinable())
            feeder.join();
        ASSERT_GT(ended, 0.0) << "pipe " << frompipe << ": still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pipe " << frompipe;
        EXPECT_GT(waiting, 0u) << "pipe " << frompipe;
        EXPECT_GT(ended - moved, 1.0) << "pipe " << frompipe;
        EXPECT_LT(ended - moved, 3.0) << "pipe " << frompipe;
        close_fd(c);
        close_fd(l.fd);
    }
    ::unlink(file.c_str());
}

// sockmere HOST X < back > forth and sockmere HOST Y < forth > back: each
// one's output is the other's input, and both directions carry 64 MiB at
// once, with every byte above 126 shown as '.' on the way.
TEST(NoWait, TwoProgramsRelayBothWaysThroughTwoNamedPipes) {
    const size_t size = 64u << 20;
    const std::string forthpath = tempfile("forth"), backpath = tempfile("back");
    for (const std::string& f : {forthpath, backpath}) {
        ::unlink(f.c_str());
        ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    }
    Listener x = listen_tcp(), y = listen_tcp();
    // The first opens forth for writing, the second forth for reading, so
    // that neither waits for the other to open its end.
    int pids[2] = {-1, -1};
    std::thread opener([&] {
        int out = ::open(forthpath.c_str(), O_WRONLY | O_CLOEXEC);
        int in = ::open(backpath.c_str(), O_RDONLY | O_CLOEXEC);
        pids[0] = launch_on({"-n", "127.0.0.1", port(x.port)}, in, out);
        ::close(in);
        ::close(out);
    });
    int in = ::open(forthpath.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(backpath.c_str(), O_WRONLY | O_CLOEXEC);
    pids[1] = launch_on({"-n", "127.0.0.1", port(y.port)}, in, out);
    ::close(in);
    ::close(out);
    opener.join();
    int cx = accept_tcp(x, 20), cy = accept_tcp(y, 20);
    ASSERT_GE(cx, 0);
    ASSERT_GE(cy, 0);
    const std::string tox = bulk(size, 1), toy = bulk(size, 2);
    Sum gotx, goty;
    // Each peer sends its 64 MiB and takes the other's.
    std::thread peerx([&] { exchange(cx, tox, size, &gotx, 120); });
    exchange(cy, toy, size, &goty, 120);
    peerx.join();
    close_fd(cx);
    close_fd(cy);
    EXPECT_EQ(reap(pids[0], 30), 0);
    EXPECT_EQ(reap(pids[1], 30), 0);
    EXPECT_TRUE(goty == sumof(tox, true)) << "y got " << goty.n << " of " << size;
    EXPECT_TRUE(gotx == sumof(toy, true)) << "x got " << gotx.n << " of " << size;
    close_fd(x.fd);
    close_fd(y.fd);
    ::unlink(forthpath.c_str());
    ::unlink(backpath.c_str());
}

// Standard output a pipe, a socket pair or a terminal that nobody reads
// yet: the peer's data waits there while 16 MiB of piped input still reach
// the peer; then all of the peer's data comes out.
TEST(NoWait, AnUnreadStandardOutputHoldsBackNoInput) {
    const size_t size = 16u << 20;
    const std::string up = bulk(size), down = bulk(1u << 20, 3);
    for (const char* name : {"a pipe", "a socket pair", "a terminal"}) {
        const std::string kind = name;
        Listener l = listen_tcp();
        int inpipe[2], out[2]; // out[0] is read here, out[1] is the program's
        ASSERT_EQ(pipe2(inpipe, O_CLOEXEC), 0);
        if (kind == "a socket pair")
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
        else if (kind == "a terminal")
            ASSERT_TRUE(raw_pty(&out[0], &out[1]));
        else
            ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        int pid = launch_on({"-n", "127.0.0.1", port(l.port)}, inpipe[0], out[1]);
        ::close(inpipe[0]);
        ::close(out[1]);
        std::thread feeder([fd = inpipe[1], &up] {
            write_all(fd, up);
            ::close(fd);
        });
        int c = accept_tcp(l, 20);
        ASSERT_GE(c, 0) << name;
        // The peer sends far more than standard output holds, and takes the
        // upload; standard output is not read until the upload is all there.
        std::thread downer([c, &down] {
            send_all(c, down);
            ::shutdown(c, SHUT_WR);
        });
        Sum got;
        read_each(c, size, 30, [&got](const char* p, std::size_t n) { got.add(p, n); });
        EXPECT_TRUE(got == sumof(up, false))
            << name << ": the peer got " << got.n << " of " << size;
        std::string shown = read_all(out[0], 20);
        downer.join();
        feeder.join();
        close_fd(c);
        EXPECT_EQ(reap(pid, 20), 0) << name;
        // Wine's console draws what a terminal shows with sequences of its own.
        if (!(under_wine() && kind == "a terminal")) {
            EXPECT_TRUE(sumof(shown, false) == sumof(down, true))
                << name << ": shown " << shown.size();
        }
        close_fd(out[0]);
        close_fd(l.fd);
    }
}

// Under -x the same holds of coloured text: the peer sends a red run of
// 1000 letters 2000 times, which waits for a standard output nobody reads
// (a pipe or a terminal) while 2,000,000 bytes of piped input, arriving
// after two seconds, reach the peer whole, under -w 1 (received data
// waiting keeps the connection open); then every letter comes out.
TEST(NoWait, AnUnreadStandardOutputHoldsBackNoInputUnderColours) {
    const size_t size = 2000000, runs = 2000, run = 1000;
    const std::string up = bulk(size);
    const std::string unit = "\x1b[31m" + std::string(run, 'x') + "\x1b[0m";
    for (bool terminal : {false, true}) {
        const char* name = terminal ? "a terminal" : "a pipe";
        Listener l = listen_tcp();
        int inpipe[2], out[2];
        ASSERT_EQ(pipe2(inpipe, O_CLOEXEC), 0);
        if (terminal)
            ASSERT_TRUE(raw_pty(&out[0], &out[1]));
        else
            ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        int pid = launch_on({"-x", "-n", "-w", "1", "127.0.0.1", port(l.port)}, inpipe[0], out[1]);
        ::close(inpipe[0]);
        ::close(out[1]);
        std::thread feeder([fd = inpipe[1], &up] {
            usleep(2000000);
            write_all(fd, up);
            ::close(fd);
        });
        int c = accept_tcp(l, 20);
        ASSERT_GE(c, 0) << name;
        std::thread downer([c, &unit, runs] {
            for (size_t i = 0; i < runs; ++i)
                send_all(c, unit);
            ::shutdown(c, SHUT_WR);
        });
        Sum got;
        read_each(c, size, 30, [&got](const char* p, std::size_t n) { got.add(p, n); });
        EXPECT_TRUE(got == sumof(up, false))
            << name << ": the peer got " << got.n << " of " << size;
        std::string shown = read_all(out[0], 30);
        downer.join();
        feeder.join();
        close_fd(c);
        EXPECT_EQ(reap(pid, 20), 0) << name;
        // A sequence cut by the end of a received block leaves its tail as
        // text, but no letter is lost. Wine's console draws a terminal's
        // screen with sequences of its own.
        if (!(under_wine() && terminal)) {
            EXPECT_EQ(std::count(shown.begin(), shown.end(), 'x'), static_cast<long>(runs * run))
                << name;
        }
        close_fd(out[0]);
        close_fd(l.fd);
    }
}

// While the reader of standard output pauses, with more from the peer to
// come, the program waits for it rather than looking again and again: its
// processor time over 3 seconds of the pause stays far below them.
TEST(NoWait, APausedReaderCostsNoProcessorTime) {
    Listener l = listen_tcp();
    int outpipe[2];
    ASSERT_EQ(pipe2(outpipe, O_CLOEXEC), 0);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pid = launch_on({"-n", "127.0.0.1", port(l.port)}, null, outpipe[1]);
    ::close(null);
    ::close(outpipe[1]);
    int c = accept_tcp(l, 20);
    ASSERT_GE(c, 0);
    const std::string down = bulk(8u << 20, 4);
    std::thread downer([c, &down] {
        send_all(c, down);
        ::shutdown(c, SHUT_WR);
    });
    usleep(500000); // the pipe and the socket's buffers are full by now
    const double before = cpuseconds(pid), t0 = seconds();
    usleep(3000000);
    const double used = cpuseconds(pid) - before, took = seconds() - t0;
    std::string shown = read_all(outpipe[0], 30);
    downer.join();
    close_fd(c);
    EXPECT_EQ(reap(pid, 20), 0);
    EXPECT_LT(used, 0.2 * took) << used << " s of processor time in " << took << " s";
    EXPECT_TRUE(sumof(shown, false) == sumof(down, true)) << "shown " << shown.size();
    close_fd(outpipe[0]);
    close_fd(l.fd);
}

// A line half typed on the terminal (ended with Ctrl-D, which hands it to
// the program without its end, or typed with the terminal in non-canonical
// mode) does not hold back what the peer sends; the whole line goes out
// when Enter (a carriage return, which the terminal hands on as the end of
// the line) is pressed.
TEST(NoWait, AHalfTypedLineHoldsBackNothingAndGoesOutWhole) {
    struct Case {
        const char* name;
        bool canonical;
        const char* part; // typed first
    } cases[] = {
        {"Ctrl-D after a part", true, "abc\x04"},
        {"non-canonical", false, "abc"},
    };
    for (const Case& k : cases) {
        if (under_wine() && k.canonical) {
            std::printf("[ SKIPPED  ] %s: differs under Wine: Wine's console edits the line "
                        "itself and takes Ctrl-D as a character of it\n",
                        k.name);
            continue;
        }
        Listener l = listen_tcp();
        Proc p = start({"-n", "127.0.0.1", port(l.port)}, ptyin());
        int c = accept_tcp(l);
        ASSERT_GE(c, 0) << k.name;
        if (!k.canonical) {
            termios t{};
            tcgetattr(p.ptyfd, &t);
            t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            tcsetattr(p.ptyfd, TCSANOW, &t);
        }
        feed(p, k.part);
        usleep(200000); // the part has reached the program
        send_all(c, "from the peer\n");
        EXPECT_TRUE(ptyshows(p, "from the peer\n", 10)) << k.name << ": held back";
        EXPECT_EQ(read_n(c, 1, 0.3), "") << k.name << ": went out before its end";
        feed(p, "def\r");
        EXPECT_EQ(read_n(c, 7, 10), "abcdef\n") << k.name;
        close_fd(c);
        Result r = wait(p, 10);
        EXPECT_EQ(r.status, 0) << k.name;
        close_fd(l.fd);
    }
}

// -w 1 on a connection where nothing ever moves: the program reads the
// clock when the connection starts and ends it in the first whole second
// that is more than one second after that, with standard input a silent
// pipe, at its end, and a terminal.
TEST(NoWait, IdleLimitEndsASilentConnectionInTheSameWholeSecond) {
    struct Case {
        const char* name;
        Stdin in;
    } cases[] = {
        {"a silent pipe", openin()},
        {"at its end", nullin()},
        {"a terminal", ptyin()},
    };
    for (const Case& k : cases) {
        Listener l = listen_tcp();
        const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
        Proc p = start({"-n", "-w", "1", "127.0.0.1", port(l.port)}, k.in);
        int c = accept_tcp(l);
        ASSERT_GE(c, 0) << k.name;
        usleep(200000); // the program has read the clock by now
        const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
        double ended = 0;
        int status = -1;
        for (int i = 0; i < 4000 && ended == 0; ++i) {
            if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
                timespec now;
                clock_gettime(CLOCK_REALTIME, &now);
                ended = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
            } else {
                usleep(1000);
            }
        }
        if (ended == 0) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, &status, 0);
        }
        p.pid = -1;
        if (p.ptyfd >= 0)
            ::close(p.ptyfd);
        close_stdin(p);
        ::unlink(p.outpath.c_str());
        ::unlink(p.errpath.c_str());
        ASSERT_GT(ended, 0.0) << k.name << ": still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k.name;
        // The clock the program read lies between before and after; it ends
        // once the clock's second is more than 1 past that, and at once then.
        EXPECT_GE(ended, static_cast<double>(before + 2)) << k.name;
        EXPECT_LT(ended, static_cast<double>(after + 3)) << k.name;
        close_fd(c);
        close_fd(l.fd);
    }
}

namespace {

/// CPU time of the process so far, in clock ticks; -1 when it is gone.
long cputicks(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    unsigned long user = 0, sys = 0;
    if (std::sscanf(stat.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &user, &sys) != 2)
        return -1;
    return static_cast<long>(user + sys);
}

} // namespace

// Run in a background process group of its terminal with SIGTTIN ignored
// (as a job of an orphaned group is), the program finds every read of the
// terminal refused: a typed line ends its input there, as the end of input
// would, instead of being asked for again and again. The program stays
// idle, and what the peer sends still arrives.
TEST(NoWait, ATerminalThatRefusesReadsEndsInputAndNothingSpins) {
    if (under_wine())
        GTEST_SKIP() << "a job-control case of the Linux terminal reader: under Wine the terminal "
                        "is read by Wine's console, and the program is not run in a process "
                        "group of its own";
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string outpath = tempfile("bgout");
    Listener l = listen_tcp();
    int pidpipe[2];
    ASSERT_EQ(pipe2(pidpipe, O_CLOEXEC), 0);
    std::string runner = launcher(), bin = binary(), p = port(l.port);
    pid_t leader = fork();
    if (leader == 0) {
        // The session's leader holds the terminal in the foreground; the
        // program runs in a group of its own, in the background.
        setsid();
        int tty = ::open(slave.c_str(), O_RDWR);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            std::signal(SIGTTIN, SIG_IGN);
            int out = ::open(outpath.c_str(), O_WRONLY | O_TRUNC);
            int null = ::open("/dev/null", O_WRONLY);
            dup2(tty, 0);
            dup2(out, 1);
            dup2(null, 2);
            execl(bin.c_str(), "sockmere", "-n", "127.0.0.1", p.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ssize_t w = ::write(pidpipe[1], &job, sizeof job);
        (void)w;
        int status = 0;
        waitpid(job, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    ::close(pidpipe[1]);
    pid_t job = -1;
    ASSERT_EQ(::read(pidpipe[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
    ::close(pidpipe[0]);
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    usleep(200000);
    write_all(master, "typed line\n");
    usleep(200000); // the line has been refused by now
    const long before = cputicks(job);
    usleep(3000000);
    const long after = cputicks(job);
    send_all(c, "still received\n");
    std::string shown;
    for (double deadline = seconds() + 10; shown.empty() && seconds() < deadline; usleep(10000))
        shown = slurp(outpath);
    EXPECT_EQ(shown, "still received\n");
    close_fd(c);
    EXPECT_EQ(reap(leader, 10), 0);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, before);
    // Less than 2% of a core over the 3 seconds.
    EXPECT_LT(static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)), 0.06)
        << "CPU ticks in 3 s: " << after - before;
    ::close(master);
    ::unlink(outpath.c_str());
    close_fd(l.fd);
}

/// Sets the TCP buffer sizes of this network namespace (min, default, max of
/// receives or sends) to text; the old text, empty when it cannot be set.
std::string settcpbuffers(const char* which, const std::string& text) {
    const std::string path = std::string("/proc/sys/net/ipv4/tcp_") + which;
    const std::string old = slurp(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool set =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        ::close(fd);
    return set ? old : std::string();
}

// A line piped in during a download that never pauses (the peer sends
// without a break, faster than the program, slowed by the dump of -o,
// takes it, and the connection's buffers of 32 MiB never run dry): the
// program still waits, and so looks at standard input, every so many
// blocks, so the line reaches the peer while the download goes on, not
// once it pauses.
TEST(NoWait, ALinePipedInDuringALongDownloadGoesOutAtOnce) {
    SKIP_WITHOUT_PRIVATE_NET();
    const std::string big = "4096 33554432 33554432";
    const std::string oldrmem = settcpbuffers("rmem", big);
    const std::string oldwmem = settcpbuffers("wmem", big);
    if (oldrmem.empty() || oldwmem.empty())
        GTEST_SKIP() << "the namespace's TCP buffer sizes cannot be set";
    int inpipe[2];
    ASSERT_EQ(::pipe2(inpipe, O_CLOEXEC), 0);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string dump = tempfile("dump");
    Listener l = listen_tcp();
    int pid = launch_on({"-n", "-o", dump, "127.0.0.1", port(l.port)}, inpipe[0], null);
    ::close(null);
    ::close(inpipe[0]);
    int c = accept_tcp(l, 20);
    ASSERT_GE(c, 0);
    // The peer sends for at most 10 s, and stops as soon as the line came.
    std::atomic<bool> came{false}, sending{true};
    std::thread downer([c, &came, &sending] {
        const std::string block(1u << 20, 'd');
        const double stop = seconds() + 10;
        while (!came && seconds() < stop)
            ::send(c, block.data(), block.size(), MSG_NOSIGNAL);
        sending = false;
    });
    usleep(500000); // the download is under way
    const std::string line = "typed\n";
    write_all(inpipe[1], line);
    const std::string got = read_n(c, line.size(), 15);
    const bool duringdownload = sending;
    came = true;
    ::shutdown(c, SHUT_RDWR); // ends a send still under way
    downer.join();
    EXPECT_EQ(got, "typed\n");
    EXPECT_TRUE(duringdownload) << "the line went out only once the download paused";
    close_fd(c);
    reap(pid, 10);
    close_fd(inpipe[1]);
    close_fd(l.fd);
    ::unlink(dump.c_str());
    settcpbuffers("rmem", oldrmem);
    settcpbuffers("wmem", oldwmem);
}
