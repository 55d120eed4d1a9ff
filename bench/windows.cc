// The Windows program under Wine, against plain Winsock 1.1 loops of the
// benchmark's own (bench/win32/), built by the same tool chain and run under
// the same Wine, in the same private namespace and the same run: receiving
// into a pipe (8 KiB recv), sending from a file and from a pipe (128 KiB
// blocks), a zero-I/O scan of 1-65535 (a plain connect loop), the same scan
// without -n, naming every port (against the scan with -n), and the
// program's own idle wake-ups. Wine's server is a process apart, shared by
// both tools: the times include its work, the CPU figures do not, and the
// idle rows count it in a row of its own.
//
// Receive and send are timed from the peer's connection to the last byte,
// so that Wine's start-up is in neither tool's time; the scan, whose first
// connection the benchmark does not see, from the start to the end of the
// process, with Wine's start-up in both.
//
// The console rows: the program with a pseudo-terminal as its console
// (standard input and output), idle, then a key and Enter typed after a
// second of silence, five times after one not counted: the time until the
// line reaches the peer; then 4 MiB from the peer, written to the console:
// the time until the program has ended (quoted, to compare builds).
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace bench {

namespace {

/// The launcher and the Windows program: a command that runs it under Wine.
std::vector<std::string> underwine(const Config& c, const std::string& exe) {
    return {c.winelauncher, c.windir + "/" + exe};
}

/// Why the Windows section cannot run here; empty when it can.
std::string unavailable(const Config& c) {
    if (c.windir.empty() || c.winelauncher.empty())
        return "no Windows build named (SOCKMERE_BENCH_WIN32_DIR, SOCKMERE_BENCH_WINE_LAUNCHER)";
    for (const char* exe : {"sockmere.exe", "plainrecv.exe", "plainsend.exe", "plainscan.exe"}) {
        std::string path = c.windir + "/" + exe;
        if (access(path.c_str(), R_OK) != 0)
            return path + " is missing (scripts/build.sh win32 builds it; it needs mingw-w64)";
    }
    if (access(c.winelauncher.c_str(), X_OK) != 0)
        return c.winelauncher + " is not a program";
    if (std::system("command -v wine >/dev/null 2>&1") != 0)
        return "wine is not installed";
    return "";
}

/// Wine's server of this benchmark: the wineserver process in this network
/// namespace (the launcher starts one in each); 0 when there is none.
pid_t wineserver() {
    struct stat self {};
    if (stat("/proc/self/ns/net", &self) != 0)
        return 0;
    pid_t found = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            std::string dir = std::string("/proc/") + e->d_name;
            char exe[512];
            ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
            struct stat ns {};
            if (n <= 0 || stat((dir + "/ns/net").c_str(), &ns) != 0 || ns.st_ino != self.st_ino)
                continue;
            exe[n] = 0;
            const char* base = std::strrchr(exe, '/');
            if (std::strncmp(base ? base + 1 : exe, "wineserver", 10) == 0)
                found = static_cast<pid_t>(std::atoi(e->d_name));
        }
        closedir(d);
    }
    return found;
}

/// Runs a command under Wine with the given standard input, connected to a
/// peer that listens: in receive mode the peer sends total bytes and the
/// benchmark reads them from the program's standard output; otherwise the
/// peer takes total bytes. Times the peer's connection to the last byte.
Sample pipeline(const std::vector<std::string>& command, bool receiving, int in,
                std::size_t total) {
    int pipefd[2] = {-1, -1};
    int out;
    if (receiving) {
        pipe2(pipefd, O_CLOEXEC);
        out = pipefd[1];
    } else {
        out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    std::uint16_t port;
    int l = listener(&port);
    std::vector<std::string> args = command;
    args.push_back(std::to_string(port));
    Proc p;
    p.trace = false;
    spawn(p, args, in, out);
    close(out);
    std::size_t got = 0;
    double start = 0, done = 0;
    std::thread reader;
    if (receiving)
        reader = std::thread([&] {
            got = take(pipefd[0], total, &done);
            drainall(pipefd[0]);
        });
    int s = acceptwithin(l, 60);
    start = now();
    if (s >= 0 && receiving) {
        feed(s, total);
        close(s);
    } else if (s >= 0) {
        got = take(s, total, &done);
        close(s);
    }
    reap(p, 60 + 10 * limit(total >> 20));
    if (reader.joinable())
        reader.join();
    if (receiving)
        close(pipefd[0]);
    close(l);
    Sample r{done - start, -1, cpuof(p), s >= 0 && got == total && !p.killed, ending(p)};
    if (s < 0)
        r.note = "no connection";
    else if (got != total)
        r.note = std::string(receiving ? "received " : "sent ") + std::to_string(got) + " of " +
                 std::to_string(total) + " bytes";
    return r;
}

/// The program's arguments before the port: connect to 127.0.0.1.
std::vector<std::string> connectto(std::vector<std::string> command) {
    command.push_back("-n");
    command.push_back(host);
    return command;
}

Sample receiving(const std::vector<std::string>& command, std::size_t total) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Sample r = pipeline(command, true, null, total);
    close(null);
    return r;
}

