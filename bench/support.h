// What every section of the benchmark shares: its settings, the loopback peers
// and feeders (support.cc), the program and the plain loops run as child
// processes of their own and readings of such a process from /proc (proc.cc),
// and the table of results (results.cc).
//
// Every socket of it is on 127.0.0.1 of a private network namespace (see
// privatenamespace): the scan would meet other people's services on the
// machine's loopback, and every other section needs free ports there.
//
// The program's peak memory is its own: the benchmark traces it only to stop
// it at its exit and read the high-water mark of its resident set there. The
// rusage figure of wait4 (and of GNU time) also counts the pages the forked
// child held before it started the program, and on recent kernels it comes
// from counters that lag the page tables by a few hundred KiB; at the exit
// stop the high-water mark and a count of the page tables agree.
//
// The plain loops run in a child process of their own as well, so that each
// pair compares one process against one process, with the same peers.
#pragma once

#include "loopback.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

constexpr std::size_t block = 8192;     // the plain loops' block, as the program's
constexpr std::size_t bigblock = 65536; // the peers' and feeders' block

/// The run's settings, from the command line and the environment.
struct Config {
    std::string program;           // the Linux program
    std::size_t mib = 1024;        // size of every receive and send
    std::size_t recvmib = 1024;    // SOCKMERE_BENCH_RECEIVE_MIB
    std::size_t sendmib = 1024;    // SOCKMERE_BENCH_SEND_MIB
    std::size_t dumpmib = 64;      // SOCKMERE_BENCH_DUMP_MIB
    std::size_t rounds = 5;        // SOCKMERE_BENCH_ROUNDS
    std::size_t echoes = 2000;     // SOCKMERE_BENCH_ECHOES
    std::size_t idlesecs = 10;     // SOCKMERE_BENCH_IDLE_SECONDS
    std::size_t winrounds = 3;     // SOCKMERE_BENCH_WINDOWS_ROUNDS
    std::size_t winmib = 256;      // SOCKMERE_BENCH_WINDOWS_MIB
    std::size_t showablemib = 256; // SOCKMERE_BENCH_SHOWABLE_MIB
    std::size_t droprounds = 1;    // SOCKMERE_BENCH_DROPPED_ROUNDS
    std::string windir;            // SOCKMERE_BENCH_WIN32_DIR: sockmere.exe and the plain loops
    std::string winelauncher;      // SOCKMERE_BENCH_WINE_LAUNCHER
    bool six = true;               // the program takes --ipv6: the IPv6 rows run
};

extern const std::string host;  // 127.0.0.1
extern const std::string host6; // ::1

/// How a transfer of the receive and send sections is made: by the program
/// over IPv4 or over IPv6 (six), or by socat over IPv6, beside it.
struct Way {
    std::string program; // the program, or socat's path
    bool six = false;
    bool socat = false;
    /// The address the peers use.
    const std::string& addr() const { return six ? host6 : host; }
};

/// socat's path, empty when it is not installed.
std::string socatpath();
/// The command of a transfer the way w makes it, on port: receiving into
/// standard output, or sending standard input; opts are the program's
/// options (socat takes none).
std::vector<std::string> wayargs(const Way& w, bool listenmode, bool receiving, std::uint16_t port,
                                 const std::vector<std::string>& opts = {});

/// A steady clock reading in seconds.
double now();
/// The number in the environment variable name, within low and high;
/// fallback when it is unset.
std::size_t envsize(const char* name, std::size_t fallback, std::size_t low, std::size_t high);
/// Formats v with a printf format.
std::string fmt(const char* format, double v);

// ---- peers and feeders on 127.0.0.1 ----

/// Bounds every blocking call on fd, so that no loop of the benchmark hangs.
void bound(int fd, int seconds);
/// A listening socket on addr and a port the system picks; returns it and
/// the port. Ends the benchmark when it cannot listen.
int listener(std::uint16_t* port, const std::string& addr = host);
/// A port nothing listens on, for the program's listen mode.
std::uint16_t freeport();
/// Accepts one connection within seconds, bounded; -1 when none came.
int acceptwithin(int l, double seconds);
/// Connects to port, retrying while nothing listens there yet (the program
/// is still starting), bounded; -1 after seconds.
int connectwithin(std::uint16_t port, double seconds, const std::string& addr = host);
/// Printable lines, the kind of data a network pipe mostly carries.
const std::vector<char>& pattern();
/// Writes total bytes of the pattern to fd (a socket or a pipe); returns the
/// count written.
std::size_t feed(int fd, std::size_t total);
/// Sends total bytes of p, over and over, to fd; the count sent.
std::size_t feedpattern(int fd, std::size_t total, const std::vector<char>& p);
/// Reads fd until total bytes or its end; the time the last byte came goes
/// to *when. Returns the count.
std::size_t take(int fd, std::size_t total, double* when);
/// Reads fd to its end.
void drainall(int fd);
/// A file of total bytes of the pattern, for the sends; ends the benchmark
/// when it cannot be written.
std::string makefile(std::size_t total, const std::string& tag);

// ---- the program and the plain loops, each a child process of its own ----

struct Sample;

struct Proc {
    std::vector<std::string> args;
    std::function<void()> body; // a plain loop run in the child instead of a program
    int in = -1, out = -1;
    bool terminal = false; // in is a terminal: made the child's controlling one
    bool trace = true;     // stopped at its exit for its peak memory
    pid_t pid = 0;
    double start = 0, end = 0;
    long peakkib = -1;
    bool exactpeak = false; // read at the exit stop, not the fork's rusage
    rusage ru{};
    int status = 0;
    bool ended = false, killed = false;
    std::mutex m;
    std::condition_variable cv;
    std::thread watcher;
};

