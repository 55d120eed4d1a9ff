// Typing: a one-byte line typed on a pseudo-terminal goes to an echoing peer
// and back to the terminal; the mean round trip against a plain poll loop
// between the terminal and the socket.
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace bench {

namespace {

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
    std::uint16_t port = 0;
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
            if (n <= 0 || ::send(s, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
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
double typekeys(int master, std::size_t count) {
    const std::size_t warmup = 20;
    unsigned long seed = 12345;
    double spent = 0;
    for (std::size_t i = 0; i < warmup + count; ++i) {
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
            back = std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr;
        }
        if (i >= warmup)
            spent += now() - t0;
    }
    return spent / static_cast<double>(count) * 1e6;
}

Sample programecho(const std::string& program, std::size_t count) {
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
Sample plainecho(std::size_t count) {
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
                if (n <= 0 || ::send(s, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    break;
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = recv(s, buf.data(), block, 0);
                if (n <= 0 || write(tty, buf.data(), static_cast<std::size_t>(n)) != n)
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

} // namespace

void echo(const Config& c) {
    measure(
        "echo round trip, terminal", std::to_string(c.echoes) + " trips", c.rounds,
        [&] { return programecho(c.program, c.echoes); }, [&] { return plainecho(c.echoes); },
        false, 1.00, "us", "%.1f");
}

} // namespace bench