/// Standard input a pipe that a thread fills with total bytes, or the file.
Sample sending(const std::vector<std::string>& command, const std::string& file, bool frompipe,
               std::size_t total) {
    if (!frompipe) {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        Sample r = pipeline(command, false, fd, total);
        close(fd);
        return r;
    }
    int pipefd[2];
    pipe2(pipefd, O_CLOEXEC);
    std::thread feeder([&] {
        feed(pipefd[1], total);
        close(pipefd[1]);
    });
    Sample r = pipeline(command, false, pipefd[0], total);
    close(pipefd[0]); // a feeder still writing then fails at once
    feeder.join();
    return r;
}

/// A scan under Wine, untraced; no peak memory is quoted for it.
Sample scanning(const std::vector<std::string>& command) {
    Sample s = timed(command, false, 600);
    s.peakkib = -1;
    return s;
}

/// Waits until the line "k\n" has come on s, within seconds; false when it
/// did not.
bool linecame(int s, double seconds) {
    std::string got;
    const double until = now() + seconds;
    while (got.find('\n') == std::string::npos && now() < until) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[64];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.find('\n') != std::string::npos;
}

/// The row of the program p receiving into its console: the peer (s, -1
/// when it has no connection) sends text, which the program writes to the
/// console (read away as it comes), and closes; the time to the program's
/// end. Closes s.
Row consolereceive(Proc& p, int s) {
    const std::size_t mib = 4;
    Row r = dashrow("wine receive into the console (a terminal)", std::to_string(mib) + " MiB",
                    "quoted");
    const double r0 = now();
    const bool sentall = s >= 0 && feed(s, mib << 20) == mib << 20;
    if (s >= 0)
        close(s);
    const bool ended = waitend(p, 60);
    const double took = std::max(now() - r0, 0.001);
    r.met = sentall && ended;
    r.program = r.met ? fmt("%.3f", took) + " s" : "-";
    r.note = r.met      ? fmt("%.1f MiB/s", static_cast<double>(mib) / took)
             : !sentall ? "the peer could not send it all"
                        : "did not end within 60 s of the peer's close";
    return r;
}

/// The program with a pseudo-terminal as its console, connected to a peer
/// that sends nothing: its wake-ups and CPU over seconds of silence, then
/// the time from a key and Enter, each typed after a second of silence, to
/// the line on the peer's socket; last the time it takes to write 4 MiB
/// that the peer sends to the console.
void consolerows(const std::vector<std::string>& program, std::size_t seconds) {
    const int presses = 5;
    // Neither row has a plain loop; their figures are filled in below.
    Row idlerow =
        dashrow("wine idle, stdin the console (a terminal)", std::to_string(seconds) + " s", "< 5");
    Row keyrow = dashrow("wine key press after 1 s, console to socket",
                         std::to_string(presses) + " keys", "< 5 ms");
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        idlerow.met = keyrow.met = false;
        idlerow.note = keyrow.note = "no pseudo-terminal";
        addrow(idlerow);
        addrow(keyrow);
        notefailed();
        if (master >= 0)
            close(master);
        return;
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::uint16_t port;
    int l = listener(&port);
    std::vector<std::string> args = program;
    for (const std::string& a : {std::string("-n"), host, std::to_string(port)})
        args.push_back(a);
    Proc p;
    p.trace = false;
    spawn(p, args, slave, slave, true);
    close(slave);
    // What Wine's console shows is read away, so that it never waits on a
    // full terminal.
    std::atomic<bool> stop{false};
    std::thread shown([&] {
        char buf[4096];
        while (!stop) {
            pollfd pf{master, POLLIN, 0};
            if (poll(&pf, 1, 100) > 0 && read(master, buf, sizeof buf) <= 0)
                break;
        }
    });
    int s = acceptwithin(l, 30);
    usleep(1000000); // Wine's start and the console's first read are over
    long long sw0 = switches(p.pid);
    double cpu0 = cputime(p.pid), t0 = now();
    usleep(static_cast<useconds_t>(seconds * 1000000));
    long long sw1 = switches(p.pid);
    double cpu1 = cputime(p.pid), span = std::max(now() - t0, 0.001);
    bool counted = s >= 0 && sw0 >= 0 && sw1 >= 0;
    double rate = static_cast<double>(sw1 - sw0) / span;
    double share = (cpu1 - cpu0) / span * 100;
    idlerow.program = counted ? fmt("%.1f", rate) + " /s" : "-";
    idlerow.cpu = fmt("%.3f", cpu1 - cpu0);
    idlerow.met = counted && rate < 5;
    idlerow.note = "wake-ups/s of the program's own; " + fmt("%.2f%% CPU", share) +
                   " over the idle time" + (s < 0 ? "; no connection" : "");
    // The first key, not counted, starts Wine's console on the terminal.
    double first = -1, worst = -1, sum = 0;
    int came = 0;
    for (int i = -1; s >= 0 && i < presses; ++i) {
        usleep(1000000);
        double k0 = now();
        if (write(master, "k\r", 2) != 2 || !linecame(s, 2))
            break;
        double ms = (now() - k0) * 1000;
        if (i < 0) {
            first = ms;
            continue;
        }
        worst = std::max(worst, ms);
        sum += ms;
        ++came;
    }
    keyrow.program = came > 0 ? fmt("%.2f", worst) + " ms" : "-";
    keyrow.met = came == presses && worst < 5;
    keyrow.note = came == presses ? "the slowest of " + std::to_string(presses) + "; mean " +
                                        fmt("%.2f ms", sum / presses) + "; a first key, not " +
                                        "counted: " + fmt("%.2f ms", first)
                                  : "a line did not come within 2 s (" + std::to_string(came) +
                                        " of " + std::to_string(presses) + " came)";
    const Row recvrow = consolereceive(p, s);
    reap(p, 5);
    stop = true;
    shown.join();
    close(master);
    close(l);
    if (s < 0 || came < presses || !recvrow.met)
        notefailed(); // a section that did not run as it should
    addrow(idlerow);
    addrow(keyrow);
    addrow(recvrow);
}

} // namespace

