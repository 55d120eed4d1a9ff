// The program and the plain loops, each run as a child process of its own
// and followed to its end, and readings of a running process from /proc.
#include "support.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace bench {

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

Sample timed(const std::vector<std::string>& args, bool trace, double seconds) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    Proc p;
    p.trace = trace;
    spawn(p, args, null, null);
    reap(p, seconds);
    close(null);
    if (trace)
        notepeak(p);
    return Sample{p.end - p.start, p.peakkib, cpuof(p), !p.killed, ending(p)};
}

bool takeslongoptions(const std::string& program) {
    return timed({program, "--version"}, false, 10).note.empty();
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

} // namespace bench
