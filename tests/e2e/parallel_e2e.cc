// The parallel zero-I/O scan against the scan one port after another: over
// open, refused and dropped ports (a firewall rule of the test's own
// namespace drops their connection requests), the same report, byte for
// byte, and the same exit status; the random order; and the option's
// refusals, its notes and its lowering to what the process may open.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

/// While it lives, connection requests to the TCP ports low to high of this
/// process's namespace are dropped: a connect there gets no answer at all.
struct Dropped {
    std::string rule;
    bool ok = false;
    Dropped(std::uint16_t low, std::uint16_t high) {
        rule = "INPUT -p tcp --syn --dport " + port(low) + ":" + port(high) + " -j DROP";
        ok = std::system(("iptables -A " + rule + " >/dev/null 2>&1").c_str()) == 0;
    }
    ~Dropped() {
        if (ok)
            std::system(("iptables -D " + rule + " >/dev/null 2>&1").c_str());
    }
};

/// A block of ports, as the scans meet them: listeners, dropped ports and,
/// for the rest, refusals; and the same near the named ports 20 to 25.
struct Field {
    std::uint16_t base = 0;
    std::vector<Listener> open;
    std::unique_ptr<Dropped> drops, nameddrop;
    std::string skip; // why the field cannot be laid out
    Field() {
        base = free_port_block(40);
        if (base == 0) {
            skip = "no free block of 40 ports";
            return;
        }
        for (int at : {3, 17, 30})
            open.push_back(listen_tcp("127.0.0.1", static_cast<std::uint16_t>(base + at)));
        for (int named : {22, 25})
            open.push_back(listen_tcp("127.0.0.1", static_cast<std::uint16_t>(named)));
        drops = std::make_unique<Dropped>(static_cast<std::uint16_t>(base + 10),
                                          static_cast<std::uint16_t>(base + 11));
        nameddrop = std::make_unique<Dropped>(23, 23);
        for (const Listener& l : open)
            if (l.fd < 0)
                skip = "a listener of the field could not be made";
        if (!drops->ok || !nameddrop->ok)
            skip = "iptables cannot drop packets in this namespace";
    }
    ~Field() {
        for (const Listener& l : open)
            close_fd(l.fd);
    }
    std::string at(int offset) const { return port(static_cast<std::uint16_t>(base + offset)); }
};

/// The port lists the scans are compared over: the whole block; single
/// ports, names, ranges and a reversed one, near the named ports and in the
/// block; and a list whose second argument names no port, which ends the
/// run after the ports before it are reported.
std::vector<std::vector<std::string>> portlists(const Field& f, bool numeric) {
    return {
        {f.at(0) + "-" + f.at(39)},
        {numeric ? "22" : "ssh", "20-25", "25-20", f.at(8) + "-" + f.at(12), f.at(17)},
        {f.at(5) + "-" + f.at(12), "nosuchservice", f.at(3)},
    };
}

/// Runs every port list at verbosity verbosity (with -n or with names) one
/// port after another and with --parallel 1, 7, 64 and 256: the same
/// standard error and exit status.
void compareall(bool numeric, int verbosity) {
    SKIP_WITHOUT_PRIVATE_NET();
    Field f;
    if (!f.skip.empty())
        GTEST_SKIP() << f.skip;
    for (const std::vector<std::string>& ports : portlists(f, numeric)) {
        std::vector<std::string> args;
        if (numeric)
            args.push_back("-n");
        for (int v = 0; v < verbosity; ++v)
            args.push_back("-v");
        args.insert(args.end(), {"-z", "-w", "1", "127.0.0.1"});
        args.insert(args.end(), ports.begin(), ports.end());
        const Result inturn = run(args);
        ASSERT_FALSE(inturn.timedout);
        ASSERT_NE(inturn.err, "");
        for (const char* width : {"1", "7", "64", "256"}) {
            std::vector<std::string> wide = {"--parallel", width};
            wide.insert(wide.end(), args.begin(), args.end());
            const Result r = run(wide);
            EXPECT_EQ(r.err, inturn.err) << "--parallel " << width << " over " << ports[0];
            EXPECT_EQ(r.status, inturn.status) << "--parallel " << width << " over " << ports[0];
        }
    }
}