void windows(const Config& c) {
    std::string why = unavailable(c);
    if (!why.empty()) {
        std::fprintf(stderr, "bench: the Windows section is skipped: %s\n", why.c_str());
        addrow(dashrow("windows (Wine)", "", "quoted", "skipped: " + why));
        return;
    }
    // The first program under Wine in this namespace starts Wine's server;
    // a scan of one port does that before anything is timed.
    scanning({c.winelauncher, c.windir + "/plainscan.exe", "1"});

    std::vector<std::string> program = underwine(c, "sockmere.exe");
    std::size_t total = c.winmib << 20;
    std::string size = std::to_string(c.winmib) + " MiB";
    // Ratios are the program's time over the plain loop's, as for the scan.
    measure(
        "wine: receive into pipe, connect", size, c.winrounds,
        [&] { return receiving(connectto(program), total); },
        [&] { return receiving(underwine(c, "plainrecv.exe"), total); }, false, 1.15, "s", "%.3f",
        c.winmib);
    std::string file = makefile(total, "wine");
    for (bool frompipe : {false, true})
        measure(
            std::string("wine: send from ") + (frompipe ? "pipe" : "file") + ", connect", size,
            c.winrounds, [&] { return sending(connectto(program), file, frompipe, total); },
            [&] { return sending(underwine(c, "plainsend.exe"), file, frompipe, total); }, false,
            1.15, "s", "%.3f", c.winmib);
    unlink(file.c_str());
    std::vector<std::string> scan = program;
    for (const char* a : {"-n", "-z", "127.0.0.1", "1-65535"})
        scan.push_back(a);
    std::vector<std::string> plainscan = underwine(c, "plainscan.exe");
    plainscan.push_back("65535");
    measure(
        "wine: zero-I/O scan 1-65535", "65535 ports", c.winrounds, [&] { return scanning(scan); },
        [&] { return scanning(plainscan); }, false, 1.15, "s", "%.3f");
    std::vector<std::string> namescan = program;
    for (const char* a : {"-z", "127.0.0.1", "1-65535"})
        namescan.push_back(a);
    measure(
        "wine: zero-I/O scan 1-65535, names", "65535 ports", c.winrounds,
        [&] { return scanning(namescan); }, [&] { return noted(scanning(scan), "the -n scan"); },
        false, 1.10, "s", "%.3f");
    // Standard input is read by a thread of the program's that wakes its
    // wait: an idle connection sleeps, but for what Wine itself wakes for.
    idlerows("wine idle", program, c.idlesecs, 1.0, Idlelimits{4.99, 4.99, false}, wineserver);
    consolerows(program, c.idlesecs);
}

} // namespace bench
