// The command line of the whole program: the usage text, the parser's
// diagnostics, each refusal of an option, the host argument lookups and what
// reaches the mode.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace {

using Args = std::vector<std::string>;

const std::string usagetext =
    "Sockmere for Windows v2.3.41\n"
    "connect to somewhere:\tsockmere [-options] hostname port[s] [ports] ... \n"
    "listen for inbound:\tsockmere -l -p port [options] [hostname] [port]\n"
    "options:\n"
    "\t-d\t\tdetach from console, background mode\n"
    "\t-g gateway\tsource-routing hop point[s], up to 8\n"
    "\t-G num\t\tsource-routing pointer: 4, 8, 12, ...\n"
    "\t-h\t\tthis cruft\n"
    "\t-i secs\t\tdelay interval for lines sent, ports scanned\n"
    "\t-l\t\tlisten mode, for inbound connects\n"
    "\t-L\t\tlisten harder, re-listen on socket close\n"
    "\t-n\t\tnumeric-only IP addresses, no DNS\n"
    "\t-o file\t\thex dump of traffic\n"
    "\t-p port\t\tlocal port number\n"
    "\t-r\t\trandomize local and remote ports\n"
    "\t-s addr\t\tlocal source address\n"
    "\t-t\t\tanswer TELNET negotiation\n"
    "\t-u\t\tUDP mode\n"
    "\t-v\t\tverbose [use twice to be more verbose]\n"
    "\t-w secs\t\ttimeout for connects and final net reads\n"
    "\t-x\t\thandle ansi escape codes\n"
    "\t-z\t\tzero-I/O mode [used for scanning]\n"
    "port numbers can be individual or ranges: m-n [inclusive]\n";

const std::string noports = "no port[s] to connect to\n";
const std::string nodest = "no destination\n";
const std::string nodata = errsuffix("NO_DATA", 11004, 0);
const std::string posixly = "POSIXLY_CORRECT=1";

struct Case {
    Args args;
    std::string err; // all of standard error
    std::vector<std::string> env = {};
};

/// The length of the lookup failure line at the start of TEXT, "HEAD h_errno
/// 110NN: NAME (110NN:N)\n" with the same resolver code twice and NAME in
/// capitals, or 0 when TEXT does not start with one.
std::size_t lookupfailure(const std::string& text, const std::string& head) {
    std::string lead = head + " h_errno ";
    if (text.compare(0, lead.size(), lead) != 0)
        return 0;
    std::size_t at = lead.size();
    auto digits = [&](std::size_t from) {
        std::size_t end = from;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        return end - from;
    };
    std::string code = text.substr(at, 5);
    if (digits(at) != 5 || code.compare(0, 3, "110") != 0)
        return 0;
    at += 5;
    if (text.compare(at, 2, ": ") != 0)
        return 0;
    at += 2;
    std::size_t name = at;
    while (at < text.size() && ((text[at] >= 'A' && text[at] <= 'Z') || text[at] == '_'))
        ++at;
    std::string open = " (" + code + ":";
    if (at == name || text.compare(at, open.size(), open) != 0)
        return 0;
    at += open.size();
    std::size_t n = digits(at);
    if (n == 0 || text.compare(at + n, 2, ")\n") != 0)
        return 0;
    return at + n + 2;
}

// The program's line for a name that no one knows is, whole, the line of one
// of the name service's failures, spelt out here; the reader of such lines
// takes exactly that line, and nothing that differs from its form.
TEST(CommandLine, LookupFailureLineIsReadExactly) {
    if (!private_net())
        GTEST_SKIP() << "needs a private network namespace";
    const std::string asked = "no-such-host.invalid: forward host lookup failed:";
    Result r = run({"no-such-host.invalid", "80"});
    EXPECT_EQ(r.status, 1);
    struct Failure {
        int code;
        const char* name;
        int herr; // the name service's own number beside the code
    } failures[] = {{11001, "HOST_NOT_FOUND", 1},
                    {11002, "TRY_AGAIN", 2},
                    {11003, "NO_RECOVERY", 3},
                    {11003, "NO_RECOVERY", 11003}, // its internal failure
                    {11004, "NO_DATA", 4}};
    int matches = 0;
    for (const Failure& f : failures)
        matches += r.err == asked + " h_errno " + std::to_string(f.code) +
                                errsuffix(f.name, f.code, f.herr) + "\n";
    EXPECT_EQ(matches, 1) << r.err;
    EXPECT_EQ(lookupfailure(r.err + "rest", asked), r.err.size()) << r.err;

    const std::string head = "h: forward host lookup failed:";
    for (const char* bad : {" h_errno 11001: HOST_NOT_FOUND (11002:0)\n",
                            " h_errno 12001: X (12001:0)\n", " h_errno 1100: X (1100:0)\n",
                            " h_errno 11001: (11001:0)\n", " h_errno 11001: X (11001:)\n",
                            " h_errno 11001: x (11001:0)\n", " h_errno 11001: X (11001:0)"})
        EXPECT_EQ(lookupfailure(head + bad, head), 0u) << bad;
}