/// The port of each report line of a scan, with how often it appears.
std::map<int, int> portcounts(const std::string& err) {
    std::map<int, int> seen;
    for (const std::string& line : lines(err)) {
        auto at = line.find("] ");
        if (at != std::string::npos)
            ++seen[std::stoi(line.substr(at + 2))];
    }
    return seen;
}

} // namespace

TEST(Parallel, ReportEqualsTheScanInTurnAtOneNumeric) {
    compareall(true, 1);
}

TEST(Parallel, ReportEqualsTheScanInTurnAtTwoNumeric) {
    compareall(true, 2);
}

TEST(Parallel, ReportEqualsTheScanInTurnAtOneWithNames) {
    compareall(false, 1);
}

TEST(Parallel, ReportEqualsTheScanInTurnAtTwoWithNames) {
    compareall(false, 2);
}

// Under -r the lines are those of the scan in turn in an order of their own
// (but for the error the last port leaves on the counters): every port of
// the range once, each open one connected from a drawn local
// port of at least 8192.
TEST(Parallel, RandomOrderReportsEveryPortOnceFromDrawnLocalPorts) {
    SKIP_WITHOUT_PRIVATE_NET();
    Field f;
    if (!f.skip.empty())
        GTEST_SKIP() << f.skip;
    const std::vector<std::string> args = {
        "-r", "-n", "-v", "-v", "-z", "-w", "1", "127.0.0.1", f.at(0) + "-" + f.at(39)};
    Result inturn = run(args);
    for (Listener& l : f.open) // the scan's own connections, closed already
        while (accept_tcp(l, 0.2) >= 0) {
        }
    std::vector<std::string> wide = {"--parallel", "64"};
    wide.insert(wide.end(), args.begin(), args.end());
    Result r = run(wide);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> a = lines(inturn.err), b = lines(r.err);
    // The counters end both, each with what closing its last port left.
    ASSERT_FALSE(a.empty() || b.empty());
    EXPECT_EQ(b.back().rfind("sent 0, rcvd 0", 0), 0u) << b.back();
    a.pop_back();
    b.pop_back();
    // A drawn local port someone holds is drawn again, in either run.
    for (std::vector<std::string>* v : {&a, &b})
        v->erase(std::remove_if(v->begin(), v->end(),
                                [](const std::string& l) { return l.rfind("local ", 0) == 0; }),
                 v->end());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(b, a);
    std::map<int, int> seen = portcounts(r.err);
    EXPECT_EQ(seen.size(), 40u) << r.err;
    for (const auto& [p, n] : seen)
        EXPECT_EQ(n, 1) << "port " << p;
    for (int i = 0; i < 3; ++i) {
        std::uint16_t from = 0;
        int c = accept_tcp(f.open[static_cast<std::size_t>(i)], 5, nullptr, &from);
        EXPECT_GE(c, 0);
        EXPECT_GE(from, 8192);
        close_fd(c);
    }
}

// A local port given with -p is every connection's, also when they are made
// at once.
TEST(Parallel, TheGivenLocalPortIsEveryConnectionsAtOnce) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t lp = free_port_block(1);
    ASSERT_NE(lp, 0);
    std::vector<Listener> open;
    std::vector<std::string> args = {"--parallel", "8",  "-n",     "-v",
                                     "-z",         "-p", port(lp), "127.0.0.1"};
    for (int i = 0; i < 3; ++i) {
        open.push_back(listen_tcp());
        ASSERT_GE(open.back().fd, 0);
        args.push_back(port(open.back().port));
    }
    Result r = run(args);
    EXPECT_EQ(r.status, 0);
    std::string want;
    for (const Listener& l : open)
        want += "(UNKNOWN) [127.0.0.1] " + port(l.port) + " (?) open\n";
    EXPECT_EQ(r.err, want);
    for (const Listener& l : open) {
        std::uint16_t from = 0;
        int c = accept_tcp(l, 5, nullptr, &from);
        EXPECT_GE(c, 0);
        EXPECT_EQ(from, lp);
        close_fd(c);
        close_fd(l.fd);
    }
}

