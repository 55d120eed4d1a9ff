// Listen mode against loopback peers: one peer, the peer checks, UDP, and
// -L serving one peer after another.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

/// The local port of a connected test socket.
std::uint16_t sourceport(int fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/// Waits until standard error holds text at least n times.
bool wait_count(const Proc& p, const std::string& text, std::size_t n, double timeout = 10) {
    double deadline = seconds() + timeout;
    while (seconds() < deadline) {
        if (count(err_so_far(p), text) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

/// Ends a listener that would go on forever.
Result stop(Proc& p) {
    kill(p.pid, SIGTERM);
    return wait(p, 5);
}

/// Entries of /proc/PID/fd.
int opendescriptors(int pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

/// VmRSS of the process in kB.
long residentkb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

// One TCP peer with data both ways; the listening socket is gone once the
// peer is taken, so a second client is refused during the transfer.
TEST(Listen, TcpServesOnePeerBothWaysAndRefusesASecond) {
    SKIP_WITHOUT_PRIVATE_NET();
    struct Case {
        std::vector<std::string> opts;
        std::string name; // the peer's name in the report
        bool counters;
        bool telnet = false; // the peer asks for a telnet option, which is refused
    };
    const Case cases[] = {
        {{"-v"}, "localhost", false},
        {{"-n", "-v"}, "(UNKNOWN)", false},
        {{"-n", "-v", "-v"}, "(UNKNOWN)", true},
        {{"-z", "-n", "-v"}, "(UNKNOWN)", false}, // -z does not stop the pump here
        {{"-t", "-n", "-v"}, "(UNKNOWN)", false, true},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& o : c.opts)
            trace += o + " ";
        SCOPED_TRACE(trace);
        std::uint16_t p = free_port_block(1);
        std::vector<std::string> args = {"-l"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.insert(args.end(), {"-p", port(p)});
        Proc proc = start(args, datain("to peer\n"));
        ASSERT_TRUE(wait_err(proc, "listening on"));
        int peer = connect_tcp(p);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(wait_err(proc, "connect to"));
        EXPECT_EQ(connect_tcp(p), -1) << "second client got in";
        EXPECT_EQ(read_n(peer, 8), "to peer\n");
        const std::string request = c.telnet ? "\xff\xfd\x01" : ""; // DO 1
        send_all(peer, request + "to listener\n");
        if (c.telnet) {
            EXPECT_EQ(read_n(peer, 3), "\xff\xfc\x01"); // WONT 1
        }
        std::uint16_t from = sourceport(peer);
        close_fd(peer);
        Result r = wait(proc);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, (c.telnet ? "..\x01" : "") + std::string("to listener\n"));
        std::string err = listening(p) + connectline("127.0.0.1", c.name, "127.0.0.1", from);
        if (c.counters)
            err += " sent 8, rcvd 12\n";
        EXPECT_EQ(r.err, err);
    }
}

TEST(Listen, LocalAddressWithoutPortListensOnASystemPort) {
    Proc proc = start({"-l", "-n", "-v", "-s", "127.0.0.1"}, nullin());
    ASSERT_TRUE(wait_err(proc, " ...\n"));
    std::string err = err_so_far(proc);
    const std::string head = "listening on [127.0.0.1] ";
    ASSERT_EQ(err.substr(0, head.size()), head) << err;
    std::size_t end = err.find(" ...\n");
    ASSERT_NE(end, std::string::npos);
    int p = std::atoi(err.substr(head.size(), end - head.size()).c_str());
    ASSERT_GT(p, 0);
    int peer = connect_tcp(static_cast<std::uint16_t>(p));
    ASSERT_GE(peer, 0);
    send_all(peer, "x");
    close_fd(peer);
    Result r = wait(proc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "x");
}

// Refusals before any peer is taken; the messages come even without -v.
TEST(Listen, RefusesWhatCannotListen) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t p = free_port_block(1);
    struct Case {
        std::vector<std::string> args;
        std::string err; // the start of standard error
    };
    const Case cases[] = {
        {{"-l"}, "local listen fuxored" + errsuffix("INVAL", 10022, 22) + "\n"},
        {{"-l", "-u"}, "UDP listen needs -p arg\n"},
        {{"-l", "-u", "-s", "127.0.0.1"}, "UDP listen needs -p arg\n"},
        {{"-l", "-p", port(p), "127.0.0.1", "nosuchport"}, "invalid port nosuchport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        Result r = run(c.args, nullin(), 10);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    }
}

// The host argument's address and the remote port argument decide whether
// the peer is served; a refused peer gets nothing and sends nothing through.
TEST(Listen, ChecksThePeerAgainstHostAndRemotePort) {
    SKIP_WITHOUT_PRIVATE_NET();
    struct Case {
        std::string host, from;
        bool portarg;   // give a remote port argument
        bool matchport; // the peer comes from that port
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.2", "127.0.0.1", false, false, false},
        {"127.0.0.1", "127.0.0.2", false, false, false},
        {"127.0.0.1", "127.0.0.1", false, false, true},
        {"127.0.0.2", "127.0.0.2", false, false, true},
        {"127.0.0.1", "127.0.0.1", true, true, true},
        {"127.0.0.1", "127.0.0.1", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " from " + c.from + (c.portarg ? " port" : "") +
                     (c.matchport ? " match" : ""));
        std::uint16_t base = free_port_block(3);
        std::vector<std::string> args = {"-l", "-n", "-v", "-p", port(base), c.host};
        std::uint16_t fromport = 0;
        if (c.portarg) {
            // Later positional arguments are ignored.
            args.insert(args.end(), {port(base + 1), "ignored"});
            fromport = static_cast<std::uint16_t>(c.matchport ? base + 1 : base + 2);
        }
        Proc proc = start(args, datain("secret\n"));
        ASSERT_TRUE(wait_err(proc, "listening on"));
        int peer = connect_tcp(base, "127.0.0.1", c.from, fromport);
        ASSERT_GE(peer, 0);
        std::uint16_t from = sourceport(peer);
        send_all(peer, "peerdata\n");
        std::string got = c.ok ? read_n(peer, 7) : read_all(peer, 5);
        close_fd(peer);
        Result r = wait(proc);
        std::string report =
            "127.0.0.1] from (UNKNOWN) [" + c.from + "] " + port(from) + acceptleftover() + "\n";
        if (c.ok) {
            EXPECT_EQ(got, "secret\n");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "peerdata\n");
            EXPECT_EQ(r.err, listening(base) + "connect to [" + report);
        } else {
            EXPECT_EQ(got, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, listening(base) + "invalid connection to [" + report);
        }
    }
}

// The first datagram is the first data; replies go to its sender only, and
// another sender's datagrams are not delivered.
TEST(Listen, UdpTakesTheFirstSenderAsThePeer) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-l", "-u", "-n", "-v", "-w", "2", "-p", port(p)}, openin());
    ASSERT_TRUE(wait_err(proc, "listening on"));
    std::uint16_t aport = 0, bport = 0;
    int a = udp_socket(&aport);
    int b = udp_socket(&bport);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    udp_sendto(a, "first\n", p);
    ASSERT_TRUE(wait_err(proc, "connect to"));
    feed(proc, "reply\n");
    std::uint16_t replyport = 0;
    EXPECT_EQ(udp_recv(a, 5, &replyport), "reply\n");
    EXPECT_EQ(replyport, p);
    udp_sendto(b, "intruder\n", p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    udp_sendto(a, "second\n", p);
    feed(proc, "again\n");
    EXPECT_EQ(udp_recv(a, 5), "again\n");
    EXPECT_EQ(udp_recv(b, 0.3), "");
    close_stdin(proc);
    Result r = wait(proc); // ends on the idle limit
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "first\nsecond\n");
    EXPECT_EQ(r.err,
              listening(p) + connectline("127.0.0.1", "(UNKNOWN)", "127.0.0.1", aport, false));
    close_fd(a);
    close_fd(b);
}

// Datagrams that other senders had queued before the first one was taken
// are not delivered either: from the first datagram on only its sender is
// heard. The program is held stopped while the three arrive.
TEST(Listen, UdpDropsOtherSendersQueuedBeforeThePeerWasTaken) {
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-l", "-u", "-n", "-v", "-w", "2", "-p", port(p)}, nullin());
    ASSERT_TRUE(wait_err(proc, "listening on"));
    std::uint16_t aport = 0, bport = 0;
    int a = udp_socket(&aport);
    int b = udp_socket(&bport, "127.0.0.3");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::kill(proc.pid, SIGSTOP);
    udp_sendto(a, "first\n", p);
    udp_sendto(b, "intruder\n", p);
    udp_sendto(a, "second\n", p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(proc.pid, SIGCONT);
    ASSERT_TRUE(wait_err(proc, "connect to"));
    udp_sendto(b, "later intruder\n", p);
    udp_sendto(a, "third\n", p);
    Result r = wait(proc); // ends on the idle limit
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "first\nsecond\nthird\n");
    EXPECT_EQ(r.err,
              listening(p) + connectline("127.0.0.1", "(UNKNOWN)", "127.0.0.1", aport, false));
    close_fd(a);
    close_fd(b);
}

// A datagram longer than the 8192-byte buffer is not cut short in silence:
// the receive fails with MSGSIZE (the peek for the peer already does), and
// the connection ends there, before the next datagram.
TEST(Listen, UdpDatagramLongerThanTheBufferEndsTheConnection) {
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-l", "-u", "-n", "-v", "-v", "-w", "2", "-p", port(p)}, nullin());
    ASSERT_TRUE(wait_err(proc, "listening on"));
    std::uint16_t aport = 0;
    int a = udp_socket(&aport);
    ASSERT_GE(a, 0);
    udp_sendto(a, std::string(9000, 'x'), p);
    udp_sendto(a, "after\n", p);
    Result r = wait(proc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 0u) << "a cut datagram was written";
    const std::string why = errsuffix("MSGSIZE", 10040, 90);
    EXPECT_EQ(r.err, listening(p) + "connect to [127.0.0.1] from (UNKNOWN) [127.0.0.1] " +
                         port(aport) + why + "\n sent 0, rcvd 0" + why + "\n");
    close_fd(a);
}

// The same after a first datagram that was passed on and the end of
// standard input: the reads of the closed descriptor 0 in the passes
// between leave the receive's own system number beside MSGSIZE.
TEST(Listen, UdpDatagramTooLongAfterTheEndOfInputKeepsTheReceivesNumber) {
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-l", "-u", "-n", "-v", "-v", "-w", "5", "-p", port(p)}, nullin());
    ASSERT_TRUE(wait_err(proc, "listening on"));
    std::uint16_t aport = 0;
    int a = udp_socket(&aport);
    ASSERT_GE(a, 0);
    udp_sendto(a, "hi", p);
    for (int i = 0; i < 1000 && slurp(proc.outpath) != "hi"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // passes at the end of input
    udp_sendto(a, std::string(9000, 'x'), p);
    Result r = wait(proc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hi");
    EXPECT_TRUE(r.err.ends_with("\n sent 0, rcvd 2" + errsuffix("MSGSIZE", 10040, 90) + "\n"))
        << r.err;
    close_fd(a);
}

// A peer whose port has closed: the refusal its host sends back for the
// next datagram fails the receive that follows (CONNRESET, as the library
// reports it), and the connection ends there like at any receive error,
// with nothing left waiting in a receive. There is no -w to end it instead.
TEST(Listen, UdpPeerWhosePortClosedEndsTheConnection) {
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-l", "-u", "-n", "-v", "-v", "-p", port(p)}, openin());
    ASSERT_TRUE(wait_err(proc, "listening on"));
    std::uint16_t aport = 0;
    int a = udp_socket(&aport);
    ASSERT_GE(a, 0);
    udp_sendto(a, "hello\n", p);
    ASSERT_TRUE(wait_err(proc, "connect to"));
    close_fd(a);
    feed(proc, "anyone there?\n");
    // Wine shows the refusal only as the socket's pending error, which the
    // wait finds once it ends with no socket ready: here at the end of input.
    close_stdin(proc);
    Result r = wait(proc, 10);
    EXPECT_FALSE(r.timedout) << "still waiting after the refusal";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_TRUE(r.err.ends_with("\n sent 14, rcvd 6" + errsuffix("CONNRESET", 10054, 111) + "\n"))
        << r.err;
}

// A client that resets the connection after its data: the receive fails
// with the reset and the shutdown of the reset connection succeeds, so the
// counters line carries the reset.
TEST(Listen, PeerThatResetsLeavesItsResetNotAFailedShutdown) {
    if (under_wine())
        GTEST_SKIP() << "differs under Wine: Wine's server takes the reset's error off the "
                        "socket while it watches it, so the receive sees a plain end of data "
                        "and leaves no error, where the library fails it with CONNRESET";
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-l", "-n", "-v", "-v", "-p", port(p)}, nullin());
    ASSERT_TRUE(wait_err(proc, "listening on"));
    int peer = connect_tcp(p);
    ASSERT_GE(peer, 0);
    std::uint16_t from = sourceport(peer);
    send_all(peer, "hi");
    // The reset only once the data is out, as a reset may discard it.
    for (int i = 0; i < 1000 && slurp(proc.outpath) != "hi"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reset_fd(peer);
    Result r = wait(proc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hi");
    // The system's number after the code is the failed receive's, whatever
    // the reads of the closed standard input after it.
    EXPECT_EQ(r.err, listening(p) + connectline("127.0.0.1", "(UNKNOWN)", "127.0.0.1", from) +
                         " sent 0, rcvd 2" + errsuffix("CONNRESET", 10054, 104) + "\n");
}

// The run ends with the pump's status: 1 when it gave up sending to a peer
// that reset the connection while input was still to go.
TEST(Listen, ExitsWithThePumpsStatus) {
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-l", "-n", "-v", "-p", port(p)}, openin("first\n"));
    ASSERT_TRUE(wait_err(proc, "listening on"));
    int peer = connect_tcp(p);
    ASSERT_GE(peer, 0);
    std::uint16_t from = sourceport(peer);
    EXPECT_EQ(read_n(peer, 6), "first\n");
    // Held stopped while the reset and more input arrive (see
    // Pump.SendsToAPeerThatResetSpendTheRetryBudget).
    ASSERT_TRUE(hold(proc));
    reset_fd(peer);
    feed(proc, "second\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release(proc);
    Result r = wait(proc, 30);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, listening(p) + connectline("127.0.0.1", "(UNKNOWN)", "127.0.0.1", from) +
                         "too many output retries" + errsuffix("CONNRESET", 10054, 104) + "\n");
}

// -L: one peer after another on a fresh listening socket, the counters and
// the dump running on, the host argument applying in every cycle.
TEST(Listen, RelistenServesPeersInTurnWithRunningTotals) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t p = free_port_block(1);
    std::string dump = tempfile("dump");
    Proc proc = start({"-L", "-n", "-v", "-v", "-o", dump, "-p", port(p), "127.0.0.1"}, nullin());
    const std::string payloads[] = {"abc", "defg", "hijkl"};
    std::string err;
    int rcvd = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_count(proc, "listening on", static_cast<std::size_t>(i + 1)));
        int peer = connect_tcp(p);
        ASSERT_GE(peer, 0);
        std::uint16_t from = sourceport(peer);
        send_all(peer, payloads[i]);
        close_fd(peer);
        ASSERT_TRUE(wait_count(proc, " sent ", static_cast<std::size_t>(i + 1)));
        rcvd += static_cast<int>(payloads[i].size());
        err += listening(p) + connectline("127.0.0.1", "(UNKNOWN)", "127.0.0.1", from) +
               " sent 0, rcvd " + std::to_string(rcvd) + "\n";
    }
    // A peer the host argument does not allow ends the run.
    ASSERT_TRUE(wait_count(proc, "listening on", 4));
    int stranger = connect_tcp(p, "127.0.0.1", "127.0.0.2");
    ASSERT_GE(stranger, 0);
    std::uint16_t from = sourceport(stranger);
    Result r = wait(proc);
    close_fd(stranger);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "abcdefghijkl");
    EXPECT_EQ(r.err, err + listening(p) + "invalid connection to [127.0.0.1] from (UNKNOWN) [" +
                         "127.0.0.2] " + port(from) + acceptleftover() + "\n");
    std::string d = slurp(dump);
    EXPECT_EQ(count(d, "\n"), 3u) << d;
    EXPECT_NE(d.find("< 00000000 61 62 63 "), std::string::npos) << d;
    EXPECT_NE(d.find("< 00000003 64 65 66 67 "), std::string::npos) << d;
    EXPECT_NE(d.find("< 00000007 68 69 6a 6b 6c "), std::string::npos) << d;
    std::remove(dump.c_str());
}

// -p without -s: every cycle listens on all addresses again, not only on
// the address the previous peer reached.
TEST(Listen, RelistenKeepsListeningOnAllAddresses) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-L", "-n", "-v", "-p", port(p)}, nullin());
    ASSERT_TRUE(wait_err(proc, "listening on"));
    int first = connect_tcp(p, "127.0.0.1");
    ASSERT_GE(first, 0);
    std::uint16_t from1 = sourceport(first);
    send_all(first, "one");
    close_fd(first);
    ASSERT_TRUE(wait_count(proc, "listening on", 2));
    int second = connect_tcp(p, "127.0.0.2", "127.0.0.2");
    ASSERT_GE(second, 0) << err_so_far(proc);
    std::uint16_t from2 = sourceport(second);
    send_all(second, "two");
    close_fd(second);
    ASSERT_TRUE(wait_count(proc, "listening on", 3));
    Result r = stop(proc);
    EXPECT_EQ(r.out, "onetwo");
    EXPECT_EQ(r.err, listening(p) + connectline("127.0.0.1", "(UNKNOWN)", "127.0.0.1", from1) +
                         listening(p) + connectline("127.0.0.2", "(UNKNOWN)", "127.0.0.2", from2) +
                         listening(p));
}

// -L with standard output refusing every write: the pump gives up on each
// peer, and the connection is closed rather than left hanging.
TEST(Listen, RelistenClosesAConnectionThePumpGaveUpOn) {
    SKIP_WITHOUT_PRIVATE_NET();
    std::uint16_t p = free_port_block(1);
    std::string errpath = tempfile("err");
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open("/dev/full", O_WRONLY);
        int err = open(errpath.c_str(), O_WRONLY | O_TRUNC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::string bin = binary();
        std::string runner = launcher();
        if (!runner.empty())
            execlp(runner.c_str(), runner.c_str(), bin.c_str(), "-L", "-n", "-v", "-p",
                   port(p).c_str(), static_cast<char*>(nullptr));
        else
            execl(bin.c_str(), "sockmere", "-L", "-n", "-v", "-p", port(p).c_str(),
                  static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int before = -1;
    for (int i = 0; i < 3; ++i) {
        // Up to 10 seconds: a loaded machine, or Wine, may be slow to listen again.
        int peer = connect_within(p, 10);
        ASSERT_GE(peer, 0);
        if (before < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            before = opendescriptors(pid);
        }
        send_all(peer, "data\n");
        double t0 = seconds();
        EXPECT_EQ(read_all(peer, 5), "");
        EXPECT_LT(seconds() - t0, 4) << "connection left open";
        close_fd(peer);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(opendescriptors(pid), before);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string err = slurp(errpath);
    EXPECT_EQ(count(err, "too many output retries\n"), 3u) << err;
    std::remove(errpath.c_str());
}

// A thousand short connections in a row: no descriptor and no memory kept
// per connection.
TEST(Listen, RelistenThroughManyConnectionsKeepsNothingBehind) {
    SKIP_WITHOUT_PRIVATE_NET();
    constexpr int total = 1000, mark = 100;
    std::uint16_t p = free_port_block(1);
    // The sanitizer's quarantine would hold freed memory and hide the figure.
    Proc proc = start({"-L", "-p", port(p), "127.0.0.1"}, nullin(),
                      {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
    int fds100 = -1;
    long rss100 = -1;
    double t0 = seconds();
    for (int i = 1; i <= total; ++i) {
        // Up to 10 seconds: a loaded machine, or Wine, may be slow to listen again.
        int peer = connect_within(p, 10);
        ASSERT_GE(peer, 0) << "connection " << i;
        send_all(peer, "x");
        // The peer sees the listener close after its end of data.
        shutdown(peer, SHUT_WR);
        read_all(peer, 5);
        close_fd(peer);
        if (i == mark) {
            // Measured while the listener waits for the next peer.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fds100 = opendescriptors(proc.pid);
            rss100 = residentkb(proc.pid);
        }
    }
    double took = seconds() - t0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int fds = opendescriptors(proc.pid);
    long rss = residentkb(proc.pid);
    Result r = stop(proc);
    EXPECT_EQ(r.out, std::string(total, 'x'));
    std::printf("listen soak: %d connections in %.1f s; fds %d at %d, %d at %d; VmRSS %ld kB at "
                "%d, %ld kB at %d\n",
                total, took, fds100, mark, fds, total, rss100, mark, rss, total);
    EXPECT_LE(fds, fds100);
    EXPECT_LE(rss - rss100, 64);
}

namespace {

/// A hosts file of the test's own in place of /etc/hosts, for this process
/// and the programs it starts (in a mount namespace of its own); rewrite()
/// changes it under a running program.
class ListenHosts : public testing::Test {
  protected:
    HostsFile hosts;
    void SetUp() override {
        if (std::string why =
                mount_hosts(&hosts, withlocalhost("127.0.0.3 twoaddr\n127.0.0.4 twoaddr\n"));
            !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { unmount_hosts(&hosts); }
    /// Replaces the contents in place, so the mounted file changes too.
    void rewrite(const std::string& text) { rewrite_hosts(hosts, withlocalhost(text)); }
    static std::string withlocalhost(const std::string& text) {
        return "127.0.0.1 localhost\n" + text;
    }
};

} // namespace

// A host argument with two addresses: only a peer at the first one is let in.
TEST_F(ListenHosts, OnlyTheHostsFirstAddressIsAccepted) {
    struct Case {
        std::string from;
        bool ok;
    };
    for (const Case& c : {Case{"127.0.0.3", true}, Case{"127.0.0.4", false}}) {
        SCOPED_TRACE(c.from);
        std::uint16_t p = free_port_block(1);
        Proc proc = start({"-l", "-v", "-p", port(p), "twoaddr"}, nullin());
        ASSERT_TRUE(wait_err(proc, "listening on"));
        int peer = connect_tcp(p, "127.0.0.1", c.from);
        ASSERT_GE(peer, 0);
        std::uint16_t from = sourceport(peer);
        send_all(peer, "x");
        close_fd(peer);
        Result r = wait(proc);
        std::string report =
            "[127.0.0.1] from twoaddr [" + c.from + "] " + port(from) + acceptleftover() + "\n";
        EXPECT_EQ(r.status, c.ok ? 0 : 1);
        EXPECT_EQ(r.out, c.ok ? "x" : "");
        EXPECT_EQ(r.err, listening(p) + (c.ok ? "connect to " : "invalid connection to ") + report);
    }
}

// -L looks the host argument up again in every cycle, so a changed hosts
// entry applies from the next peer on.
TEST_F(ListenHosts, RelistenLooksTheHostUpAgainEachCycle) {
    rewrite("127.0.0.3 moving\n127.0.0.4 other\n");
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-L", "-v", "-p", port(p), "moving"}, nullin());
    ASSERT_TRUE(wait_err(proc, "listening on"));
    int peer = connect_tcp(p, "127.0.0.1", "127.0.0.3");
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_err(proc, "connect to"));
    rewrite("127.0.0.4 moving\n127.0.0.3 other\n");
    close_fd(peer);
    ASSERT_TRUE(wait_count(proc, "listening on", 2));
    peer = connect_tcp(p, "127.0.0.1", "127.0.0.4");
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_count(proc, "connect to", 2)) << err_so_far(proc);
    close_fd(peer);
    ASSERT_TRUE(wait_count(proc, "listening on", 3));
    peer = connect_tcp(p, "127.0.0.1", "127.0.0.3");
    ASSERT_GE(peer, 0);
    Result r = wait(proc);
    close_fd(peer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.err, "connect to [127.0.0.1] from moving [127.0.0.3] "), 1u) << r.err;
    EXPECT_EQ(count(r.err, "connect to [127.0.0.1] from moving [127.0.0.4] "), 1u) << r.err;
    EXPECT_EQ(count(r.err, "invalid connection to [127.0.0.1] from other [127.0.0.3] "), 1u)
        << r.err;
}

// An upload that had to wait, again and again, for a peer that takes it
// slowly: waiting is no failure, so the last line of -l -v -v, the
// counters, carries no error.
TEST(Listen, CountersAfterAnUploadThatWaitedCarryNoError) {
    SKIP_WITHOUT_PRIVATE_NET();
    const std::string up(4u << 20, 'u');
    std::uint16_t p = free_port_block(1);
    Proc proc = start({"-l", "-n", "-v", "-v", "-p", port(p)}, datain(up));
    ASSERT_TRUE(wait_err(proc, "listening on"));
    int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(p);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the program's sends wait
    std::string got;
    char buf[4096];
    for (double deadline = seconds() + 60; got.size() < up.size() && seconds() < deadline;) {
        ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() % (256u << 10) < sizeof buf)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close_fd(peer);
    Result r = wait(proc, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(got == up) << "the peer got " << got.size() << " of " << up.size();
    std::vector<std::string> report = lines(r.err);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), " sent 4194304, rcvd 0") << r.err;
}