/// Runs every case at once (each fatal exit pauses a second) and checks
/// status 1, no output and the exact standard error of each.
void runall(const std::vector<Case>& cases) {
    std::vector<Proc> procs;
    for (const Case& c : cases)
        procs.push_back(start(c.args, nullin(), c.env));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Result r = wait(procs[i]);
        std::string line;
        for (const auto& a : cases[i].args)
            line += " " + a;
        for (const auto& e : cases[i].env)
            line = e + line;
        EXPECT_FALSE(r.timedout) << line;
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, cases[i].err) << line;
    }
}

Args ninegateways() {
    Args a;
    for (int i = 1; i <= 9; ++i) {
        a.push_back("-g");
        a.push_back("127.0.0." + std::to_string(i));
    }
    return a;
}

Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CommandLine, UsageText) {
    runall({
        {{"-h"}, usagetext},
        {{"-h", "-a"}, usagetext},
        {{"-v", "-h", "127.0.0.1", "80"}, usagetext},
        {{"-q"}, progname() + ": invalid option -- q\n" + usagetext},
        {{"-vq"}, progname() + ": invalid option -- q\n" + usagetext},
        {{"-:"}, progname() + ": invalid option -- :\n" + usagetext},
        {{"-q"}, progname() + ": illegal option -- q\n" + usagetext, {posixly}},
        {{"-p"}, progname() + ": option requires an argument -- p\n" + usagetext},
        {{"-v", "127.0.0.1", "-w"},
         progname() + ": option requires an argument -- w\n" + usagetext},
        {{"-p"}, progname() + ": option requires an argument -- p\n" + usagetext, {posixly}},
    });
}