// -i paces one port after another, so it cannot go with --parallel, in
// either order; a count out of its range, or none, is refused.
TEST(Parallel, RefusesIntervalsAndCountsOutOfRange) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--parallel", "4", "-i", "1", "-z", "127.0.0.1", "1"},
         "--parallel cannot go with -i, which paces one port after another\n"},
        {{"-i", "1", "--parallel=4", "-z", "127.0.0.1", "1"},
         "--parallel cannot go with -i, which paces one port after another\n"},
        {{"--parallel", "0", "-z", "127.0.0.1", "1"}, "invalid parallel count 0\n"},
        {{"--parallel=1025", "-z", "127.0.0.1", "1"}, "invalid parallel count 1025\n"},
        {{"--parallel", "8x", "-z", "127.0.0.1", "1"}, "invalid parallel count 8x\n"},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
    Result none = run({"-z", "127.0.0.1", "1", "--parallel"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err.rfind(progname() + ": option '--parallel' requires an argument\n", 0), 0u)
        << none.err;
}

// Without -z, and over UDP, the ports go one after another as without the
// option, and -v says so first; an option's argument that looks like the
// option is the option's argument.
TEST(Parallel, WithoutZeroIoOrOverUdpTheScanGoesInTurnAndSaysSo) {
    Listener l = listen_tcp();
    ASSERT_GE(l.fd, 0);
    Proc p = start({"--parallel", "8", "-v", "-n", "127.0.0.1", port(l.port)});
    int c = accept_tcp(l);
    ASSERT_GE(c, 0);
    send_all(c, "hello\n");
    close_fd(c);
    Result r = wait(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hello\n");
    std::vector<std::string> got = lines(r.err);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "--parallel without -z: each open port is served in turn");

    std::uint16_t u = 0;
    int fd = udp_socket(&u);
    const std::vector<std::string> udp = {"-u", "-v", "-v",        "-n",   "-z",
                                          "-w", "1",  "127.0.0.1", port(u)};
    Result inturn = run(udp);
    std::vector<std::string> wide = {"--parallel", "8"};
    wide.insert(wide.end(), udp.begin(), udp.end());
    Result w = run(wide);
    EXPECT_EQ(w.status, inturn.status);
    EXPECT_EQ(w.err, "--parallel: UDP ports are probed one after another\n" + inturn.err);
    close_fd(fd);
    close_fd(l.fd);

    Result taken = run({"-n", "-p", "--parallel", "-z", "127.0.0.1", "1"});
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "invalid local port --parallel\n");
}

// More connects than the process may have sockets open are lowered to that
// many, and -v says so; the report is the scan's in turn.
TEST(Parallel, ACountBeyondTheDescriptorLimitIsLoweredAndSaid) {
    SKIP_WITHOUT_PRIVATE_NET();
    if (under_wine())
        GTEST_SKIP() << "the Windows program's limit is the set its wait declares, 1024 "
                        "sockets, the most --parallel takes: it is never lowered there";
    std::uint16_t base = free_port_block(200);
    ASSERT_NE(base, 0);
    Listener l = listen_tcp("127.0.0.1", static_cast<std::uint16_t>(base + 150));
    const std::vector<std::string> args = {"-n", "-v", "-z", "127.0.0.1",
                                           port(base) + "-" + port(base + 199)};
    Result inturn = run(args);
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::string> wide = {"--parallel", "1000"};
    wide.insert(wide.end(), args.begin(), args.end());
    Result r = run(wide);
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> got = lines(r.err);
    ASSERT_FALSE(got.empty());
    const std::string head = "--parallel 1000 lowered to ";
    ASSERT_EQ(got[0].rfind(head, 0), 0u) << got[0];
    const int width = std::atoi(got[0].c_str() + head.size());
    EXPECT_GT(width, 1);
    EXPECT_LT(width, 64);
    EXPECT_EQ(got[0], head + std::to_string(width) + ", the sockets this process may open");
    EXPECT_EQ(r.err.substr(got[0].size() + 1), inturn.err);
    close_fd(l.fd);
}
