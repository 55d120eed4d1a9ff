// Receiving: a peer sends to the program, which writes into a pipe that the
// benchmark reads; against a plain 8 KiB recv/write loop. The program's
// private memory is read halfway through, while it is busy. With -o the
// program also dumps every byte (to /dev/null, as the dump is five times the
// data, written a received block at a time): a figure quoted to compare builds, as the
// plain loop dumps nothing. Under -x the peer sends coloured text (a red run
// of 1000 letters, then the reset), whose sequences the program takes out
// while the plain loop writes them on: quoted too. The program over IPv6 is
// measured against itself over IPv4, with socat over IPv6 beside it.
#include "support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

/// Coloured text as a peer sends it: ESC[31m, 1000 letters, ESC[0m, again
/// and again, in a block of bigblock bytes.
const std::vector<char>& colouredpattern() {
    static std::vector<char> p = [] {
        const std::string unit = "\x1b[31m" + std::string(1000, 'r') + "\x1b[0m";
        std::vector<char> v(bigblock);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = unit[i % unit.size()];
        return v;
    }();
    return p;
}

/// Sends total bytes to fd: the benchmark's text, or coloured text; the
/// count sent.
std::size_t feedkind(int fd, std::size_t total, bool coloured) {
    if (!coloured)
        return feed(fd, total);
    return feedpattern(fd, total, colouredpattern());
}

/// What reaches standard output of total bytes of coloured text under -x:
/// the letters alone.
std::size_t shownof(std::size_t total) {
    const std::vector<char>& p = colouredpattern();
    std::size_t letters = 0;
    for (std::size_t i = 0; i < total; ++i)
        letters += p[i % p.size()] == 'r' ? 1 : 0;
    return letters;
}

Sample programreceive(const Way& w, bool listenmode, const std::vector<std::string>& opts,
                      std::size_t total) {
    const bool coloured = !opts.empty() && opts[0] == "-x";
    const std::size_t want = coloured ? shownof(total) : total;
    int pipefd[2];
    pipe2(pipefd, O_CLOEXEC);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::uint16_t port;
    int l = -1;
    Proc p;
    if (listenmode)
        port = freeport();
    else
        l = listener(&port, w.addr());
    spawn(p, wayargs(w, listenmode, true, port, opts), null, pipefd[1]);
    close(pipefd[1]);
    close(null);
    std::size_t got = 0;
    double done = 0;
    std::thread reader([&] {
        got = take(pipefd[0], want, &done);
        drainall(pipefd[0]);
    });
    int s = listenmode ? connectwithin(port, 10, w.addr()) : acceptwithin(l, 10);
    long priv = -1;
    if (s >= 0) {
        // Coloured text is sent in whole blocks of its pattern, each of
        // which starts a unit: no sequence is cut between two sends.
        const std::size_t first = coloured ? total / 2 / bigblock * bigblock : total / 2;
        std::size_t half = feedkind(s, first, coloured);
        priv = privatekib(p.pid);
        if (half == first)
            feedkind(s, total - half, coloured);
        close(s);
    }
    reap(p, limit(total >> 20));
    reader.join();
    close(pipefd[0]);
    if (l >= 0)
        close(l);
    if (!w.socat)
        notepeak(p); // the program's peak, not socat's
    // A sequence that a receive cuts in two leaves its tail as text.
    const bool whole = coloured ? got >= want : got == want;
    Sample r{done - p.start, w.socat ? -1 : p.peakkib, cpuof(p), whole, ending(p), priv};
    if (!whole)
        r.note = "received " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
    return r;
}

Sample plainreceive(bool listenmode, std::size_t total, bool coloured = false) {
    int pipefd[2];
    pipe2(pipefd, O_CLOEXEC);
    std::uint16_t port;
    int l = listener(&port);
    std::vector<char> buf(block);
    Proc p;
    spawnplain(p, [&] {
        int c = listenmode ? acceptwithin(l, 10) : connectwithin(port, 10);
        while (c >= 0) {
            ssize_t n = recv(c, buf.data(), block, 0);
            if (n <= 0)
                break;
            if (write(pipefd[1], buf.data(), static_cast<std::size_t>(n)) != n)
                break;
        }
    });
    close(pipefd[1]);
    std::size_t got = 0;
    double done = 0;
    std::thread reader([&] {
        got = take(pipefd[0], total, &done);
        drainall(pipefd[0]);
    });
    int s = listenmode ? connectwithin(port, 10) : acceptwithin(l, 10);
    if (s >= 0) {
        feedkind(s, total, coloured);
        close(s);
    }
    reap(p, limit(total >> 20));
    reader.join();
    close(pipefd[0]);
    close(l);
    return Sample{done - p.start, -1, 0, got == total && !p.killed, ""};
}

} // namespace

void receive(const Config& c) {
    std::size_t total = c.recvmib << 20;
    std::string size = std::to_string(c.recvmib) + " MiB";
    const Way four{c.program};
    for (bool listenmode : {false, true}) {
        const std::string name =
            std::string("receive into pipe, ") + (listenmode ? "listen" : "connect");
        measure(
            name, size, c.rounds, [&] { return programreceive(four, listenmode, {}, total); },
            [&] { return plainreceive(listenmode, total); }, true, 1.30, "s", "%.3f", c.recvmib);
        sixrows(c, name, size, c.recvmib,
                [&](const Way& w) { return programreceive(w, listenmode, {}, total); });
    }
    std::size_t dumptotal = c.dumpmib << 20;
    measure(
        "receive into pipe, connect, -o", std::to_string(c.dumpmib) + " MiB", c.rounds,
        [&] {
            return programreceive(four, false, {"-o", "/dev/null"}, dumptotal);
        },
        [&] { return plainreceive(false, dumptotal); }, true, -1, "s", "%.3f", c.dumpmib);
    measure(
        "receive into pipe, connect, -x, coloured", std::to_string(c.dumpmib) + " MiB", c.rounds,
        [&] { return programreceive(four, false, {"-x"}, dumptotal); },
        [&] { return plainreceive(false, dumptotal, true); }, true, -1, "s", "%.3f", c.dumpmib);
}

} // namespace bench
