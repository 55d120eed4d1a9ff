// Throughput, scan speed and peak memory of the program on loopback, each
// against a plain loop that this benchmark runs itself.
//
//   bench_pump PROGRAM [MiB] [receive|send|scan]
//
// Run it in a private network namespace (bench/run.sh does), so that the
// scan of every port meets nothing else.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t block = 8192;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

int listener(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    listen(fd, 4);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

/// Sends total bytes to fd in 8 KiB blocks.
void sendbytes(int fd, size_t total) {
    std::vector<char> buf(block, 'x');
    size_t done = 0;
    while (done < total) {
        size_t want = std::min(block, total - done);
        ssize_t n = send(fd, buf.data(), want, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

/// Reads fd to its end; returns the count.
size_t drain(int fd) {
    std::vector<char> buf(65536);
    size_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0)
            return total;
        total += static_cast<size_t>(n);
    }
}

struct Child {
    pid_t pid;
    double seconds;
    long maxrsskib;
    int status;
    std::string rsspath;
};

// GNU time reports the program's own peak: a child forked straight from
// this process would carry this process's pages until it execs.
const char* const timeprogram = "/usr/bin/time";

/// Runs argv with the given standard input and output; waits for it.
Child runchild(std::vector<std::string> args, int in, int out) {
    double t0 = now();
    std::string rsspath;
    if (access(timeprogram, X_OK) == 0) {
        rsspath = "/tmp/sockmere-bench-rss-" + std::to_string(getpid());
        args.insert(args.begin(), {timeprogram, "-f", "%M", "-o", rsspath});
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return Child{pid, t0, 0, 0, rsspath};
}

void reap(Child& c) {
    int status = 0;
    rusage ru{};
    wait4(c.pid, &status, 0, &ru);
    c.seconds = now() - c.seconds;
    c.maxrsskib = ru.ru_maxrss;
    c.status = status;
    if (!c.rsspath.empty()) {
        if (FILE* f = std::fopen(c.rsspath.c_str(), "r")) {
            if (std::fscanf(f, "%ld", &c.maxrsskib) != 1)
                c.maxrsskib = ru.ru_maxrss;
            std::fclose(f);
        }
        unlink(c.rsspath.c_str());
    }
}

/// The program receives total bytes from a peer and writes them into a pipe.
Child receiving(const std::string& program, size_t total, size_t* got) {
    uint16_t port;
    int l = listener(&port);
    int pipefd[2];
    pipe(pipefd);
    int null = open("/dev/null", O_RDONLY);
    Child c = runchild({program, "-n", "127.0.0.1", std::to_string(port)}, null, pipefd[1]);
    close(pipefd[1]);
    close(null);
    std::thread reader([&] { *got = drain(pipefd[0]); });
    int s = accept(l, nullptr, nullptr);
    sendbytes(s, total);
    close(s);
    reap(c);
    reader.join();
    close(pipefd[0]);
    close(l);
    return c;
}

/// The plain loop: receive 8 KiB blocks and write them into a pipe.
double plainreceiving(size_t total) {
    uint16_t port;
    int l = listener(&port);
    int pipefd[2];
    pipe(pipefd);
    size_t got = 0;
    std::thread reader([&] { got = drain(pipefd[0]); });
    double t0 = now();
    std::thread sender([&] {
        int s = accept(l, nullptr, nullptr);
        sendbytes(s, total);
        close(s);
    });
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = loopback(port);
    connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    std::vector<char> buf(block);
    for (;;) {
        ssize_t n = recv(c, buf.data(), block, 0);
        if (n <= 0)
            break;
        write(pipefd[1], buf.data(), static_cast<size_t>(n));
    }
    double t = now() - t0;
    close(pipefd[1]);
    sender.join();
    reader.join();
    close(pipefd[0]);
    close(c);
    close(l);
    return t;
}

std::string makefile(size_t total) {
    std::string path = "/tmp/sockmere-bench-" + std::to_string(total);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(1 << 20, 'y');
    for (size_t done = 0; done < total; done += buf.size())
        write(fd, buf.data(), std::min(buf.size(), total - done));
    close(fd);
    return path;
}

/// The program sends a file from standard input to a peer that drains it.
Child sending(const std::string& program, const std::string& file, size_t* got) {
    uint16_t port;
    int l = listener(&port);
    int in = open(file.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    std::thread peer([&] {
        int s = accept(l, nullptr, nullptr);
        // Close once the whole file has arrived: end of input alone does not
        // end the program's connection.
        struct stat st;
        fstat(in, &st);
        size_t want = static_cast<size_t>(st.st_size), total = 0;
        std::vector<char> buf(65536);
        while (total < want) {
            ssize_t n = recv(s, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
        *got = total;
        close(s);
    });
    Child c = runchild({program, "-n", "127.0.0.1", std::to_string(port)}, in, null);
    reap(c);
    peer.join();
    close(in);
    close(null);
    close(l);
    return c;
}

double plainsending(const std::string& file) {
    uint16_t port;
    int l = listener(&port);
    std::thread peer([&] {
        int s = accept(l, nullptr, nullptr);
        drain(s);
        close(s);
    });
    double t0 = now();
    int in = open(file.c_str(), O_RDONLY);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = loopback(port);
    connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    std::vector<char> buf(block);
    for (;;) {
        ssize_t n = read(in, buf.data(), block);
        if (n <= 0)
            break;
        send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    close(c);
    double t = now() - t0;
    peer.join();
    close(in);
    close(l);
    return t;
}

double plainscan() {
    double t0 = now();
    for (int port = 65535; port >= 1; --port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = loopback(static_cast<uint16_t>(port));
        connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        close(s);
    }
    return now() - t0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [MiB]\n", argv[0]);
        return 2;
    }
    std::string program = argv[1];
    size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    size_t total = mib << 20;
    size_t small = 1 << 20;
    std::string only = argc > 3 ? argv[3] : "";
    bool ok = true;

    size_t got = 0;
    if (only.empty() || only == "receive") {
        Child rsmall = receiving(program, small, &got);
        Child r = receiving(program, total, &got);
        double rplain = plainreceiving(total);
        double rratio = rplain / r.seconds;
        ok &= got == total;
        std::printf(
            "receive %zu MiB: program %.2f s, plain loop %.2f s, ratio %.2f (target >= 0.90)%s\n",
            mib, r.seconds, rplain, rratio, got == total ? "" : " BYTES LOST");
        std::printf("  peak memory: %ld KiB for %zu MiB, %ld KiB for 1 MiB\n", r.maxrsskib, mib,
                    rsmall.maxrsskib);
    }

    if (only.empty() || only == "send") {
        std::string bigfile = makefile(total), smallfile = makefile(small);
        Child ssmall = sending(program, smallfile, &got);
        Child s = sending(program, bigfile, &got);
        double splain = plainsending(bigfile);
        double sratio = splain / s.seconds;
        ok &= got == total;
        std::printf(
            "send %zu MiB: program %.2f s, plain loop %.2f s, ratio %.2f (target >= 0.90)%s\n", mib,
            s.seconds, splain, sratio, got == total ? "" : " BYTES LOST");
        std::printf("  peak memory: %ld KiB for %zu MiB, %ld KiB for 1 MiB\n", s.maxrsskib, mib,
                    ssmall.maxrsskib);
        unlink(bigfile.c_str());
        unlink(smallfile.c_str());
    }

    if (only.empty() || only == "scan") {
        int null = open("/dev/null", O_RDWR);
        Child z = runchild({program, "-n", "-z", "127.0.0.1", "1-65535"}, null, null);
        reap(z);
        double zplain = plainscan();
        std::printf(
            "scan 1-65535: program %.2f s, plain loop %.2f s, ratio %.2f (target <= 1.20)\n",
            z.seconds, zplain, z.seconds / zplain);
        std::printf("  peak memory: %ld KiB\n", z.maxrsskib);
        close(null);
    }
    return ok ? 0 : 1;
}
