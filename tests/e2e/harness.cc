#include "harness.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace e2e {

namespace {

bool privatenet = false;
std::string nonet; // why there is no private network namespace

/// Writes text to a file of /proc that is there already; true when all went.
bool writeproc(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

/// Puts this process in a network namespace of its own with its loopback
/// up: directly when it may (as root), otherwise inside a new user namespace
/// in which this user is root. False, with the reason in nonet, when neither
/// works. Must run before any thread starts.
bool ownnetwork() {
    if (unshare(CLONE_NEWNET) == 0) {
        if (peer::loopbackup())
            return true;
        nonet = "the loopback of a new network namespace stays down";
        return false;
    }
    std::string direct = std::strerror(errno);
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        nonet = "unshare(CLONE_NEWNET): " + direct +
                "; unshare(CLONE_NEWUSER | CLONE_NEWNET): " + std::strerror(errno);
        return false;
    }
    if (!writeproc("/proc/self/setgroups", "deny") ||
        !writeproc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeproc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        nonet =
            std::string("cannot map this user in a new user namespace: ") + std::strerror(errno);
        return false;
    }
    if (!peer::loopbackup()) {
        nonet = "the loopback of a new network namespace stays down";
        return false;
    }
    return true;
}

} // namespace

bool private_net() {
    return privatenet;
}

std::string no_private_net() {
    return nonet;
}

std::string port(std::uint16_t p) {
    return std::to_string(p);
}

double seconds() {
    return peer::seconds();
}

std::string binary() {
    const char* env = std::getenv("SOCKMERE_BIN");
    if (env != nullptr && *env != 0)
        return env;
    return SOCKMERE_BIN;
}

std::string launcher() {
    const char* env = std::getenv("SOCKMERE_LAUNCHER");
    return env != nullptr ? env : "";
}

bool under_wine() {
    std::string l = launcher();
    return l.substr(l.find_last_of('/') + 1).find("wine") != std::string::npos;
}

std::string progname() {
    const char* env = std::getenv("SOCKMERE_PROGNAME");
    if (env != nullptr && *env != 0)
        return env;
    if (!under_wine())
        return "sockmere";
    // Wine hands a program the Windows path it was started from: drive Z: is
    // the root of the file system.
    char* real = realpath(binary().c_str(), nullptr);
    std::string path = real != nullptr ? real : binary();
    std::free(real);
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return "Z:" + path;
}

std::string errsuffix(const std::string& name, int code, int posixerr) {
    return ": " + name + " (" + std::to_string(code) + ":" +
           std::to_string(under_wine() ? code : posixerr) + ")";
}

const std::string refused = errsuffix("connection refused", 10061, 111);

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

Stdin nullin() {
    return Stdin{Stdin::Null, {}};
}
Stdin datain(std::string data) {
    return Stdin{Stdin::Data, std::move(data)};
}
Stdin openin(std::string data) {
    return Stdin{Stdin::Open, std::move(data)};
}
Stdin closedin() {
    return Stdin{Stdin::Closed, {}};
}
Stdin ptyin() {
    return Stdin{Stdin::Pty, {}};
}
Stdin filein(std::string data) {
    return Stdin{Stdin::File, std::move(data)};
}

std::string tempfile(const std::string& tag) {
    std::string path = "/tmp/sockmere-" + tag + "-XXXXXX";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    if (fd >= 0)
        ::close(fd);
    return buf.data();
}

void putfile(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    write_all(fd, data);
    if (fd >= 0)
        ::close(fd);
}

std::string writefile(const std::string& tag, const std::string& data) {
    std::string path = tempfile(tag);
    putfile(path, data);
    return path;
}

std::string listening(std::uint16_t p, const std::string& addr) {
    return "listening on [" + addr + "] " + port(p) + " ...\n";
}

std::string acceptleftover() {
    return errsuffix("NOTCONN", 10057, 107);
}

std::string connectfrom(const std::string& local, const std::string& name,
                        const std::string& peer) {
    return "connect to [" + local + "] from " + name + " [" + peer + "] ";
}

