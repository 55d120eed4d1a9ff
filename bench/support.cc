#include "support.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace bench {

const std::string host = "127.0.0.1";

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

int listener(std::uint16_t* port) {
    int fd = peer::listentcp(host, 0, port, 4);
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

int connectwithin(std::uint16_t port, double seconds) {
    int s = peer::connectwithin(port, seconds);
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
    const std::vector<char>& p = pattern();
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

// ---- child processes ----

namespace {

/// Forks, starts the program traced and follows it to its end. Only this
/// thread may continue a traced child, so it waits for the child too.
void watch(Proc* p) {
    std::vector<char*> argv;
    for (auto& a : p->args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    p->start = now();
    pid_t pid = fork();
    if (pid == 0 && p->body) {
        // Only system calls from here on: this process has other threads.
        p->body();
        _exit(0);
    }
    if (pid == 0) {
        if (p->terminal) {
            setsid();
            ioctl(p->in, TIOCSCTTY, 0);
        }
        dup2(p->in, 0);
        dup2(p->out, 1);
        dup2(null, 2);
        if (p->trace)
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(null);
    {
        std::lock_guard<std::mutex> g(p->m);
        p->pid = pid < 0 ? -1 : pid;
        p->ended = pid < 0;
    }
    p->cv.notify_all();
    if (pid < 0)
        return;
    bool first = true;
    for (;;) {
        int st = 0;
        rusage ru{};
        if (wait4(pid, &st, __WALL, &ru) < 0) {
            if (errno == EINTR)
                continue;
            st = -1;
        } else if (WIFSTOPPED(st)) {
            int sig = WSTOPSIG(st);
            if (first && sig == SIGTRAP) {
                // Stopped after the program started: stop it again at its exit.
                ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                       reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
                sig = 0;
            } else if ((st >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                p->peakkib = vmhwm(pid);
                p->exactpeak = p->peakkib >= 0;
                sig = 0;
            }
            first = false;
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
            continue;
        }
        std::lock_guard<std::mutex> g(p->m);
        p->end = now();
        p->ru = ru;
        p->status = st;
        if (!p->exactpeak)
            p->peakkib = ru.ru_maxrss;
        p->ended = true;
        p->cv.notify_all();
        return;
    }
}

void startwatch(Proc& p) {
    p.watcher = std::thread(watch, &p);
    std::unique_lock<std::mutex> g(p.m);
    p.cv.wait(g, [&] { return p.pid != 0; });
}

/// The text of a small file of /proc; empty when it cannot be read.
std::string readproc(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

/// The number after "name:" in a /proc file of such lines; -1 when absent.
long long field(const std::string& text, const char* name) {
    std::size_t at = 0;
    std::size_t len = std::strlen(name);
    while ((at = text.find(name, at)) != std::string::npos) {
        if ((at == 0 || text[at - 1] == '\n') && text.compare(at + len, 1, ":") == 0)
            return std::strtoll(text.c_str() + at + len + 1, nullptr, 10);
        at += len;
    }
    return -1;
}

/// The thread ids of pid, from /proc/PID/task; pid alone when unreadable.
std::vector<std::string> threads(pid_t pid) {
    std::vector<std::string> ids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.push_back(e->d_name);
        closedir(d);
    }
    if (ids.empty())
        ids.push_back(std::to_string(pid));
    return ids;
}

} // namespace

void spawn(Proc& p, std::vector<std::string> args, int in, int out, bool terminal) {
    p.args = std::move(args);
    p.in = in;
    p.out = out;
    p.terminal = terminal;
    startwatch(p);
}

void spawnplain(Proc& p, std::function<void()> body) {
    p.body = std::move(body);
    startwatch(p);
}

bool waitend(Proc& p, double seconds) {
    std::unique_lock<std::mutex> g(p.m);
    return p.cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return p.ended; });
}

void reap(Proc& p, double seconds) {
    if (!waitend(p, seconds) && p.pid > 0) {
        p.killed = true;
        kill(p.pid, SIGKILL);
        waitend(p, 30);
    }
    if (p.watcher.joinable())
        p.watcher.join();
}

double cpuof(const Proc& p) {
    return p.ru.ru_utime.tv_sec + p.ru.ru_utime.tv_usec / 1e6 + p.ru.ru_stime.tv_sec +
           p.ru.ru_stime.tv_usec / 1e6;
}

std::string ending(const Proc& p) {
    if (p.killed)
        return "killed after its time limit";
    if (WIFEXITED(p.status) && WEXITSTATUS(p.status) != 0)
        return "exit status " + std::to_string(WEXITSTATUS(p.status));
    if (WIFSIGNALED(p.status))
        return "ended by signal " + std::to_string(WTERMSIG(p.status));
    return "";
}

double limit(std::size_t mib) {
    return 30.0 + static_cast<double>(mib);
}

// ---- readings from /proc ----

long vmhwm(pid_t pid) {
    return static_cast<long>(field(readproc("/proc/" + std::to_string(pid) + "/status"), "VmHWM"));
}

double cputime(pid_t pid) {
    // schedstat is the task's own; the process's is the sum over its threads.
    double total = 0;
    for (const std::string& tid : threads(pid)) {
        std::string text = readproc("/proc/" + std::to_string(pid) + "/task/" + tid + "/schedstat");
        total += std::strtoull(text.c_str(), nullptr, 10) / 1e9;
    }
    return total;
}

long long switches(pid_t pid) {
    long long total = -1;
    for (const std::string& tid : threads(pid)) {
        std::string text = readproc("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
        long long v = field(text, "voluntary_ctxt_switches");
        long long n = field(text, "nonvoluntary_ctxt_switches");
        if (v >= 0 && n >= 0)
            total = (total < 0 ? 0 : total) + v + n;
    }
    return total;
}

long privatekib(pid_t pid) {
    std::string text = readproc("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long long clean = field(text, "Private_Clean");
    long long dirty = field(text, "Private_Dirty");
    return clean < 0 || dirty < 0 ? -1 : static_cast<long>(clean + dirty);
}

// ---- results ----

namespace {

std::vector<Row> rows;
long largestpeak = -1;
bool anyinexact = false;
bool allok = true;

} // namespace

void addrow(const Row& r) {
    rows.push_back(r);
}

void notepeak(const Proc& p) {
    largestpeak = std::max(largestpeak, p.peakkib);
    anyinexact |= !p.exactpeak;
}

void notefailed() {
    allok = false;
}

bool allran() {
    return allok;
}

void measure(const std::string& name, const std::string& size, std::size_t rounds,
             const std::function<Sample()>& program, const std::function<Sample()>& plain,
             bool higher, double target, const std::string& unit, const char* format,
             std::size_t mib) {
    Sample best, bestplain;
    best.seconds = bestplain.seconds = -1;
    std::string notes;
    long peak = -1, priv = -1;
    bool ok = true;
    auto addnote = [&](const std::string& n) {
        if (!n.empty() && notes.find(n) == std::string::npos)
            notes += (notes.empty() ? "" : "; ") + n;
    };
    for (std::size_t i = 0; i < rounds; ++i) {
        Sample s = program();
        Sample q = plain();
        ok &= s.ok && q.ok;
        addnote(s.note);
        addnote(q.note.empty() ? "" : "plain: " + q.note);
        if (s.ok && (best.seconds < 0 || s.seconds < best.seconds))
            best = s;
        peak = std::max(peak, s.peakkib);
        priv = std::max(priv, s.privkib);
        if (q.ok && (bestplain.seconds < 0 || q.seconds < bestplain.seconds))
            bestplain = q;
        std::fprintf(stderr, "  %s, round %zu: program %s, plain %s\n", name.c_str(), i + 1,
                     s.ok ? fmt(format, s.seconds).c_str() : "failed",
                     q.ok ? fmt(format, q.seconds).c_str() : "failed");
    }
    Row r;
    r.name = name;
    r.size = size;
    r.program = best.seconds < 0 ? "failed" : fmt(format, best.seconds) + " " + unit;
    r.plain = bestplain.seconds < 0 ? "failed" : fmt(format, bestplain.seconds) + " " + unit;
    if (best.seconds > 0 && bestplain.seconds > 0)
        r.ratio = higher ? bestplain.seconds / best.seconds : best.seconds / bestplain.seconds;
    r.target = target < 0 ? "quoted" : (higher ? ">= " : "<= ") + fmt("%.2f", target);
    r.met = ok && r.ratio >= 0 && (target < 0 || (higher ? r.ratio >= target : r.ratio <= target));
    r.peakkib = peak;
    r.privkib = priv;
    r.cpu = best.seconds < 0 ? "-" : fmt("%.3f", best.cpu);
    if (mib && best.seconds > 0)
        notes =
            fmt("%.0f MiB/s", static_cast<double>(mib) / best.seconds) +
            (bestplain.seconds > 0 ? fmt(" vs %.0f", static_cast<double>(mib) / bestplain.seconds)
                                   : "") +
            (notes.empty() ? "" : "; " + notes);
    r.note = notes;
    allok &= ok;
    rows.push_back(r);
}

void printtable() {
    std::printf("%-34s %-12s %12s %12s %6s %8s %4s %8s %8s %7s  %s\n", "part", "size", "program",
                "plain loop", "ratio", "target", "met", "peak KiB", "priv KiB", "cpu s", "notes");
    for (const Row& r : rows) {
        std::string ratio = r.ratio < 0 ? "-" : fmt(r.ratio < 0.1 ? "%.3f" : "%.2f", r.ratio);
        std::string peak = r.peakkib < 0 ? "-" : std::to_string(r.peakkib);
        std::string priv = r.privkib < 0 ? "-" : std::to_string(r.privkib);
        const char* met = r.target == "quoted" ? "" : r.met ? "yes" : "NO";
        std::printf("%-34s %-12s %12s %12s %6s %8s %4s %8s %8s %7s  %s\n", r.name.c_str(),
                    r.size.c_str(), r.program.c_str(), r.plain.c_str(), ratio.c_str(),
                    r.target.c_str(), met, peak.c_str(), priv.c_str(), r.cpu.c_str(),
                    r.note.c_str());
    }
    if (largestpeak >= 0)
        std::printf("peak memory: largest %ld KiB over every run of the program (target < 2048 "
                    "KiB): %s%s\n",
                    largestpeak, largestpeak < 2048 ? "met" : "NOT MET",
                    anyinexact ? " (some figures from wait4, which include the fork's pages)" : "");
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
