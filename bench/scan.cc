// Scanning: a zero-I/O scan of every port of 127.0.0.1, nearly all of them
// refused, against a plain loop of socket, connect and close; and the same
// scan as users type it, without -n, which names every port from the
// services database, against the scan with -n.
#include "support.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

/// The scan; numeric: with -n, which looks no service name up; width: with
/// --parallel so many (0: without).
Sample programscan(const std::string& program, bool numeric, int width = 0) {
    std::vector<std::string> args = {program, "-z", host, "1-65535"};
    if (numeric)
        args.insert(args.begin() + 1, "-n");
    if (width > 0)
        args.insert(args.begin() + 1, {"--parallel", std::to_string(width)});
    return timed(args, true, 120);
}

Sample plainscan() {
    Proc p;
    sockaddr_in to = peer::address(host, 0);
    spawnplain(p, [to] {
        for (int port = 65535; port >= 1; --port) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sin = to;
            sin.sin_port = htons(static_cast<std::uint16_t>(port));
            connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
            close(s);
        }
    });
    reap(p, 120);
    return Sample{p.end - p.start, -1, 0, !p.killed, ""};
}

} // namespace

void scan(const Config& c) {
    measure(
        "zero-I/O scan 1-65535", "65535 ports", c.rounds,
        [&] { return programscan(c.program, true); }, [] { return plainscan(); }, false, 1.00, "s",
        "%.3f");
    // Where every port answers at once, connecting many at a time is no
    // slower than one after another.
    measure(
        "zero-I/O scan 1-65535, --parallel 64", "65535 ports", c.rounds,
        [&] { return programscan(c.program, true, 64); },
        [&] { return noted(programscan(c.program, true), "the scan in turn"); }, false, 1.00, "s",
        "%.3f");
    // The service names cost at most a tenth more than the scan itself.
    measure(
        "zero-I/O scan 1-65535, names", "65535 ports", c.rounds,
        [&] { return programscan(c.program, false); },
        [&] { return noted(programscan(c.program, true), "the -n scan"); }, false, 1.10, "s",
        "%.3f");
}

} // namespace bench