std::string connectline(const std::string& local, const std::string& name, const std::string& peer,
                        std::uint16_t peerport, bool tcp) {
    return connectfrom(local, name, peer) + port(peerport) + (tcp ? acceptleftover() : "") + "\n";
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

namespace {

/// What a child runs: the program, or the launcher with the program as its
/// first argument, then the arguments. Made before the fork, so that the
/// child only calls exec.
struct Command {
    std::string bin, runner;
    std::vector<std::string> words;
    std::vector<char*> argv;
};

Command commandfor(const std::vector<std::string>& args) {
    Command c;
    c.bin = binary();
    c.runner = launcher();
    c.words = {"sockmere"};
    if (!c.runner.empty())
        c.words = {c.runner, c.bin};
    c.words.insert(c.words.end(), args.begin(), args.end());
    for (auto& w : c.words)
        c.argv.push_back(const_cast<char*>(w.c_str()));
    c.argv.push_back(nullptr);
    return c;
}

/// In a child: runs the command; never returns.
[[noreturn]] void execcommand(const Command& c) {
    if (c.runner.empty())
        execv(c.bin.c_str(), c.argv.data());
    else
        execvp(c.runner.c_str(), c.argv.data());
    _exit(127);
}

} // namespace

int launch_on(const std::vector<std::string>& args, int in, int out, const std::string& errpath,
              bool session, const std::string& ctty) {
    const Command c = commandfor(args);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (session)
        ::setsid();
    else
        ::setpgid(0, 0);
    if (!ctty.empty()) {
        int tty = ::open(ctty.c_str(), O_RDWR); // the session's terminal now
        out = ::open("/dev/tty", O_WRONLY);
        ::close(tty);
    }
    int err =
        errpath.empty() ? ::open("/dev/null", O_RDWR) : ::open(errpath.c_str(), O_WRONLY | O_TRUNC);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
    execcommand(c);
}

int reap(int pid, double timeout, double* ended) {
    double deadline = seconds() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (seconds() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    if (ended != nullptr)
        *ended = seconds();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Proc start(const std::vector<std::string>& args, Stdin in, const std::vector<std::string>& env) {
    Proc p;
    p.outpath = tempfile("out");
    p.errpath = tempfile("err");
    if (in.kind == Stdin::File)
        p.inpath = writefile("in", in.data);
    int inpipe[2] = {-1, -1};
    int master = -1;
    std::string slavename;
    if (in.kind == Stdin::Data || in.kind == Stdin::Open) {
        if (pipe2(inpipe, O_CLOEXEC) != 0)
            return p;
    } else if (in.kind == Stdin::Pty) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        slavename = ptsname(master);
    }
    const Command c = commandfor(args);
    pid_t pid = fork();
    if (pid == 0) {
        if (in.kind == Stdin::Pty) {
            setsid();
            int slave = ::open(slavename.c_str(), O_RDWR);
            ioctl(slave, TIOCSCTTY, 0);
            termios t;
            tcgetattr(slave, &t);
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            tcsetattr(slave, TCSANOW, &t);
            dup2(slave, 0);
            dup2(slave, 1);
            if (slave > 2)
                ::close(slave);
        } else {
            int out = ::open(p.outpath.c_str(), O_WRONLY | O_TRUNC);
            dup2(out, 1);
            ::close(out);
            if (in.kind == Stdin::Null) {
                int null = ::open("/dev/null", O_RDONLY);
                dup2(null, 0);
                ::close(null);
            } else if (in.kind == Stdin::Closed) {
                ::close(0);
            } else if (in.kind == Stdin::File) {
                int file = ::open(p.inpath.c_str(), O_RDONLY);
                dup2(file, 0);
                ::close(file);
            } else {
                dup2(inpipe[0], 0);
            }
        }
        int err = ::open(p.errpath.c_str(), O_WRONLY | O_TRUNC);
        dup2(err, 2);
        ::close(err);
        for (auto& e : env)
            putenv(const_cast<char*>(e.c_str()));
        execcommand(c);
    }
    p.pid = pid;
    if (in.kind == Stdin::Data || in.kind == Stdin::Open) {
        ::close(inpipe[0]);
        p.stdinfd = inpipe[1];
        if (in.kind == Stdin::Data) {
            int fd = p.stdinfd;
            p.stdinfd = -1;
            std::thread([fd, data = in.data] {
                write_all(fd, data);
                ::close(fd);
            }).detach();
        } else if (!in.data.empty()) {
            feed(p, in.data);
        }
    } else if (in.kind == Stdin::Pty) {
        p.ptyfd = master;
        p.stdinfd = master;
    }
    return p;
}

void feed(Proc& p, const std::string& data) {
    if (p.stdinfd >= 0)
        write_all(p.stdinfd, data);
}

void close_stdin(Proc& p) {
    if (p.stdinfd >= 0 && p.stdinfd != p.ptyfd)
        ::close(p.stdinfd);
    if (p.stdinfd != p.ptyfd)
        p.stdinfd = -1;
}

static void drainpty(Proc& p, double timeout) {
    char buf[4096];
    while (p.ptyfd >= 0 && peer::readable(p.ptyfd, timeout)) {
        ssize_t n = ::read(p.ptyfd, buf, sizeof buf);
        if (n <= 0)
            break;
        p.ptyout.append(buf, static_cast<size_t>(n));
        timeout = 0;
    }
}

Result wait(Proc& p, double timeout) {
    Result r;
    double deadline = seconds() + timeout;
    int status = 0;
    bool done = false;
    while (!done) {
        pid_t w = waitpid(p.pid, &status, WNOHANG);
        if (w == p.pid) {
            done = true;
            break;
        }
        if (seconds() > deadline) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, &status, 0);
            r.timedout = true;
            done = true;
            break;
        }
        if (p.ptyfd >= 0)
            drainpty(p, 0.01);
        else
            usleep(5000);
    }
    if (p.ptyfd >= 0) {
        drainpty(p, 0.1);
        ::close(p.ptyfd);
        p.ptyfd = -1;
        p.stdinfd = -1;
        r.out = p.ptyout;
    } else {
        close_stdin(p);
        r.out = slurp(p.outpath);
    }
    r.err = slurp(p.errpath);
    ::unlink(p.outpath.c_str());
    ::unlink(p.errpath.c_str());
    if (!p.inpath.empty())
        ::unlink(p.inpath.c_str());
    if (!r.timedout && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    if (!r.timedout && WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

std::string err_so_far(const Proc& p) {
    return slurp(p.errpath);
}

bool wait_err(const Proc& p, const std::string& text, double timeout) {
    double deadline = seconds() + timeout;
    while (seconds() < deadline) {
        if (err_so_far(p).find(text) != std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

bool hold(const Proc& p) {
    if (kill(p.pid, SIGSTOP) != 0)
        return false;
    // The signal takes effect on the way back from whatever the program is
    // in; until /proc shows it stopped, it may still act on what happens.
    const std::string stat = "/proc/" + std::to_string(p.pid) + "/stat";
    double deadline = seconds() + 5;
    while (seconds() < deadline) {
        std::string text = slurp(stat);
        std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T')
            return true;
        usleep(1000);
    }
    return false;
}

void release(const Proc& p) {
    kill(p.pid, SIGCONT);
}

Result run(const std::vector<std::string>& args, Stdin in, double timeout,
           const std::vector<std::string>& env) {
    Proc p = start(args, std::move(in), env);
    return wait(p, timeout);
}

Listener listen_tcp(const std::string& addr, std::uint16_t port) {
    Listener l;
    l.fd = peer::listentcp(addr, port, &l.port, 16);
    return l;
}

int accept_tcp(const Listener& l, double timeout, std::string* peeraddr, std::uint16_t* peerport) {
    sockaddr_storage sin{};
    int fd = peer::accepttcp(l.fd, timeout, &sin);
    if (fd >= 0) {
        if (peeraddr)
            *peeraddr = peer::addrtext(sin);
        if (peerport)
            *peerport = peer::portof(sin);
    }
    return fd;
}

int connect_tcp(std::uint16_t port, const std::string& addr, const std::string& from,
                std::uint16_t fromport) {
    return peer::connecttcp(addr, port, from, fromport);
}

int connect_within(std::uint16_t port, double timeout, const std::string& addr) {
    return peer::connectwithin(port, timeout, addr);
}

int refused_port(std::uint16_t* port, const std::string& addr) {
    sockaddr_storage sin;
    const socklen_t slen = peer::endpoint(addr, 0, &sin);
    int fd = ::socket(sin.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), slen);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    *port = peer::portof(sin);
    return fd;
}

int udp_socket(std::uint16_t* port, const std::string& addr) {
    sockaddr_storage sin;
    const socklen_t slen = peer::endpoint(addr, port != nullptr ? *port : 0, &sin);
    int fd = ::socket(sin.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), slen) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    if (port != nullptr)
        *port = peer::portof(sin);
    return fd;
}

int udp_sendto(int fd, const std::string& data, std::uint16_t port, const std::string& addr) {
    sockaddr_storage sin;
    const socklen_t slen = peer::endpoint(addr, port, &sin);
    return static_cast<int>(
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sin), slen));
}

std::string udp_recv(int fd, double timeout, std::uint16_t* fromport, std::string* fromaddr) {
    if (!peer::readable(fd, timeout))
        return {};
    char buf[65536];
    sockaddr_storage sin{};
    socklen_t len = sizeof sin;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sin), &len);
    if (n < 0)
        return {};
    if (fromport)
        *fromport = peer::portof(sin);
    if (fromaddr)
        *fromaddr = peer::addrtext(sin);
    return std::string(buf, static_cast<size_t>(n));
}