/// Starts the program (args[0]) with the given standard input and output;
/// standard error goes to /dev/null.
void spawn(Proc& p, std::vector<std::string> args, int in, int out, bool terminal = false);
/// Runs a plain loop in a child process of its own, as the program runs: the
/// loop shares no process with the benchmark's peers. body may make system
/// calls only, on memory set up before.
void spawnplain(Proc& p, std::function<void()> body);
/// Waits up to seconds for the process's end; true when it ended.
bool waitend(Proc& p, double seconds);
/// True when program ends with status 0 given only --version: it takes the
/// long options (and IPv6), so an older build can be measured too.
bool takeslongoptions(const std::string& program);
/// Waits for the process's end, ending it after seconds.
void reap(Proc& p, double seconds);
/// Runs args with its standard streams on the null device, ending it after
/// seconds; its time, CPU and ending. Its peak memory: when traced, read at
/// its exit and counted in the summary; otherwise wait4's rusage figure.
Sample timed(const std::vector<std::string>& args, bool trace, double seconds);
/// CPU time (user and system) of the ended process, in seconds.
double cpuof(const Proc& p);
/// A process's end as words, when it was not a plain exit with status 0.
std::string ending(const Proc& p);
/// Time limit of one run that moves mib MiB: at least 1 MiB/s.
double limit(std::size_t mib);

// ---- readings of a running process from /proc ----

/// The high-water mark of the resident set of pid, in KiB; -1 when unknown.
long vmhwm(pid_t pid);
/// CPU time pid has used so far, all its threads, in seconds.
double cputime(pid_t pid);
/// Context switches of pid so far, voluntary and involuntary, summed over
/// all its threads: each is one wake-up of a thread; -1 when unknown.
long long switches(pid_t pid);
/// Private pages of pid (Private_Clean + Private_Dirty of its whole address
/// space), in KiB; -1 when unknown.
long privatekib(pid_t pid);

// ---- results ----

struct Sample {
    double seconds = 0;
    long peakkib = -1;
    double cpu = 0;
    bool ok = true;
    std::string note;
    long privkib = -1; // private memory while busy; -1: not read
};

/// s, with note as its note when it has none of its own.
Sample noted(Sample s, const std::string& note);

struct Row {
    std::string name, size;
    std::string program, plain; // figures with their unit
    double ratio = -1;          // -1: none
    std::string target;         // "quoted": a figure with no target
    bool met = true;
    long peakkib = -1;
    long privkib = -1;
    std::string cpu, note;
};

/// Adds a row to the table.
void addrow(const Row& r);
/// A row whose figures are all "-", to be filled in or left so.
Row dashrow(const std::string& name, const std::string& size, const std::string& target,
            const std::string& note = "");
/// Counts the program's peak memory in the table's summary.
void notepeak(const Proc& p);
/// Counts a failed section: the benchmark's exit status becomes 1.
void notefailed();
/// True when every section ran as it should.
bool allran();
/// Prints every row and the summary of peak memory.
void printtable();

/// Runs program and plain rounds times each, alternately, and keeps the best
/// of each. higher: the ratio is plain/program (as fast when >= target),
/// otherwise program/plain (as fast when <= target). A negative target: the
/// ratio is quoted, with no target.
void measure(const std::string& name, const std::string& size, std::size_t rounds,
             const std::function<Sample()>& program, const std::function<Sample()>& plain,
             bool higher, double target, const std::string& unit, const char* format,
             std::size_t mib = 0);
/// The IPv6 rows of the receive or send name: run(w) by the program over
/// IPv6 against the same over IPv4 ("plain" is the IPv4 run), and beside
/// socat over IPv6 when it is installed. None when the program takes no
/// --ipv6.
void sixrows(const Config& c, const std::string& name, const std::string& size, std::size_t mib,
             const std::function<Sample(const Way&)>& run);

/// True when this process is in a network namespace made for it, with only a
/// loopback interface, which this brings up when it is down; *why says how
/// it was made, or why it is not one.
bool privatenamespace(std::string* why);

/// The most wake-ups per second an idle connection may have, without -w and
/// with it, and whether its CPU share must round to 0.0%.
struct Idlelimits {
    double plain = 0, withw = 1;
    bool nocpu = true;
};

/// Runs four idle connections of command (the program, or a launcher and
/// the program) side by side for seconds after settle seconds: standard
/// input a silent pipe and at its end, each without -w and with one longer
/// than the idle time. Adds a row of wake-ups, CPU and private memory each,
/// read of the process started (under Wine too: the launcher and Wine's
/// loader run the program in that process, one exec after the other).
/// server, when found (not 0), is a process that serves all four (Wine's
/// server): a row of its own wake-ups and CPU over the same time follows.
/// names: a fifth connection, the first without -n, and a row of its
/// private memory against the first's.
void idlerows(const std::string& label, const std::vector<std::string>& command,
              std::size_t seconds, double settle, Idlelimits limits, pid_t (*server)() = nullptr,
              bool names = false);

// ---- the sections ----

void receive(const Config& c);
void send(const Config& c);
void scan(const Config& c);
void echo(const Config& c);
void idle(const Config& c);
void windows(const Config& c);
void showable(const Config& c);
void dropped(const Config& c);

} // namespace bench