TEST(CommandLine, UsageCarriesAPendingSocketError) {
    // Port 31337 is in no service database: the failed name lookup for it
    // leaves the socket library's error set, and every line shows it.
    std::string marked;
    for (const char* text :
         {"Sockmere for Windows v2.3.41\n"
          "connect to somewhere:\tsockmere [-options] hostname port[s] [ports] ... \n"
          "listen for inbound:\tsockmere -l -p port [options] [hostname] [port]\n"
          "options:"}) {
        marked += text + nodata + "\n";
    }
    Result r = run({"-p", "31337", "-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, marked.size()), marked);
    EXPECT_NE(r.err.find("\t-d\t\tdetach from console, background mode" + nodata + "\n"),
              std::string::npos);
    EXPECT_TRUE(r.err.ends_with("port numbers can be individual or ranges: m-n [inclusive]" +
                                nodata + "\n"));
}

TEST(CommandLine, RefusedOptions) {
    std::string hop = "invalid hop pointer %, must be multiple of 4 <= 28\n";
    auto hopmsg = [&](const std::string& v) {
        std::string m = hop;
        return m.replace(m.find('%'), 1, v);
    };
    runall({
        {{"-a"}, "all-A-records NIY\n"},
        {{"-v", "-a", "-h"}, "all-A-records NIY\n"},
        {{"-i", "0"}, "invalid interval time 0\n"},
        {{"-i", "abc"}, "invalid interval time abc\n"},
        {{"-i65536"}, "invalid interval time 65536\n"},
        {{"-w", "0"}, "invalid wait-time 0\n"},
        {{"-w", "abc"}, "invalid wait-time abc\n"},
        {{"-w", "000"}, "invalid wait-time 000\n"},
        {{"-w", "-0"}, "invalid wait-time -0\n"},
        // Beyond 32 bits a number is the nearest end of the range, not its
        // low bits: never 0, and never one that passes a range test.
        {{"-G", "4294967300"}, hopmsg("2147483647")},
        {{"-G", "-4294967292"}, hopmsg("-2147483648")},
        {{"-G", "32"}, hopmsg("32")},
        {{"-G", "6"}, hopmsg("6")},
        {{"-G", "0"}, hopmsg("0")},
        {{"-G", "-4"}, hopmsg("-4")},
        {{"-G", "x"}, hopmsg("0")},
        // The tenth gateway is refused before it is looked up.
        {ninegateways() + Args{"-n", "-g", "not-looked-up"}, "too many -g hops\n"},
        {{"-p", "foo"}, "invalid local port foo" + nodata + "\n"},
        {{"-p", "0"}, "invalid local port 0" + nodata + "\n"},
        {{"-p", "65536"}, "invalid local port 65536" + nodata + "\n"},
        {{"-n", "-p", "http"}, "invalid local port http\n"},
        {{"-p", "ntp"}, "invalid local port ntp" + nodata + "\n"},
        {{"-o", "/nonexistent-sockmere-dir/dump"}, "can't open /nonexistent-sockmere-dir/dump\n"},
        {{"-o", "/nonexistent-sockmere-dir/dump", "127.0.0.1", "-w", "0"}, "invalid wait-time 0\n"},
        // Port arguments: of a range, the part after the dash is looked up
        // first.
        {{"-n", "127.0.0.1", "foo-bar"}, "invalid port bar\n"},
        {{"-n", "127.0.0.1", "foo-80"}, "invalid port foo\n"},
    });
}

// A fatal message is followed by a pause of a second before the process
// ends; a usage text too, as it ends with a fatal message.
TEST(CommandLine, FatalExitPausesASecond) {
    for (const Args& args : {Args{"-a"}, Args{"-h"}}) {
        SCOPED_TRACE(args[0]);
        const double t0 = seconds();
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err, "");
        EXPECT_GE(seconds() - t0, 1.0) << "ended without its pause";
    }
}

TEST(CommandLine, NumericRefusesNames) {
    auto parse = [](const std::string& t) { return "Can't parse " + t + " as an IP address\n"; };
    runall({
        {{"-n", "localhost"}, parse("localhost")},
        {{"localhost", "80", "-n"}, parse("localhost")},
        {{"-n", "255.255.255.255"}, parse("255.255.255.255")},
        {{"-n", "-s", "localhost", "127.0.0.1"}, parse("localhost")},
        {{"-n", "-g", "localhost"}, parse("localhost")},
        {{"-n", "--", "-v"}, parse("-v")},
        {{"-n", "-v", "--", "-v", "80"}, parse("-v")},
    });
}

TEST(CommandLine, AcceptedOptionsReachTheMode) {
    runall({
        {{}, nodest},
        {{"-G", "28", "127.0.0.1"}, noports},
        {{"-G", "4", "-G28", "127.0.0.1"}, noports},
        {{"-i", "70000", "127.0.0.1"}, noports},
        {{"-i", "1", "-w", "-5", "127.0.0.1"}, noports},
        {{"-w", "70000", "127.0.0.1"}, noports},
        {{"-w", "4294967296", "127.0.0.1"}, noports},
        {{"-w", "-4294967296", "127.0.0.1"}, noports},
        {{"-i", "4294967296", "127.0.0.1"}, noports},
        {ninegateways() + Args{"127.0.0.1"}, noports},
        {{"-s", "localhost", "-n", "127.0.0.1"}, noports},
        {{"-s", "127.0.0.1", "127.0.0.1"}, noports},
        {{"-p", "http", "127.0.0.1"}, noports},
        {{"-u", "-p", "ntp", "127.0.0.1"}, noports},
        // -n acts from where it stands: after it the service database is
        // not asked about 4464 (and so leaves no error behind).
        {{"-n", "-p", "70000", "127.0.0.1"}, noports},
        {{"-p", "70000", "-n", "127.0.0.1"}, "no port[s] to connect to" + nodata + "\n"},
        {{"-p", "31337", "127.0.0.1"}, "no port[s] to connect to" + nodata + "\n"},
        {{"-d"}, nodest},
        {{"-r", "-t", "-x", "-z", "-u", "-vvn"}, nodest},
        {{"127.0.0.1", "-v"}, noports},
        {{"-v", "127.0.0.1"}, noports, {posixly}},
    });
}

TEST(CommandLine, ListenOptionsChooseListenMode) {
    // Listen mode, not connect mode, refuses these (no -p, no -s).
    runall({
        {{"-l"}, "local listen fuxored" + errsuffix("INVAL", 10022, 22) + "\n"},
        {{"-L"}, "local listen fuxored" + errsuffix("INVAL", 10022, 22) + "\n"},
        {{"-u", "-l"}, "UDP listen needs -p arg\n"},
    });
}

// The block that --help prints after the usage text.
const std::string longblock =
    "long options [--name value or --name=value]:\n"
    "\t--detach\t\t-d\n"
    "\t--gateway gateway\t-g gateway\n"
    "\t--hop-pointer num\t-G num\n"
    "\t--interval secs\t\t-i secs\n"
    "\t--listen\t\t-l\n"
    "\t--relisten\t\t-L\n"
    "\t--numeric\t\t-n\n"
    "\t--hexdump file\t\t-o file\n"
    "\t--local-port port\t-p port\n"
    "\t--randomize\t\t-r\n"
    "\t--source addr\t\t-s addr\n"
    "\t--telnet\t\t-t\n"
    "\t--udp\t\t\t-u\n"
    "\t--verbose\t\t-v\n"
    "\t--wait secs\t\t-w secs\n"
    "\t--zero-io\t\t-z\n"
    "\t--ansi\t\t\t-x\n"
    "\t--half-close\t\tat the end of input, end the sending direction and read\n"
    "\t\t\t\ton to the peer's end (TCP; nothing under UDP)\n"
    "\t--parallel count\tconnect up to count ports at once (1 to 1024) in a\n"
    "\t\t\t\t-z scan over TCP, the report as without it; UDP\n"
    "\t\t\t\tports are probed one after another\n"
    "\t--help\t\t\tthis text, on standard output\n"
    "\t--version\t\tthe name and version\n";

// Long options: --help and --version on standard output with status 0, and
// each way of giving one, with its refusals, as the whole of both streams.
TEST(CommandLine, LongOptions) {
    struct Case {
        Args args;
        int status;
        std::string out, err;
        std::vector<std::string> env = {};
    };
    const std::string help = usagetext + longblock;
    const std::string version = std::string("sockmere ") + SOCKMERE_VERSION + "\n";
    const std::string prog = progname();
    const std::string badwait = "invalid wait-time 0\n";
    const std::vector<Case> cases = {
        {{"--help"}, 0, help, ""},
        {{"-v", "--help", "-a"}, 0, help, ""},
        {{"127.0.0.1", "80", "--help"}, 0, help, ""},
        {{"--version"}, 0, version, ""},
        {{"--version", "--help"}, 0, version, ""},
        {{"--nope"}, 1, "", prog + ": unrecognized option '--nope'\n" + usagetext},
        {{"--nope=3", "-v"}, 1, "", prog + ": unrecognized option '--nope=3'\n" + usagetext},
        {{"--hel"}, 1, "", prog + ": unrecognized option '--hel'\n" + usagetext},
        {{"127.0.0.1", "--wait"},
         1,
         "",
         prog + ": option '--wait' requires an argument\n" + usagetext},
        {{"--half-close=1"},
         1,
         "",
         prog + ": option '--half-close' doesn't allow an argument\n" + usagetext},
        {{"--version=2"},
         1,
         "",
         prog + ": option '--version' doesn't allow an argument\n" + usagetext},
        {{"--wait=0"}, 1, "", badwait},
        {{"--wait", "0"}, 1, "", badwait},
        {{"--interval=abc", "127.0.0.1"}, 1, "", "invalid interval time abc\n"},
        {{"--numeric", "--local-port", "-v"}, 1, "", "invalid local port -v\n"},
        {{"127.0.0.1", "--wait", "0"}, 1, "", badwait},
        {{"--half-close", "--udp", "--verbose", "-n", "127.0.0.1"}, 1, "", noports},
        {{"--numeric", "--", "--version"}, 1, "", "Can't parse --version as an IP address\n"},
        {{"--numeric", "127.0.0.1", "--wait", "0"},
         1,
         "",
         "invalid port -wait\n", // the port argument "--wait", read as a range
         {posixly}},
        {{"--wait", "0", "127.0.0.1"}, 1, "", badwait, {posixly}},
        {{"--nope"}, 1, "", prog + ": unrecognized option '--nope'\n" + usagetext, {posixly}},
    };
    std::vector<Proc> procs;
    for (const Case& c : cases)
        procs.push_back(start(c.args, nullin(), c.env));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Result r = wait(procs[i]);
        std::string line;
        for (const auto& e : cases[i].env)
            line += e + " ";
        for (const auto& a : cases[i].args)
            line += a + " ";
        EXPECT_FALSE(r.timedout) << line;
        EXPECT_EQ(r.status, cases[i].status) << line;
        EXPECT_EQ(r.out, cases[i].out) << line;
        EXPECT_EQ(r.err, cases[i].err) << line;
    }
}

