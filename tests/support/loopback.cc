#include "loopback.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace peer {

double seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in address(const std::string& addr, std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
    return sin;
}

socklen_t endpoint(const std::string& addr, std::uint16_t port, sockaddr_storage* out) {
    *out = sockaddr_storage{};
    if (addr.find(':') == std::string::npos) {
        sockaddr_in sin = address(addr, port);
        std::memcpy(out, &sin, sizeof sin);
        return sizeof sin;
    }
    sockaddr_in6* six = reinterpret_cast<sockaddr_in6*>(out);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &six->sin6_addr);
    return sizeof *six;
}

std::string addrtext(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    return text;
}

std::uint16_t portof(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

bool readable(int fd, double timeout) {
    pollfd p{fd, POLLIN, 0};
    int ms = timeout <= 0 ? 0 : static_cast<int>(timeout * 1000);
    int rc;
    do
        rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool loopbackup() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = false;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        up = (ifr.ifr_flags & IFF_UP) != 0;
        if (!up) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
            up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        }
    }
    ::close(s);
    return up;
}

bool onlyloopback() {
    std::FILE* f = std::fopen("/proc/self/net/dev", "r");
    if (f == nullptr)
        return false;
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
    return onlylo;
}

int listentcp(const std::string& addr, std::uint16_t port, std::uint16_t* bound, int backlog) {
    sockaddr_storage sin;
    socklen_t slen = endpoint(addr, port, &sin);
    int fd = ::socket(sin.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sin.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), slen) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    *bound = portof(sin);
    return fd;
}

int accepttcp(int l, double timeout, sockaddr_storage* from) {
    if (!readable(l, timeout))
        return -1;
    sockaddr_storage sin{};
    socklen_t len = sizeof sin;
    int fd = ::accept4(l, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_CLOEXEC);
    if (fd >= 0 && from != nullptr)
        *from = sin;
    return fd;
}

int connecttcp(const std::string& addr, std::uint16_t port, const std::string& from,
               std::uint16_t fromport) {
    sockaddr_storage sin;
    const socklen_t slen = endpoint(addr, port, &sin);
    const bool six = sin.ss_family == AF_INET6;
    int fd = ::socket(sin.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty() || fromport != 0) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage local;
        socklen_t llen = endpoint(from.empty() ? (six ? "::" : "0.0.0.0") : from, fromport, &local);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), slen) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
        portof(self) == portof(sin) && addrtext(self) == addrtext(sin)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectwithin(std::uint16_t port, double timeout, const std::string& addr) {
    double until = seconds() + timeout;
    for (;;) {
        int s = connecttcp(addr, port);
        if (s >= 0 || seconds() > until)
            return s;
        usleep(1000);
    }
}

std::size_t writeall(int fd, const char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK)
            w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<std::size_t>(w);
    }
    return done;
}

} // namespace peer
