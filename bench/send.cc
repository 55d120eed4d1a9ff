// Sending: the program sends its standard input, a file or a pipe that a
// thread fills, to a peer; against a plain 8 KiB read/send loop. The
// program over IPv6 is measured against itself over IPv4, with socat over
// IPv6 beside it.
#include "support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

/// Standard input for a send: the file, or a pipe a thread fills.
struct Source {
    int fd = -1;
    int writer = -1; // the pipe's other end, which the feeder closes at the end
    std::thread feeder;
    // The feeder closes its end only once the reading process has started, so
    // that a plain loop's child, which inherits it, can close that same end.
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
};

void opensource(Source& src, const std::string& file, bool frompipe, std::size_t total) {
    if (!frompipe) {
        src.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        return;
    }
    int pipefd[2];
    pipe2(pipefd, O_CLOEXEC);
    src.fd = pipefd[0];
    int w = src.writer = pipefd[1];
    src.feeder = std::thread([w, total, &src] {
        feed(w, total);
        std::unique_lock<std::mutex> g(src.m);
        src.cv.wait(g, [&] { return src.started; });
        close(w);
    });
}

/// The reading process has started (or never will).
void sourcestarted(Source& src) {
    std::lock_guard<std::mutex> g(src.m);
    src.started = true;
    src.cv.notify_all();
}

void closesource(Source& src) {
    close(src.fd); // a feeder still writing then fails at once
    sourcestarted(src);
    if (src.feeder.joinable())
        src.feeder.join();
}

Sample programsend(const Way& w, bool listenmode, const std::string& file, bool frompipe,
                   std::size_t total) {
    Source src;
    opensource(src, file, frompipe, total);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::uint16_t port;
    int l = -1;
    Proc p;
    if (listenmode)
        port = freeport();
    else
        l = listener(&port, w.addr());
    spawn(p, wayargs(w, listenmode, false, port), src.fd, null);
    sourcestarted(src);
    close(null);
    std::size_t got = 0;
    double done = now();
    // End of input does not end the program's connection: the peer closes
    // once the whole input has arrived.
    int s = listenmode ? connectwithin(port, 10, w.addr()) : acceptwithin(l, 10);
    if (s >= 0) {
        got = take(s, total, &done);
        close(s);
    }
    reap(p, limit(total >> 20));
    closesource(src);
    if (l >= 0)
        close(l);
    if (!w.socat)
        notepeak(p); // the program's peak, not socat's
    Sample r{done - p.start, w.socat ? -1 : p.peakkib, cpuof(p), got == total, ending(p)};
    if (got != total)
        r.note = "sent " + std::to_string(got) + " of " + std::to_string(total) + " bytes";
    return r;
}

Sample plainsend(bool listenmode, const std::string& file, bool frompipe, std::size_t total) {
    Source src;
    opensource(src, file, frompipe, total);
    std::uint16_t port;
    int l = listener(&port);
    std::vector<char> buf(block);
    Proc p;
    spawnplain(p, [&] {
        if (src.writer >= 0)
            close(src.writer); // a copy of the feeder's end: the pipe's end is seen
        int c = listenmode ? acceptwithin(l, 10) : connectwithin(port, 10);
        while (c >= 0) {
            ssize_t n = read(src.fd, buf.data(), block);
            if (n <= 0)
                break;
            if (::send(c, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        // Like the program, it keeps the connection until the peer closes.
        while (c >= 0 && recv(c, buf.data(), block, 0) > 0) {
        }
    });
    sourcestarted(src);
    std::size_t got = 0;
    double done = now();
    int s = listenmode ? connectwithin(port, 10) : acceptwithin(l, 10);
    if (s >= 0) {
        got = take(s, total, &done);
        close(s);
    }
    reap(p, limit(total >> 20));
    closesource(src);
    close(l);
    return Sample{done - p.start, -1, 0, got == total && !p.killed, ""};
}

/// The name of the send rows from a pipe or a file, in listen or connect mode.
std::string sendname(bool frompipe, bool listenmode) {
    return std::string("send from ") + (frompipe ? "pipe, " : "file, ") +
           (listenmode ? "listen" : "connect");
}

} // namespace

void send(const Config& c) {
    std::size_t total = c.sendmib << 20;
    std::string size = std::to_string(c.sendmib) + " MiB";
    std::string file = makefile(total, "send");
    const Way four{c.program};
    for (bool frompipe : {false, true})
        for (bool listenmode : {false, true})
            measure(
                sendname(frompipe, listenmode), size, c.rounds,
                [&] { return programsend(four, listenmode, file, frompipe, total); },
                [&] { return plainsend(listenmode, file, frompipe, total); }, true,
                frompipe ? 1.00 : 1.50, "s", "%.3f", c.sendmib);
    // The IPv6 rows follow all four.
    for (bool frompipe : {false, true})
        for (bool listenmode : {false, true})
            sixrows(c, sendname(frompipe, listenmode), size, c.sendmib, [&](const Way& w) {
                return programsend(w, listenmode, file, frompipe, total);
            });
    unlink(file.c_str());
}

} // namespace bench