TEST(CommandLine, OptionsAfterOperandsAreReadFirst) {
    int hold = -1;
    std::uint16_t port = 0;
    hold = refused_port(&port);
    ASSERT_GE(hold, 0);
    std::string p = std::to_string(port);
    // host port -v reads as -v host port: the refusal is reported.
    Result r = run({"127.0.0.1", p, "-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "localhost [127.0.0.1] " + p + " (?)" +
                         errsuffix("connection refused", 10061, 111) + "\n");
    // With POSIXLY_CORRECT the -v is one more port argument: the refusal
    // stays silent and -v is no port.
    r = run({"127.0.0.1", p, "-v"}, nullin(), 20, {posixly});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("localhost [127.0.0.1]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("invalid port"), std::string::npos) << r.err;
    close_fd(hold);
}

TEST(CommandLine, DumpFileIsCreatedAnew) {
    std::string path = tempfile("cmdline-dump");
    {
        std::ofstream f(path);
        f << "earlier contents";
    }
    Result r = run({"-o", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, nodest);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    std::remove(path.c_str());

    // A second -o replaces the first: only the later file is made.
    std::string first = path + ".first", second = path + ".second";
    r = run({"-o", first, "-o", second});
    EXPECT_EQ(r.err, nodest);
    EXPECT_NE(stat(first.c_str(), &st), 0);
    EXPECT_EQ(stat(second.c_str(), &st), 0);
    std::remove(second.c_str());
}

// Lookups that would ask the name server: only where this process has a
// network of its own, in which no server can be reached and nothing leaves.

TEST(CommandLine, UnknownHostIsFatal) {
    if (!private_net())
        GTEST_SKIP() << "needs a private network namespace";
    Result r = run({"no-such-host.invalid", "80"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lookupfailure(r.err, "no-such-host.invalid: forward host lookup failed:"),
              r.err.size())
        << r.err;
    r = run({"-s", "no-such-host.invalid", "127.0.0.1"});
    EXPECT_EQ(r.err.find("no-such-host.invalid: forward host lookup failed: h_errno "), 0u)
        << r.err;
    r = run({"--", "-v"});
    EXPECT_EQ(r.err.find("-v: forward host lookup failed: h_errno "), 0u) << r.err;
}

TEST(CommandLine, VerboseChecksThatFindNothing) {
    if (!private_net())
        GTEST_SKIP() << "needs a private network namespace";
    // An address with no name: reported, and the run goes on to the mode
    // (whose message carries the error the lookup left).
    Result r = run({"-v", "127.0.0.3"});
    EXPECT_EQ(r.status, 1);
    std::size_t line = lookupfailure(r.err, "127.0.0.3: inverse host lookup failed:");
    ASSERT_NE(line, 0u) << r.err;
    std::string rest = r.err.substr(line);
    EXPECT_EQ(rest.find("no port[s] to connect to: "), 0u) << r.err;
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << r.err;
    // Without -v no name is asked for.
    r = run({"127.0.0.3"});
    EXPECT_EQ(r.err, noports);
    // 255.255.255.255 is taken as a name; its address has no name either.
    r = run({"-v", "255.255.255.255"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Warning: inverse host lookup failed for 255.255.255.255: h_errno 110"),
              0u)
        << r.err;
}

/// Puts a hosts file of the test's own in place of /etc/hosts for this
/// process and the programs it starts, in a mount namespace of its own.
class CommandLineHosts : public testing::Test {
  protected:
    HostsFile hosts;
    void SetUp() override {
        std::ostringstream f;
        f << "127.0.0.1 localhost\n"
             "127.0.0.1 other\n"
             "127.0.0.7 ALPHA\n"
             "127.0.0.5 Alpha\n"
             "127.0.0.30 "
          << std::string(300, 'a') << "\n";
        for (int i = 1; i <= 10; ++i)
            f << "127.0.1." << i << " r" << i << "\n";
        for (int i = 1; i <= 10; ++i)
            f << "127.0.1." << i << " many\n";
        f << "127.0.2.1 z1\n127.0.2.1 zeroed\n0.0.0.0 zeroed\n127.0.2.3 z3\n127.0.2.3 zeroed\n";
        // An entry longer than the name service takes at the lookup's first
        // try (16 KiB): found all the same.
        f << "127.0.0.77 bighost";
        for (int i = 0; i < 2000; ++i)
            f << " alias" << i;
        f << "\n";
        if (std::string why = mount_hosts(&hosts, f.str()); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { unmount_hosts(&hosts); }
};

TEST_F(CommandLineHosts, ForwardAndReverseNamesDiffer) {
    Result r = run({"-v", "other"});
    EXPECT_EQ(r.err, "DNS fwd/rev mismatch: other != localhost\n" + noports);
    r = run({"other"});
    EXPECT_EQ(r.err, noports) << "no check without -v";
}

TEST_F(CommandLineHosts, AtMostEightAddressesInOrder) {
    // Each address of "many" has another name first, so every reverse check
    // reports: exactly the first eight are checked, in order.
    Result r = run({"-v", "many"});
    std::string want;
    for (int i = 1; i <= 8; ++i)
        want += "DNS fwd/rev mismatch: many != r" + std::to_string(i) + "\n";
    EXPECT_EQ(r.err, want + noports);
}

TEST_F(CommandLineHosts, ChecksStopAtAZeroAddress) {
    Result r = run({"-v", "zeroed"});
    EXPECT_EQ(r.err, "DNS fwd/rev mismatch: zeroed != z1\n" + noports);
}

TEST_F(CommandLineHosts, ReverseNameIsKeptAndCaseIsIgnored) {
    // 127.0.0.5 reverses to Alpha, whose forward entry is named ALPHA.
    std::uint16_t port = 0;
    int hold = refused_port(&port, "127.0.0.5");
    ASSERT_GE(hold, 0);
    std::string p = std::to_string(port);
    Result r = run({"-v", "127.0.0.5", p});
    EXPECT_EQ(r.err, "Alpha [127.0.0.5] " + p + " (?)" +
                         errsuffix("connection refused", 10061, 111) + "\n");
    close_fd(hold);
}

// A long entry is found by name, by its last alias and by its address, and
// the checks of -v agree with it.
TEST_F(CommandLineHosts, LongEntriesResolve) {
    for (const char* text : {"bighost", "alias1999", "127.0.0.77"}) {
        Result r = run({"-v", text});
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_EQ(r.err, noports) << text;
    }
}

// The name service's internal failure (h_errno -1) shows the code itself as
// the system's number, never -1 taken as unsigned. An entry of more than
// 16 MiB, more than any lookup makes room for, fails so.
TEST_F(CommandLineHosts, InternalLookupFailureShowsTheCodeAsTheSystemNumber) {
    if (under_wine())
        GTEST_SKIP() << "differs under Wine: Wine's lookup grows its buffer until the long "
                        "entry fits, so the name is found";
    std::string huge = "127.0.0.1 localhost\n127.0.0.77 bighost";
    for (int i = 0; huge.size() < (17u << 20); ++i)
        huge += " alias" + std::to_string(i);
    rewrite_hosts(hosts, huge + "\n");
    const std::string why = ": h_errno 11003: NO_RECOVERY (11003:11003)\n";
    Result r = run({"-v", "bighost"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bighost: forward host lookup failed" + why);
    r = run({"-v", "127.0.0.77"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("127.0.0.77: inverse host lookup failed" + why), 0u) << r.err;
}

TEST_F(CommandLineHosts, ReverseNameWithNoForwardEntry) {
    // The 300-letter reverse name is cut to 254 letters, which no entry has.
    Result r = run({"-v", "127.0.0.30"});
    std::string cut(254, 'a');
    EXPECT_EQ(r.err.find("Warning: forward host lookup failed for " + cut + ": h_errno 110"), 0u)
        << r.err;
    EXPECT_NE(r.err.find("\nno port[s] to connect to"), std::string::npos) << r.err;
}

} // namespace