void send_all(int fd, const std::string& data) {
    peer::writeall(fd, data.data(), data.size());
}

void write_all(int fd, const std::string& data) {
    peer::writeall(fd, data.data(), data.size());
}

std::string mixed_bytes(std::size_t size) {
    std::string data(size, 0);
    for (std::size_t i = 0; i < size; ++i) {
        bool high = (i / 3000) % 3 == 0;
        data[i] = high ? static_cast<char>((i * 7 + i / 8191) & 0xff)
                       : static_cast<char>(32 + (i * 13 + i / 4093) % 95);
    }
    return data;
}

std::string as_shown(std::string data) {
    for (char& c : data)
        if (static_cast<unsigned char>(c) > 126)
            c = '.';
    return data;
}

std::uint64_t read_each(int fd, std::uint64_t want, double timeout,
                        const std::function<void(const char*, std::size_t)>& take) {
    std::uint64_t got = 0;
    double deadline = seconds() + timeout;
    char buf[65536];
    while (got < want && seconds() < deadline) {
        if (!peer::readable(fd, deadline - seconds()))
            break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        take(buf, static_cast<std::size_t>(n));
        got += static_cast<std::uint64_t>(n);
    }
    return got;
}

std::string read_n(int fd, std::size_t want, double timeout) {
    std::string out;
    read_each(fd, want, timeout, [&out](const char* p, std::size_t n) { out.append(p, n); });
    return out;
}

