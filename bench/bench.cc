// Speed, latency, memory and idle cost of the program, each measured against
// a plain loop that this benchmark runs itself in the same run.
//
//   bench_pump PROGRAM [MiB] [which]
//
// which is "all" (the default) or a comma list of: receive, send, scan, echo,
// idle. MiB (default 1024) is the size of every receive and send; the
// environment can set one part's size apart and the other bounds:
//
//   SOCKMERE_BENCH_RECEIVE_MIB  size of each receive            (default MiB)
//   SOCKMERE_BENCH_SEND_MIB     size of each send                (default MiB)
//   SOCKMERE_BENCH_ROUNDS       runs of each pair, best one kept (default 5)
//   SOCKMERE_BENCH_ECHOES       round trips through the terminal (default 2000)
//   SOCKMERE_BENCH_IDLE_SECONDS length of the idle connection    (default 10)
//
// Every socket of it is on 127.0.0.1, so it runs only inside a private network
// namespace: bench/run.sh makes one and says how in SOCKMERE_BENCH_NETNS.
// Without that the benchmark refuses to run at all: the scan would meet other
// people's services on the machine's loopback, and every other part needs
// free ports there.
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
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t block = 8192;     // the plain loops' block, as the program's
constexpr size_t bigblock = 65536; // the peers' and feeders' block

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

size_t envsize(const char* name, size_t fallback, size_t low, size_t high) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    size_t n = std::strtoul(v, nullptr, 10);
    return n < low ? low : n > high ? high : n;
}

// ---- sockets on 127.0.0.1 of the private namespace ----

sockaddr_in loopback(uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

/// Bounds every blocking call on fd, so that no loop of the benchmark hangs.
void bound(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/// A listening socket on a port the system picks; returns it and the port.
int listener(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 4) != 0) {
        std::perror("bench: listener");
        std::exit(2);
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

/// A port nothing listens on, for the program's listen mode.
uint16_t freeport() {
    uint16_t port;
    int fd = listener(&port);
    close(fd);
    return port;
}

/// Accepts one connection within seconds; -1 when none came.
int acceptwithin(int l, double seconds) {
    pollfd p{l, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
        return -1;
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0)
        bound(s, 30);
    return s;
}

/// Connects to port, retrying while nothing listens there yet (the program
/// is still starting); -1 after seconds.
int connectwithin(uint16_t port, double seconds) {
    double until = now() + seconds;
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = loopback(port);
        if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
            bound(s, 30);
            return s;
        }
        close(s);
        if (now() > until)
            return -1;
        usleep(1000);
    }
}

/// Printable lines, the kind of data a network pipe mostly carries.
const std::vector<char>& pattern() {
    static std::vector<char> p = [] {
        std::vector<char> v(bigblock);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = i % 64 == 63 ? '\n' : static_cast<char>(' ' + (i * 7 + i / 64) % 95);
        return v;
    }();
    return p;
}

