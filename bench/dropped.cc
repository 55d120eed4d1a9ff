// Scanning where ports get no answer: 1024 ports of 127.0.0.1 whose
// connection requests a firewall rule of this namespace drops, scanned with
// -w 1 and --parallel, against nmap's connect scan of the same ports (-sT -n
// -T4); the same for the Windows program under Wine; and ports 1 to 1024 of
// a host behind a link delayed 25 ms each way (bench/delaylink.sh), with
// open, refused and dropped ports, against nmap -T4 there. The scan one port
// after another is not run: behind the rule it takes 1024 seconds.
#include "support.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

namespace bench {

namespace {

constexpr int droplow = 1000, drophigh = 2023; // 1024 ports
const std::string droprange = std::to_string(droplow) + "-" + std::to_string(drophigh);

/// The iptables command of action (-A adds, -D deletes) on the rule that
/// drops the connection requests to the ports of droprange.
std::string droprule(const char* action) {
    std::string rule = "iptables ";
    rule += action;
    rule += " INPUT -p tcp --syn --dport ";
    rule += std::to_string(droplow);
    rule += ':';
    rule += std::to_string(drophigh);
    rule += " -j DROP >/dev/null 2>&1";
    return rule;
}
constexpr long peaklimit = 4096; // KiB, at --parallel 1024

/// The program's scan of range on host at width connects at once, -w 1;
/// noted when it took over the ceil(ports / width) seconds plus one that the
/// waits allow.
Sample parallelscan(const std::vector<std::string>& program, const std::string& host,
                    const std::string& range, int ports, int width, bool trace) {
    std::vector<std::string> command = program;
    command.insert(command.end(),
                   {"--parallel", std::to_string(width), "-n", "-z", "-w", "1", host, range});
    Sample s = timed(command, trace, 600);
    const double allowed = std::ceil(static_cast<double>(ports) / width) + 1;
    if (s.ok && s.seconds > allowed)
        s.note = fmt("over the %.0f s the waits allow", allowed);
    return s;
}

/// nmap's connect scan of range on host, timing template T4.
Sample nmapscan(const std::string& host, const std::string& range) {
    return noted(timed({"nmap", "-sT", "-n", "-T4", "-Pn", "-p", range, host}, false, 900),
                 "nmap -sT -n -T4");
}

/// A row that says why a part of the section could not run.
void skiprow(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "bench: %s is skipped: %s\n", name.c_str(), why.c_str());
    addrow(dashrow(name, "", "quoted", "skipped: " + why));
}

/// The dropped ports of 127.0.0.1, scanned by the program at 256 and 1024
/// connects at once and under Wine; nmap's time, once, for all three.
void droppedports(const Config& c) {
    const std::size_t rounds = c.droprounds;
    Sample nmap;
    nmap.seconds = -1;
    auto nmaponce = [&] {
        if (nmap.seconds < 0)
            nmap = nmapscan(host, droprange);
        return nmap;
    };
    const std::vector<std::string> program = {c.program};
    measure(
        "scan 1024 dropped, --parallel 256", "-w 1", rounds,
        [&] { return parallelscan(program, host, droprange, 1024, 256, true); },
        [&] { return nmaponce(); }, false, 0.10, "s", "%.3f");
    // The most connects at once: the memory the window and the sets take.
    measure(
        "scan 1024 dropped, --parallel 1024", "-w 1", rounds,
        [&] {
            Sample s = parallelscan(program, host, droprange, 1024, 1024, true);
            if (s.peakkib >= peaklimit) {
                s.ok = false;
                s.note = fmt("peak over %.0f KiB", static_cast<double>(peaklimit));
            }
            return s;
        },
        [&] { return nmaponce(); }, false, 0.10, "s", "%.3f");
    if (c.windir.empty() || c.winelauncher.empty() ||
        access((c.windir + "/sockmere.exe").c_str(), R_OK) != 0) {
        skiprow("wine: scan 1024 dropped", "no Windows build (bench/run.sh windows builds it)");
        return;
    }
    const std::vector<std::string> wine = {c.winelauncher, c.windir + "/sockmere.exe"};
    timed({c.winelauncher, c.windir + "/sockmere.exe", "-n", "-z", host, "1"}, false, 120);
    measure(
        "wine: scan 1024 dropped, --parallel 256", "-w 1", rounds,
        [&] { return parallelscan(wine, host, droprange, 1024, 256, false); },
        [&] { return nmaponce(); }, false, -1, "s", "%.3f");
}

} // namespace

void dropped(const Config& c) {
    if (std::system(droprule("-A").c_str()) != 0 ||
        std::system("command -v nmap >/dev/null 2>&1") != 0) {
        skiprow("scan 1024 dropped", "needs iptables (a rule of this namespace) and nmap");
    } else {
        droppedports(c);
        std::system(droprule("-D").c_str());
    }

    // The host behind the delayed link: 1-1024, four ports open, 101 dropped.
    const std::string dir = "/tmp/sockmere-bench-delaylink-" + std::to_string(getpid());
    const std::string start = "bash bench/delaylink.sh start " + dir + " 25";
    if (std::system("command -v nmap >/dev/null 2>&1") != 0 ||
        std::system((start + " >" + dir + ".log 2>&1").c_str()) != 0) {
        std::string why = "bench/delaylink.sh could not make the link (" + dir + ".log)";
        skiprow("delayed link 1-1024", why);
    } else {
        const std::string far = "10.33.1.2";
        measure(
            "delayed link 1-1024, --parallel 256", "25 ms each way",
            std::min<std::size_t>(c.rounds, 3),
            [&] { return parallelscan({c.program}, far, "1-1024", 1024, 256, true); },
            [&] { return nmapscan(far, "1-1024"); }, false, 1.00, "s", "%.3f");
    }
    std::system(("bash bench/delaylink.sh stop " + dir + " >/dev/null 2>&1").c_str());
    std::system(("rm -rf " + dir + " " + dir + ".log").c_str());
}

} // namespace bench