std::string read_all(int fd, double timeout) {
    return read_n(fd, std::string::npos, timeout);
}

void close_fd(int fd) {
    if (fd >= 0)
        ::close(fd);
}

bool raw_pty(int* master, int* slave) {
    *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || ::grantpt(*master) != 0 || ::unlockpt(*master) != 0)
        return false;
    *slave = ::open(::ptsname(*master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave < 0)
        return false;
    termios t{};
    ::tcgetattr(*slave, &t);
    ::cfmakeraw(&t);
    return ::tcsetattr(*slave, TCSANOW, &t) == 0;
}

void reset_fd(int fd) {
    if (fd < 0)
        return;
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd);
}

std::uint16_t free_port_block(int count, bool high) {
    // Below the system's range of ports for outgoing connections: a peer that
    // keeps trying to connect to a port nobody listens on yet would
    // otherwise, after some thousand tries, be handed that very port as its
    // own and connect to itself, taking the port from the program.
    int low = 32768, top = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &top) != 2)
            low = 32768;
        std::fclose(f);
    }
    int first = 10000;
    int span = low - count - first > 1000 ? low - count - first : 30000;
    if (high) {
        first = 32768;
        span = 65536 - count - first;
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::uint16_t base = static_cast<std::uint16_t>(first + (std::rand() % span));
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sin = peer::address("127.0.0.1", static_cast<std::uint16_t>(base + i));
            ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
            ::close(fd);
        }
        if (ok)
            return base;
    }
    return 0;
}

std::string mount_hosts(HostsFile* hosts, const std::string& text) {
    if (!private_net())
        return "needs a private network namespace";
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no mount namespace: ") + std::strerror(errno);
    hosts->path = tempfile("hosts");
    rewrite_hosts(*hosts, text);
    if (mount(hosts->path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot mount a hosts file: ") + std::strerror(errno);
    hosts->mounted = true;
    return {};
}

void rewrite_hosts(const HostsFile& hosts, const std::string& text) {
    std::ofstream f(hosts.path, std::ios::trunc);
    f << text;
}

void unmount_hosts(HostsFile* hosts) {
    if (hosts->mounted)
        umount("/etc/hosts");
    hosts->mounted = false;
    if (!hosts->path.empty())
        std::remove(hosts->path.c_str());
    hosts->path.clear();
}

} // namespace e2e

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    e2e::privatenet = e2e::ownnetwork();
    std::srand(static_cast<unsigned>(getpid()));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