/// Writes total bytes of the pattern to fd (a socket or a pipe).
void feed(int fd, size_t total) {
    const std::vector<char>& p = pattern();
    size_t done = 0;
    while (done < total) {
        size_t want = std::min(p.size(), total - done);
        ssize_t n = send(fd, p.data(), want, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, p.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

/// Reads fd until total bytes or its end; the time the last byte came goes
/// to *when. Returns the count.
size_t take(int fd, size_t total, double* when) {
    std::vector<char> buf(bigblock);
    size_t got = 0;
    while (got < total) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    *when = now();
    return got;
}

/// Reads fd to its end.
void drainall(int fd) {
    double when;
    take(fd, SIZE_MAX, &when);
}

// ---- the program, run as a child of its own ----

struct Proc {
    std::vector<std::string> args;
    std::function<void()> body; // a plain loop run in the child instead of a program
    int in = -1, out = -1;
    bool terminal = false; // in is a terminal: made the child's controlling one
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

/// The high-water mark of the resident set of pid, in KiB; -1 when unknown.
long vmhwm(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

/// CPU time pid has used so far, in seconds.
double cputime(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        unsigned long long ns = 0;
        int ok = std::fscanf(f, "%llu", &ns);
        std::fclose(f);
        if (ok == 1)
            return ns / 1e9;
    }
    path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    if (p)
        std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st);
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[0], argv.data());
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

/// Starts the program with the given standard input and output.
void spawn(Proc& p, std::vector<std::string> args, int in, int out, bool terminal = false) {
    p.args = std::move(args);
    p.in = in;
    p.out = out;
    p.terminal = terminal;
    p.watcher = std::thread(watch, &p);
    std::unique_lock<std::mutex> g(p.m);
    p.cv.wait(g, [&] { return p.pid != 0; });
}

/// Runs a plain loop in a child process of its own, as the program runs: the
/// loop shares no process with the benchmark's peers. body may make system
/// calls only, on memory set up before.
void spawnplain(Proc& p, std::function<void()> body) {
    p.body = std::move(body);
    p.watcher = std::thread(watch, &p);
    std::unique_lock<std::mutex> g(p.m);
    p.cv.wait(g, [&] { return p.pid != 0; });
}

/// Waits up to seconds for the program's end; true when it ended.
bool waitend(Proc& p, double seconds) {
    std::unique_lock<std::mutex> g(p.m);
    return p.cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return p.ended; });
}

/// Waits for the program's end, ending it after seconds.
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

// ---- results ----

struct Sample {
    double seconds = 0;
    long peakkib = -1;
    double cpu = 0;
    bool ok = true;
    std::string note;
};

struct Row {
    std::string name, size;
    std::string program, plain; // figures with their unit
    double ratio = -1;          // -1: none
    std::string target;
    bool met = true;
    long peakkib = -1;
    std::string cpu, note;
};

std::vector<Row> rows;
long largestpeak = -1;
bool anyinexact = false;
bool allok = true;

void notepeak(const Proc& p) {
    largestpeak = std::max(largestpeak, p.peakkib);
    anyinexact |= !p.exactpeak;
}

/// A process's end as words, when it was not a plain exit with status 0.
std::string ending(const Proc& p) {
    if (p.killed)
        return "killed after its time limit";
    if (WIFEXITED(p.status) && WEXITSTATUS(p.status) != 0)
        return "exit status " + std::to_string(WEXITSTATUS(p.status));
    if (WIFSIGNALED(p.status))
        return "ended by signal " + std::to_string(WTERMSIG(p.status));
    return "";
}

/// Time limit of one run that moves mib MiB: at least 1 MiB/s.
double limit(size_t mib) {
    return 30.0 + static_cast<double>(mib);
}

const std::string host = "127.0.0.1";

// ---- receive: from a peer into a pipe ----

Sample programreceive(const std::string& program, bool listenmode, size_t total) {
    int pipefd[2];
    pipe2(pipefd, O_CLOEXEC);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    uint16_t port;
    int l = -1;
    Proc p;
    if (listenmode) {
        port = freeport();
        spawn(p, {program, "-n", "-l", "-p", std::to_string(port)}, null, pipefd[1]);
    } else {
        l = listener(&port);
        spawn(p, {program, "-n", host, std::to_string(port)}, null, pipefd[1]);
    }
    close(pipefd[1]);
    close(null);
    size_t got = 0;
    double done = 0;
    std::thread reader([&] {
        got = take(pipefd[0], total, &done);
        drainall(pipefd[0]);
    });
    int s = listenmode ? connectwithin(port, 10) : acceptwithin(l, 10);
    if (s >= 0) {
        feed(s, total);
        close(s);
    }
    reap(p, limit(total >> 20));
    reader.join();
    close(pipefd[0]);
    if (l >= 0)
        close(l);
    notepeak(p);
    Sample r{done - p.start, p.peakkib, cpuof(p), got == total, ending(p)};
    if (got != total)
        r.note = "received " + std::to_string(got) + " of " + std::to_string(total) + " bytes";
    return r;
}

Sample plainreceive(bool listenmode, size_t total) {
    int pipefd[2];
    pipe2(pipefd, O_CLOEXEC);
    uint16_t port;
    int l = listener(&port);
    std::vector<char> buf(block);
    Proc p;
    spawnplain(p, [&] {
        int c = listenmode ? acceptwithin(l, 10) : connectwithin(port, 10);
        while (c >= 0) {
            ssize_t n = recv(c, buf.data(), block, 0);
            if (n <= 0)
                break;
            if (write(pipefd[1], buf.data(), static_cast<size_t>(n)) != n)
                break;
        }
    });
    close(pipefd[1]);
    size_t got = 0;
    double done = 0;
    std::thread reader([&] {
        got = take(pipefd[0], total, &done);
        drainall(pipefd[0]);
    });
    int s = listenmode ? connectwithin(port, 10) : acceptwithin(l, 10);
    if (s >= 0) {
        feed(s, total);
        close(s);
    }
    reap(p, limit(total >> 20));
    reader.join();
    close(pipefd[0]);
    close(l);
    return Sample{done - p.start, -1, 0, got == total && !p.killed, ""};
}

// ---- send: from a file or a pipe to a peer ----

/// The file sent, made once.
std::string sendfile(size_t total) {
    std::string path = "/tmp/sockmere-bench-" + std::to_string(getpid());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(fd, pattern().data(), std::min(pattern().size(), total - done));
        if (n <= 0) {
            std::perror("bench: writing the file to send");
            std::exit(2);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

/// Standard input for a send: the file, or a pipe a thread fills.
struct Source {
    int fd = -1;
    int writer = -1; // the pipe's other end, which the feeder closes at the end
    std::thread feeder;
    // The feeder closes its end only once the reading process has started, so
    // that a plain loop's child, which inherits it, can close that same end.
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
};

void opensource(Source& src, const std::string& file, bool frompipe, size_t total) {
    if (!frompipe) {
        src.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        return;
    }
    int pipefd[2];
    pipe2(pipefd, O_CLOEXEC);
    src.fd = pipefd[0];
    int w = src.writer = pipefd[1];
    src.feeder = std::thread([w, total, &src] {
        feed(w, total);
        std::unique_lock<std::mutex> g(src.m);
        src.cv.wait(g, [&] { return src.started; });
        close(w);
    });
}

/// The reading process has started (or never will).
void sourcestarted(Source& src) {
    std::lock_guard<std::mutex> g(src.m);
    src.started = true;
    src.cv.notify_all();
}

void closesource(Source& src) {
    close(src.fd); // a feeder still writing then fails at once
    sourcestarted(src);
    if (src.feeder.joinable())
        src.feeder.join();
}

Sample programsend(const std::string& program, bool listenmode, const std::string& file,
                   bool frompipe, size_t total) {
    Source src;
    opensource(src, file, frompipe, total);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    uint16_t port;
    int l = -1;
    Proc p;
    if (listenmode) {
        port = freeport();
        spawn(p, {program, "-n", "-l", "-p", std::to_string(port)}, src.fd, null);
    } else {
        l = listener(&port);
        spawn(p, {program, "-n", host, std::to_string(port)}, src.fd, null);
    }
    sourcestarted(src);
    close(null);
    size_t got = 0;
    double done = now();
    // End of input does not end the program's connection: the peer closes
    // once the whole input has arrived.
    int s = listenmode ? connectwithin(port, 10) : acceptwithin(l, 10);
    if (s >= 0) {
        got = take(s, total, &done);
        close(s);
    }
    reap(p, limit(total >> 20));
    closesource(src);
    if (l >= 0)
        close(l);
    notepeak(p);
    Sample r{done - p.start, p.peakkib, cpuof(p), got == total, ending(p)};
    if (got != total)
        r.note = "sent " + std::to_string(got) + " of " + std::to_string(total) + " bytes";
    return r;
}

Sample plainsend(bool listenmode, const std::string& file, bool frompipe, size_t total) {
    Source src;
    opensource(src, file, frompipe, total);
    uint16_t port;
    int l = listener(&port);
    std::vector<char> buf(block);
    Proc p;
    spawnplain(p, [&] {
        if (src.writer >= 0)
            close(src.writer); // a copy of the feeder's end: the pipe's end is seen
        int c = listenmode ? acceptwithin(l, 10) : connectwithin(port, 10);
        while (c >= 0) {
            ssize_t n = read(src.fd, buf.data(), block);
            if (n <= 0)
                break;
            if (send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        // Like the program, it keeps the connection until the peer closes.
        while (c >= 0 && recv(c, buf.data(), block, 0) > 0) {
        }
    });
    sourcestarted(src);
    size_t got = 0;
    double done = now();
    int s = listenmode ? connectwithin(port, 10) : acceptwithin(l, 10);
    if (s >= 0) {
        got = take(s, total, &done);
        close(s);
    }
    reap(p, limit(total >> 20));
    closesource(src);
    close(l);
    return Sample{done - p.start, -1, 0, got == total && !p.killed, ""};
}

// ---- zero-I/O scan of every port ----

Sample programscan(const std::string& program) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    Proc p;
    spawn(p, {program, "-n", "-z", host, "1-65535"}, null, null);
    reap(p, 120);
    close(null);
    notepeak(p);
    return Sample{p.end - p.start, p.peakkib, cpuof(p), !p.killed, ending(p)};
}

Sample plainscan() {
    Proc p;
    spawnplain(p, [] {
        for (int port = 65535; port >= 1; --port) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sin = loopback(static_cast<uint16_t>(port));
            connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
            close(s);
        }
    });
    reap(p, 120);
    return Sample{p.end - p.start, -1, 0, !p.killed, ""};
}

// ---- one-byte echo round trip through a terminal ----

/// Opens a pseudo-terminal in line mode that neither echoes nor rewrites
/// output; returns its master side and names its other side.
int openterminal(std::string* slavename) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    *slavename = ptsname(master);
    int slave = open(slavename->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ISIG);
    t.c_lflag |= ICANON;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
    return master;
}

/// The peer that sends back whatever arrives, until its connection ends.
struct Echoer {
    int l = -1;
    uint16_t port = 0;
    std::atomic<int> conn{-1};
    std::thread t;
};

void startechoer(Echoer& e) {
    e.l = listener(&e.port);
    e.t = std::thread([&e] {
        int s = acceptwithin(e.l, 10);
        e.conn = s;
        char buf[block];
        while (s >= 0) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0 || send(s, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
    });
}

/// Waits until the echoer has a connection; false after seconds.
bool echoerconnected(Echoer& e, double seconds) {
    double until = now() + seconds;
    while (e.conn < 0 && now() < until)
        usleep(1000);
    return e.conn >= 0;
}

void stopechoer(Echoer& e) {
    int s = e.conn;
    if (s >= 0)
        shutdown(s, SHUT_RDWR);
    e.t.join();
    if (s >= 0)
        close(s);
    close(e.l);
}

/// Types one key and Enter on the terminal, count times (after a few unmeasured
/// ones), and waits each time for the line to come back; returns the mean
/// microseconds of a round trip, or -1 when one did not come back within 2 s.
/// A pause of 0 to 1.5 ms, not counted, comes before each key, as between a
/// person's keys: a key typed the moment the previous line came back would
/// meet a program that polls in a fixed rhythm always at the same point of it.
double typekeys(int master, size_t count) {
    const size_t warmup = 20;
    unsigned long seed = 12345;
    double spent = 0;
    for (size_t i = 0; i < warmup + count; ++i) {
        seed = seed * 1103515245 + 12345;
        usleep(static_cast<useconds_t>((seed >> 8) % 1500));
        double t0 = now();
        if (write(master, "k\n", 2) != 2)
            return -1;
        bool back = false;
        while (!back) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                return -1;
            char buf[64];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                return -1;
            back = std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
        }
        if (i >= warmup)
            spent += now() - t0;
    }
    return spent / static_cast<double>(count) * 1e6;
}

Sample programecho(const std::string& program, size_t count) {
    std::string name;
    int master = openterminal(&name);
    if (master < 0)
        return Sample{0, -1, 0, false, "no pseudo-terminal"};
    int slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    Echoer e;
    startechoer(e);
    Proc p;
    spawn(p, {program, "-n", host, std::to_string(e.port)}, slave, slave, true);
    close(slave);
    double us = echoerconnected(e, 10) ? typekeys(master, count) : -1;
    stopechoer(e);
    reap(p, 10);
    close(master);
    notepeak(p);
    std::string note = ending(p);
    if (us < 0)
        note = "a line did not come back" + (note.empty() ? "" : "; " + note);
    return Sample{us, p.peakkib, cpuof(p), us >= 0, note};
}

/// The plain relay: poll on the terminal and the socket, copy whatever is ready.
Sample plainecho(size_t count) {
    std::string name;
    int master = openterminal(&name);
    if (master < 0)
        return Sample{0, -1, 0, false, "no pseudo-terminal"};
    int tty = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    Echoer e;
    startechoer(e);
    std::vector<char> buf(block);
    Proc p;
    spawnplain(p, [&] {
        int s = connectwithin(e.port, 10);
        while (s >= 0) {
            pollfd fds[2] = {{tty, POLLIN, 0}, {s, POLLIN, 0}};
            if (poll(fds, 2, 10000) <= 0)
                break;
            if (fds[0].revents & POLLIN) {
                ssize_t n = read(tty, buf.data(), block);
                if (n <= 0 || send(s, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    break;
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = recv(s, buf.data(), block, 0);
                if (n <= 0 || write(tty, buf.data(), static_cast<size_t>(n)) != n)
                    break;
            }
        }
    });
    close(tty);
    double us = echoerconnected(e, 10) ? typekeys(master, count) : -1;
    stopechoer(e);
    reap(p, 10);
    close(master);
    return Sample{us, -1, 0, us >= 0 && !p.killed, us < 0 ? "a line did not come back" : ""};
}

// ---- CPU time of an idle connection ----

void idle(const std::string& program, size_t seconds) {
    int pipefd[2];
    pipe2(pipefd, O_CLOEXEC);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    uint16_t port;
    int l = listener(&port);
    Proc p;
    spawn(p, {program, "-n", host, std::to_string(port)}, pipefd[0], null);
    close(pipefd[0]);
    close(null);
    int s = acceptwithin(l, 10);
    double cpu0 = cputime(p.pid), t0 = now();
    if (s >= 0)
        usleep(static_cast<useconds_t>(seconds * 1000000));
    double cpu1 = cputime(p.pid), t1 = now();
    // The peer closes; the program should end at once, its input still open.
    std::string note;
    if (s >= 0)
        close(s);
    if (!waitend(p, 3)) {
        note = "did not end within 3 s of the peer's close while its input stayed open";
        close(pipefd[1]);
        pipefd[1] = -1;
        if (waitend(p, 3))
            note += "; ended once its input closed";
    } else {
        note = "ended at the peer's close";
    }
    if (pipefd[1] >= 0)
        close(pipefd[1]);
    reap(p, 3);
    close(l);
    notepeak(p);
    std::string end = ending(p);
    if (!end.empty())
        note += "; " + end;
    Row r;
    r.name = "idle connection, CPU";
    r.size = std::to_string(seconds) + " s";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.1f ms", (cpu1 - cpu0) * 1000);
    r.program = buf;
    r.plain = "-";
    r.peakkib = p.peakkib;
    std::snprintf(buf, sizeof buf, "%.3f", cpuof(p));
    r.cpu = buf;
    std::snprintf(buf, sizeof buf, "%.0f wake-ups/s; ",
                  p.ru.ru_nvcsw / std::max(t1 - t0 + 0.001, 0.001));
    r.note = "on-CPU time (user+sys) over the idle time; cpu s: the whole run; " +
             std::string(buf) + note;
    r.target = "quoted";
    if (s < 0)
        r.note = "no connection";
    rows.push_back(r);
}

// ---- one measured pair, best of several rounds ----

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

/// Runs program and plain rounds times each, alternately, and keeps the best
/// of each. higher: the ratio is plain/program (as fast when >= target),
/// otherwise program/plain (as fast when <= target).
template <typename P, typename Q>
void measure(const std::string& name, const std::string& size, size_t rounds, P program, Q plain,
             bool higher, double target, const std::string& unit, const char* format,
             size_t mib = 0) {
    Sample best, bestplain;
    best.seconds = bestplain.seconds = -1;
    std::string notes;
    long peak = -1;
    bool ok = true;
    auto addnote = [&](const std::string& n) {
        if (!n.empty() && notes.find(n) == std::string::npos)
            notes += (notes.empty() ? "" : "; ") + n;
    };
    for (size_t i = 0; i < rounds; ++i) {
        Sample s = program();
        Sample q = plain();
        ok &= s.ok && q.ok;
        addnote(s.note);
        addnote(q.note.empty() ? "" : "plain: " + q.note);
        if (s.ok && (best.seconds < 0 || s.seconds < best.seconds))
            best = s;
        peak = std::max(peak, s.peakkib);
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
    r.target = (higher ? ">= " : "<= ") + fmt("%.2f", target);
    r.met = ok && r.ratio >= 0 && (higher ? r.ratio >= target : r.ratio <= target);
    r.peakkib = peak;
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
    std::printf("%-30s %-12s %12s %12s %6s %8s %4s %8s %7s  %s\n", "part", "size", "program",
                "plain loop", "ratio", "target", "met", "peak KiB", "cpu s", "notes");
    for (const Row& r : rows) {
        std::string ratio = r.ratio < 0 ? "-" : fmt(r.ratio < 0.1 ? "%.3f" : "%.2f", r.ratio);
        std::string peak = r.peakkib < 0 ? "-" : std::to_string(r.peakkib);
        const char* met = r.target == "quoted" ? "" : r.met ? "yes" : "NO";
        std::printf("%-30s %-12s %12s %12s %6s %8s %4s %8s %7s  %s\n", r.name.c_str(),
                    r.size.c_str(), r.program.c_str(), r.plain.c_str(), ratio.c_str(),
                    r.target.c_str(), met, peak.c_str(), r.cpu.c_str(), r.note.c_str());
    }
    if (largestpeak >= 0)
        std::printf("peak memory: largest %ld KiB over every run of the program (target < 2048 "
                    "KiB): %s%s\n",
                    largestpeak, largestpeak < 2048 ? "met" : "NOT MET",
                    anyinexact ? " (some figures from wait4, which include the fork's pages)" : "");
}

bool wanted(const std::string& which, const char* part) {
    if (which.empty() || which == "all")
        return true;
    std::string list = "," + which + ",";
    return list.find("," + std::string(part) + ",") != std::string::npos;
}

/// True when this process is in a network namespace made for it, with only
/// a loopback interface, which this brings up when it is down.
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
    FILE* f = std::fopen("/proc/self/net/dev", "r");
    if (!f) {
        *why = "cannot read /proc/self/net/dev to check the namespace";
        return false;
    }
    char line[512];
    int lines = 0;
    bool onlylo = true;
    while (std::fgets(line, sizeof line, f))
        if (++lines > 2) {
            const char* p = line;
            while (*p == ' ')
                ++p;
            onlylo &= std::strncmp(p, "lo:", 3) == 0;
        }
    std::fclose(f);
    if (!onlylo) {
        *why = "the network namespace has interfaces besides lo: not a private one";
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
    close(fd);
    if (!up) {
        *why = "the private namespace's loopback is down and cannot be brought up";
        return false;
    }
    *why = how;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [MiB] [all|receive,send,scan,echo,idle]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::string program = argv[1];
    size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    mib = std::max<size_t>(mib, 1);
    std::string which = argc > 3 ? argv[3] : "all";
    size_t recvmib = envsize("SOCKMERE_BENCH_RECEIVE_MIB", mib, 1, 1 << 16);
    size_t sendmib = envsize("SOCKMERE_BENCH_SEND_MIB", mib, 1, 1 << 16);
    size_t rounds = envsize("SOCKMERE_BENCH_ROUNDS", 5, 1, 20);
    size_t echoes = envsize("SOCKMERE_BENCH_ECHOES", 2000, 10, 100000);
    size_t idlesecs = envsize("SOCKMERE_BENCH_IDLE_SECONDS", 10, 1, 60);

    std::string how;
    if (!privatenamespace(&how)) {
        std::fprintf(stderr,
                     "bench: %s.\nbench: refusing to run: the scan would connect to every port "
                     "of the machine's shared loopback, and every other part needs free ports "
                     "there.\n",
                     how.c_str());
        return 2;
    }
    if (access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench: %s is not a program\n", program.c_str());
        return 2;
    }
    std::printf("sockmere benchmark: %s, in a private network namespace (%s); best of %zu "
                "rounds; plain loops use 8 KiB blocks\n",
                program.c_str(), how.c_str(), rounds);
    std::fflush(stdout);

    if (wanted(which, "receive")) {
        size_t total = recvmib << 20;
        std::string size = std::to_string(recvmib) + " MiB";
        for (bool listenmode : {false, true})
            measure(
                std::string("receive into pipe, ") + (listenmode ? "listen" : "connect"), size,
                rounds, [&] { return programreceive(program, listenmode, total); },
                [&] { return plainreceive(listenmode, total); }, true, 0.90, "s", "%.3f", recvmib);
    }

    if (wanted(which, "send")) {
        size_t total = sendmib << 20;
        std::string size = std::to_string(sendmib) + " MiB";
        std::string file = sendfile(total);
        for (bool frompipe : {false, true})
            for (bool listenmode : {false, true})
                measure(
                    std::string("send from ") + (frompipe ? "pipe, " : "file, ") +
                        (listenmode ? "listen" : "connect"),
                    size, rounds,
                    [&] { return programsend(program, listenmode, file, frompipe, total); },
                    [&] { return plainsend(listenmode, file, frompipe, total); }, true, 1.00, "s",
                    "%.3f", sendmib);
        unlink(file.c_str());
    }

    if (wanted(which, "scan"))
        measure(
            "zero-I/O scan 1-65535", "65535 ports", rounds, [&] { return programscan(program); },
            [] { return plainscan(); }, false, 1.05, "s", "%.3f");

    if (wanted(which, "echo"))
        measure(
            "echo round trip, terminal", std::to_string(echoes) + " trips", rounds,
            [&] { return programecho(program, echoes); }, [&] { return plainecho(echoes); }, false,
            1.20, "us", "%.1f");

    if (wanted(which, "idle"))
        idle(program, idlesecs);

    printtable();
    return allok ? 0 : 1;
}
