// An idle connection: the program connected to a peer that sends nothing,
// its standard input a silent open pipe or a pipe at its end, each without
// -w and with a -w longer than the idle time. Over the idle time it counts
// the program's wake-ups (context switches of all its threads, voluntary
// and involuntary, from /proc) and its CPU time, and reads its private
// memory at the end. The four connections run side by side: each figure is
// of its own process. Beside them, the first of them as users type it,
// without -n (its port's service name looked up, its peer's name asked
// for): its private memory against the same with -n.
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

namespace bench {

namespace {

/// One idle connection and its figures.
struct Idler {
    std::string name;
    bool inputopen = true; // standard input a silent pipe, else at its end
    long wsecs = 0;        // -w, 0 for none
    bool numeric = true;   // with -n
    Proc p;
    int l = -1, s = -1, writer = -1;
    long long switches0 = -1, switches1 = -1;
    double cpu0 = 0, cpu1 = 0, t0 = 0, t1 = 0;
    long privkib = -1;
    std::string note;
    bool endedatclose = false; // ended at once when the peer closed
};

void startidler(Idler& d, const std::vector<std::string>& command) {
    int pipefd[2];
    pipe2(pipefd, O_CLOEXEC);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::uint16_t port;
    d.l = listener(&port);
    std::vector<std::string> args = command;
    if (d.numeric)
        args.push_back("-n");
    if (d.wsecs > 0) {
        args.push_back("-w");
        args.push_back(std::to_string(d.wsecs));
    }
    args.push_back(host);
    args.push_back(std::to_string(port));
    d.p.trace = command.size() == 1; // a launcher is not traced: it starts other programs
    spawn(d.p, args, pipefd[0], null);
    close(pipefd[0]);
    close(null);
    d.writer = pipefd[1];
    if (!d.inputopen) {
        close(d.writer);
        d.writer = -1;
    }
}

/// Ends the connection from the peer's side and says how the program ended.
void stopidler(Idler& d) {
    if (d.s >= 0)
        close(d.s);
    // The peer closes; the program should end at once, its input still open.
    if (!waitend(d.p, 3)) {
        d.note = "did not end within 3 s of the peer's close";
        if (d.writer >= 0) {
            close(d.writer);
            d.writer = -1;
            if (waitend(d.p, 3))
                d.note += "; ended once its input closed";
        }
    } else {
        d.note = "ended at the peer's close";
        d.endedatclose = true;
    }
    if (d.writer >= 0)
        close(d.writer);
    reap(d.p, 3);
    close(d.l);
    std::string end = ending(d.p);
    if (!end.empty())
        d.note += "; " + end;
}

/// The private memory of an idle connection without -n against the same
/// with -n: the names it looked up (one port's service, its peer's host)
/// cost at most 15% more.
void memoryrow(const Idler& named, const Idler& numeric) {
    Row r;
    r.name = named.name + ", private memory";
    r.size = "1 port";
    r.program = named.privkib < 0 ? "-" : std::to_string(named.privkib) + " KiB";
    r.plain = numeric.privkib < 0 ? "-" : std::to_string(numeric.privkib) + " KiB (-n)";
    r.target = "<= 1.15";
    if (named.privkib > 0 && numeric.privkib > 0)
        r.ratio = static_cast<double>(named.privkib) / static_cast<double>(numeric.privkib);
    r.met = r.ratio >= 0 && r.ratio <= 1.15;
    r.privkib = named.privkib;
    r.peakkib = named.p.trace ? named.p.peakkib : -1;
    r.cpu = "-";
    r.note = "private pages at the end of the idle time, against the same connection with -n";
    addrow(r);
}

} // namespace

void idlerows(const std::string& label, const std::vector<std::string>& command,
              std::size_t seconds, double settle, Idlelimits limits, pid_t (*server)(),
              bool names) {
    long w = static_cast<long>(seconds) + 5;
    std::vector<Idler> all(names ? 5 : 4);
    const char* kinds[4] = {"stdin silent pipe", "stdin silent pipe", "stdin at its end",
                            "stdin at its end"};
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].inputopen = i % 4 < 2;
        all[i].wsecs = i % 2 ? w : 0;
        all[i].numeric = i < 4;
        all[i].name = label + ", " + kinds[i % 4] + (i % 2 ? ", -w " + std::to_string(w) : "") +
                      (i < 4 ? "" : ", without -n");
        startidler(all[i], command);
    }
    for (Idler& d : all)
        d.s = acceptwithin(d.l, 30);
    // What the program does once at its start (and Wine at a program's
    // start) is over before the count begins.
    usleep(static_cast<useconds_t>(settle * 1e6));
    pid_t spid = server ? server() : 0;
    long long sswitches0 = spid ? switches(spid) : -1;
    double scpu0 = spid ? cputime(spid) : 0, st0 = now();
    for (Idler& d : all) {
        d.switches0 = switches(d.p.pid);
        d.cpu0 = cputime(d.p.pid);
        d.t0 = now();
    }
    usleep(static_cast<useconds_t>(seconds * 1000000));
    for (Idler& d : all) {
        d.switches1 = switches(d.p.pid);
        d.cpu1 = cputime(d.p.pid);
        d.t1 = now();
        d.privkib = privatekib(d.p.pid);
    }
    long long sswitches1 = spid ? switches(spid) : -1;
    double scpu1 = spid ? cputime(spid) : 0, sspan = std::max(now() - st0, 0.001);
    for (Idler& d : all) {
        stopidler(d);
        if (d.p.trace)
            notepeak(d.p);
        Row r;
        r.name = d.name;
        r.size = std::to_string(seconds) + " s";
        double span = std::max(d.t1 - d.t0, 0.001);
        bool counted = d.s >= 0 && d.switches0 >= 0 && d.switches1 >= 0;
        double rate = static_cast<double>(d.switches1 - d.switches0) / span;
        r.program = counted ? fmt("%.1f", rate) + " /s" : "-";
        r.plain = "-";
        double most = d.wsecs > 0 ? limits.withw : limits.plain;
        double share = (d.cpu1 - d.cpu0) / span * 100;
        r.target = "<= " + fmt("%.0f", most);
        // Sleeping through the peer's close is no idle cost met.
        r.met = counted && d.endedatclose && rate <= most && (!limits.nocpu || share < 0.05);
        r.peakkib = d.p.trace ? d.p.peakkib : -1;
        r.privkib = d.privkib;
        r.cpu = fmt("%.3f", d.cpu1 - d.cpu0);
        r.note = "wake-ups/s; " + fmt("%.2f%% CPU", share) + " over the idle time" +
                 (limits.nocpu ? " (target 0.0%); " : "; ") + d.note;
        if (d.s < 0) {
            r.note = std::string("no connection; ").append(d.note);
            notefailed();
        } else if (!counted) {
            r.note = std::string("the process's counts could not be read; ").append(d.note);
        }
        addrow(r);
    }
    if (names)
        memoryrow(all[4], all[0]);
    if (server) {
        Row r;
        r.name = label + ", the server of all four";
        r.size = std::to_string(seconds) + " s";
        r.plain = r.cpu = "-";
        r.target = "quoted";
        bool counted = spid && sswitches0 >= 0 && sswitches1 >= 0;
        r.program = counted
                        ? fmt("%.1f", static_cast<double>(sswitches1 - sswitches0) / sspan) + " /s"
                        : "-";
        if (counted)
            r.cpu = fmt("%.3f", scpu1 - scpu0);
        r.note = counted ? "wake-ups/s; " + fmt("%.2f%% CPU", (scpu1 - scpu0) / sspan * 100) +
                               " over the idle time, serving the four connections above"
                         : "its process was not found";
        addrow(r);
    }
}

void idle(const Config& c) {
    // A connection that nothing moves on sleeps: no wake-up without -w, and
    // with it at most one a second to look at the idle limit.
    idlerows("idle", {c.program}, c.idlesecs, 0.2, Idlelimits{0, 1, true}, nullptr, true);
}

} // namespace bench
