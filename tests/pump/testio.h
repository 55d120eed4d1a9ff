// Test helpers for the received-data treatments: a pseudo-terminal on
// standard output, a reader of the colours it was sent, child processes whose
// writes come out short, and file contents.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace testio {

/// Everything in the file at path.
inline std::string slurp(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

/// A fresh temporary file name.
inline std::string tempname(const char* tag) {
    std::string path = std::string("/tmp/sockmere-") + tag + "-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd >= 0)
        ::close(fd);
    return path;
}

/// Standard output (descriptor 1) on a raw pseudo-terminal while it lives;
/// what the terminal was sent is read from the master side.
struct PtyStdout {
    int master = -1;
    int saved = -1;
    PtyStdout() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0)
            return;
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        std::fflush(stdout);
        saved = ::dup(1);
        ::dup2(slave, 1);
        ::close(slave);
    }
    bool ok() const { return master >= 0 && saved >= 0; }
    /// Puts the real standard output back.
    void restore() {
        if (saved >= 0) {
            ::dup2(saved, 1);
            ::close(saved);
            saved = -1;
        }
    }
    /// What the terminal was sent since the last call (waits briefly).
    std::string take() {
        std::string out;
        pollfd p{master, POLLIN, 0};
        for (int i = 0; i < 1000 && ::poll(&p, 1, 50) > 0; ++i) {
            char buf[1024];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    ~PtyStdout() {
        restore();
        if (master >= 0)
            ::close(master);
    }
};

/// What a terminal shows from a stream of text and colour settings of the
/// form "ESC[0" ";F" ";B" "m": a reset to the terminal's own colours
/// (attribute 0x07), then a foreground F (30-37 or 90-97) and a background
/// B (40-47 or 100-107) where they differ from those colours.
struct Screen {
    std::string text;       // every byte that is not a colour setting
    std::vector<int> attrs; // the attributes set, in order
    bool clean = true;      // false when an escape of another form came
};

inline int colourbits(int index) {
    return ((index & 1) ? 4 : 0) | ((index & 2) ? 2 : 0) | ((index & 4) ? 1 : 0);
}

/// The attribute of the colour setting at s[i], with its length in *len;
/// -1 when none of that form starts there (a colour named that is the
/// terminal's own is not of that form).
inline int colourat(const std::string& s, size_t i, size_t* len) {
    if (s.compare(i, 3, "\x1b[0") != 0)
        return -1;
    int fg = -1, bg = -1;
    size_t j = i + 3;
    while (j < s.size() && s[j] == ';') {
        int v = 0, n = 0;
        if (std::sscanf(s.c_str() + j, ";%d%n", &v, &n) != 1)
            return -1;
        j += static_cast<size_t>(n);
        if (fg < 0 && bg < 0 && v >= 30 && v <= 37)
            fg = colourbits(v - 30);
        else if (fg < 0 && bg < 0 && v >= 90 && v <= 97)
            fg = 0x08 | colourbits(v - 90);
        else if (bg < 0 && v >= 40 && v <= 47)
            bg = colourbits(v - 40) << 4;
        else if (bg < 0 && v >= 100 && v <= 107)
            bg = 0x80 | colourbits(v - 100) << 4;
        else
            return -1;
    }
    if (j >= s.size() || s[j] != 'm' || fg == 0x07 || bg == 0x00)
        return -1;
    *len = j + 1 - i;
    return (fg < 0 ? 0x07 : fg) | (bg < 0 ? 0x00 : bg);
}

inline Screen readscreen(const std::string& s) {
    Screen sc;
    size_t i = 0;
    while (i < s.size()) {
        size_t len = 0;
        const int attr = s[i] == '\x1b' ? colourat(s, i, &len) : -1;
        if (attr >= 0) {
            sc.attrs.push_back(attr);
            i += len;
            continue;
        }
        if (s[i] == '\x1b')
            sc.clean = false;
        sc.text += s[i++];
    }
    return sc;
}

/// Runs fn in a child process; its result (true for success) comes back as
/// the child's exit status. The child leaves with _exit, so nothing of this
/// process's exit handling runs twice.
template <typename Fn> bool inchild(Fn fn) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn() ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Runs fn in a traced child process in which every write to descriptor fd
/// asking for more than chunk bytes is cut to chunk bytes (the tracer lowers
/// the count as the system call starts), so the system really reports short
/// writes. True when fn returned true.
template <typename Fn> bool withshortwrites(int fd, unsigned long chunk, Fn fn) {
#if defined(__x86_64__)
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::_exit(fn() ? 0 : 1);
    }
    if (pid < 0)
        return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return false;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool entry = true;
    int deliver = 0;
    for (int stops = 0; stops < 1000000; ++stops) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver)) != 0)
            break;
        if (::waitpid(pid, &status, 0) != pid)
            break;
        if (WIFEXITED(status))
            return WEXITSTATUS(status) == 0;
        if (WIFSIGNALED(status))
            return false;
        deliver = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);
            continue;
        }
        if (entry) {
            user_regs_struct regs{};
            ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
            if (regs.orig_rax == SYS_write && static_cast<int>(regs.rdi) == fd &&
                regs.rdx > chunk) {
                regs.rdx = chunk;
                ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
            }
        }
        entry = !entry;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
#else
    (void)fd;
    (void)chunk;
    (void)fn;
    return false;
#endif
}

/// True where withshortwrites can cut writes.
constexpr bool canshortwrite() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

} // namespace testio
