// Speed, latency, memory and idle cost of the program, each measured against
// a plain loop that this benchmark runs itself in the same run.
//
//   bench_pump PROGRAM [MiB] [which]
//
// which is "all" (the default) or a comma list of: receive, send, scan, echo,
// idle, windows, showable, dropped. MiB (default 1024) is the size of every receive and send of
// the Linux program; the environment can set one section's size apart and the
// other bounds:
//
//   SOCKMERE_BENCH_RECEIVE_MIB     size of each receive             (default MiB)
//   SOCKMERE_BENCH_SEND_MIB        size of each send                 (default MiB)
//   SOCKMERE_BENCH_DUMP_MIB        size of the receives under -o and -x
//                                                                    (default 64)
//   SOCKMERE_BENCH_ROUNDS          runs of each pair, best one kept  (default 5)
//   SOCKMERE_BENCH_ECHOES          round trips through the terminal  (default 2000)
//   SOCKMERE_BENCH_IDLE_SECONDS    length of the idle connections    (default 10)
//   SOCKMERE_BENCH_WIN32_DIR       the Windows build: sockmere.exe and the plain
//                                  Winsock loops            (windows section only)
//   SOCKMERE_BENCH_WINE_LAUNCHER   the command that runs a Windows program
//                                  (scripts/wine-launch.sh)
//   SOCKMERE_BENCH_WINDOWS_MIB     size of each receive and send under Wine
//                                                                    (default 256)
//   SOCKMERE_BENCH_WINDOWS_ROUNDS  rounds of each pair under Wine    (default 3)
//   SOCKMERE_BENCH_SHOWABLE_MIB    size of each rewrite above 126    (default 256)
//   SOCKMERE_BENCH_DROPPED_ROUNDS  rounds of the scans of dropped ports, whose
//                                  yardstick, nmap, takes 100 s      (default 1)
//
// Every socket of it is on 127.0.0.1, so it runs only inside a private network
// namespace: bench/run.sh makes one and says how in SOCKMERE_BENCH_NETNS.
// Without that the benchmark refuses to run at all.
#include "support.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

bool wanted(const std::string& which, const char* section) {
    if (which.empty() || which == "all")
        return true;
    std::string list = ",", item = ",";
    list += which;
    list += ",";
    item += section;
    item += ",";
    return list.find(item) != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    using namespace bench;
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: %s PROGRAM [MiB] [all|receive,send,scan,echo,idle,windows,showable,dropped]\n",
            argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    Config c;
    c.program = argv[1];
    c.mib = std::max<std::size_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024, 1);
    std::string which = argc > 3 ? argv[3] : "all";
    c.recvmib = envsize("SOCKMERE_BENCH_RECEIVE_MIB", c.mib, 1, 1 << 16);
    c.sendmib = envsize("SOCKMERE_BENCH_SEND_MIB", c.mib, 1, 1 << 16);
    c.dumpmib = envsize("SOCKMERE_BENCH_DUMP_MIB", 64, 1, 1 << 16);
    c.rounds = envsize("SOCKMERE_BENCH_ROUNDS", 5, 1, 20);
    c.echoes = envsize("SOCKMERE_BENCH_ECHOES", 2000, 10, 100000);
    c.idlesecs = envsize("SOCKMERE_BENCH_IDLE_SECONDS", 10, 1, 60);
    c.winmib = envsize("SOCKMERE_BENCH_WINDOWS_MIB", 256, 1, 1 << 16);
    c.winrounds = envsize("SOCKMERE_BENCH_WINDOWS_ROUNDS", 3, 1, 20);
    c.showablemib = envsize("SOCKMERE_BENCH_SHOWABLE_MIB", 256, 1, 1 << 12);
    c.droprounds = envsize("SOCKMERE_BENCH_DROPPED_ROUNDS", 1, 1, 20);
    if (const char* v = std::getenv("SOCKMERE_BENCH_WIN32_DIR"))
        c.windir = v;
    if (const char* v = std::getenv("SOCKMERE_BENCH_WINE_LAUNCHER"))
        c.winelauncher = v;

    std::string how;
    if (!privatenamespace(&how)) {
        std::fprintf(stderr,
                     "bench: %s.\nbench: refusing to run: the scan would connect to every port "
                     "of the machine's shared loopback, and every other section needs free ports "
                     "there.\n",
                     how.c_str());
        return 2;
    }
    if (access(c.program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench: %s is not a program\n", c.program.c_str());
        return 2;
    }
    std::printf("sockmere benchmark: %s, in a private network namespace (%s); best of %zu "
                "rounds; plain loops use 8 KiB blocks\n",
                c.program.c_str(), how.c_str(), c.rounds);
    c.six = takeslongoptions(c.program);
    if (!c.six)
        std::printf("bench: %s takes no --version, so no --ipv6: the IPv6 rows are skipped\n",
                    c.program.c_str());
    std::fflush(stdout);

    if (wanted(which, "receive"))
        receive(c);
    if (wanted(which, "send"))
        send(c);
    if (wanted(which, "scan"))
        scan(c);
    if (wanted(which, "echo"))
        echo(c);
    if (wanted(which, "idle"))
        idle(c);
    if (wanted(which, "windows"))
        windows(c);
    if (wanted(which, "showable"))
        showable(c);
    if (wanted(which, "dropped"))
        dropped(c);

    printtable();
    return allran() ? 0 : 1;
}
