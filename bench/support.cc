// What every section of the benchmark shares besides the child processes
// and the table: the settings' helpers, the loopback peers and feeders, and
// the test that the benchmark runs in a private network namespace.
#include "support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace bench {

const std::string host = "127.0.0.1";
const std::string host6 = "::1";

std::string socatpath() {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(dir) + "socat").c_str(), X_OK) == 0)
            return std::string(dir) + "socat";
    return "";
}

std::vector<std::string> wayargs(const Way& w, bool listenmode, bool receiving, std::uint16_t port,
                                 const std::vector<std::string>& opts) {
    const std::string p = std::to_string(port);
    if (w.socat) {
        const std::string net = listenmode ? "TCP6-LISTEN:" + p : "TCP6:[::1]:" + p;
        if (receiving)
            return {w.program, "-u", net, "STDOUT"};
        return {w.program, "-u", "STDIN", net};
    }
    std::vector<std::string> args = {w.program, "-n"};
    args.insert(args.end(), opts.begin(), opts.end());
    if (listenmode)
        args.insert(args.end(), {"-l", "-p", p});
    else
        args.insert(args.end(), {w.addr(), p});
    if (listenmode && w.six)
        args.push_back("--ipv6");
    return args;
}

void sixrows(const Config& c, const std::string& name, const std::string& size, std::size_t mib,
             const std::function<Sample(const Way&)>& run) {
    if (!c.six)
        return;
    const Way four{c.program};
    const Way six{c.program, true};
    const Way socat{socatpath(), true, true};
    measure(
        name + ", IPv6 vs IPv4", size, c.rounds, [&] { return run(six); },
        [&] { return run(four); }, true, 0.95, "s", "%.3f", mib);
    if (!socat.program.empty())
        measure(
            name + ", IPv6 vs socat TCP6", size, c.rounds, [&] { return run(six); },
            [&] { return run(socat); }, true, -1, "s", "%.3f", mib);
}

Sample noted(Sample s, const std::string& note) {
    if (s.note.empty())
        s.note = note;
    return s;
}

double now() {
    return peer::seconds();
}

std::size_t envsize(const char* name, std::size_t fallback, std::size_t low, std::size_t high) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    std::size_t n = std::strtoul(v, nullptr, 10);
    return n < low ? low : n > high ? high : n;
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// ---- peers and feeders ----

void bound(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int listener(std::uint16_t* port, const std::string& addr) {
    int fd = peer::listentcp(addr, 0, port, 4);
    if (fd < 0) {
        std::perror("bench: listener");
        std::exit(2);
    }
    return fd;
}

std::uint16_t freeport() {
    std::uint16_t port;
    int fd = listener(&port);
    close(fd);
    return port;
}

int acceptwithin(int l, double seconds) {
    int s = peer::accepttcp(l, seconds);
    if (s >= 0)
        bound(s, 30);
    return s;
}

int connectwithin(std::uint16_t port, double seconds, const std::string& addr) {
    int s = peer::connectwithin(port, seconds, addr);
    if (s >= 0)
        bound(s, 30);
    return s;
}

const std::vector<char>& pattern() {
    static std::vector<char> p = [] {
        std::vector<char> v(bigblock);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = i % 64 == 63 ? '\n' : static_cast<char>(' ' + (i * 7 + i / 64) % 95);
        return v;
    }();
    return p;
}

std::size_t feed(int fd, std::size_t total) {
    return feedpattern(fd, total, pattern());
}

std::size_t feedpattern(int fd, std::size_t total, const std::vector<char>& p) {
    std::size_t done = 0;
    while (done < total) {
        std::size_t want = std::min(p.size(), total - done);
        std::size_t n = peer::writeall(fd, p.data(), want);
        done += n;
        if (n < want)
            break;
    }
    return done;
}

std::size_t take(int fd, std::size_t total, double* when) {
    std::vector<char> buf(bigblock);
    std::size_t got = 0;
    while (got < total) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    *when = now();
    return got;
}

void drainall(int fd) {
    double when;
    take(fd, SIZE_MAX, &when);
}

std::string makefile(std::size_t total, const std::string& tag) {
    std::string path = "/tmp/sockmere-bench-" + tag + "-" + std::to_string(getpid());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || feed(fd, total) != total) {
        std::perror("bench: writing the file to send");
        std::exit(2);
    }
    close(fd);
    return path;
}

bool privatenamespace(std::string* why) {
    const char* how = std::getenv("SOCKMERE_BENCH_NETNS");
    if (!how || !*how) {
        *why = "not started in a private network namespace (bench/run.sh makes one with "
               "`unshare -n` as root, `unshare -rn` otherwise; neither worked here)";
        return false;
    }
    // The namespace bench/run.sh started from must not be this one.
    struct stat self {};
    const char* outer = std::getenv("SOCKMERE_BENCH_OUTER_NETNS");
    if (!outer || stat("/proc/self/ns/net", &self) != 0 ||
        std::strtoull(outer, nullptr, 10) == static_cast<unsigned long long>(self.st_ino)) {
        *why = "still in the network namespace the benchmark was started from";
        return false;
    }
    if (!peer::onlyloopback()) {
        *why = "the network namespace has interfaces besides lo (or /proc/self/net/dev cannot "
               "be read): not a private one";
        return false;
    }
    if (!peer::loopbackup()) {
        *why = "the private namespace's loopback is down and cannot be brought up";
        return false;
    }
    *why = how;
    return true;
}

} // namespace bench
