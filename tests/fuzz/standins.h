// Stand-ins for the calls that reading a command line makes but a fuzz run
// must not, linked in their place with the linker's --wrap (see
// CMakeLists.txt): exit, so that a fatal message or the usage text returns
// to the run (through a long jump) instead of ending the fuzzer; the one-
// second pause of a fatal message; the name service, which would send
// arbitrary names to the network (its address lookups too, but for
// numeric texts); the service database, which the system
// reads whole from its file at every lookup (most of the time of a run); the
// dump file, which would create files of arbitrary names; and leaving the
// console.
//
// A stand-in that no longer matches what it stands in for would stop
// applying without a word, and the fuzzer would make real lookups and real
// files. So each is checked twice: at compile time its type against the
// function's own, and at link time its name, through a reference to the
// __real_ symbol that the linker's --wrap defines: a wrapped name that no
// longer exists, or a missing --wrap option, leaves that symbol undefined.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sanitizer/lsan_interface.h>
#include <type_traits>
#include <unistd.h>

#include "platform/console.h"
#include "platform/socket.h"

namespace standin {

inline std::jmp_buf escape;
inline bool armed = false; // an exit now jumps back to escape
inline int exitstatus = -1;

// The one host entry handed out, as the library keeps one.
inline char hostname[1100];
inline char hostaddrs[10][4];
inline char* hostlist[11];
inline char* noaliases[1];
inline plat::HostEnt hostentry;

/// An entry for name: the name itself and 1 to 10 addresses made from its
/// bytes, or none (not found) for a name that holds "nx".
inline plat::HostEnt* fakehost(const char* name, const unsigned char* seed, std::size_t seedlen) {
    if (std::strstr(name, "nx") != nullptr) {
        plat::WSASetLastError(plat::wsahostnotfound);
        return nullptr;
    }
    std::snprintf(hostname, sizeof hostname, "%s", name);
    unsigned sum = 0;
    for (std::size_t i = 0; i < seedlen; ++i)
        sum = sum * 31 + seed[i];
    const int count = 1 + static_cast<int>(sum % 10);
    for (int i = 0; i < count; ++i) {
        const std::uint32_t addr = 0x7f000001u + sum + static_cast<std::uint32_t>(i);
        std::memcpy(hostaddrs[i], &addr, 4);
        hostlist[i] = hostaddrs[i];
    }
    hostlist[count] = nullptr;
    noaliases[0] = nullptr;
    hostentry =
        plat::HostEnt{hostname, noaliases, static_cast<std::int16_t>(plat::afinet), 4, hostlist};
    return &hostentry;
}

// The services the stand-in database knows, a few of each protocol, one of
// them under a second name.
struct Service {
    const char* name;
    const char* alias;
    int port;
    const char* proto;
};
inline constexpr Service services[] = {
    {"echo", nullptr, 7, "tcp"},    {"discard", nullptr, 9, "tcp"}, {"ssh", nullptr, 22, "tcp"},
    {"telnet", nullptr, 23, "tcp"}, {"smtp", nullptr, 25, "tcp"},   {"domain", nullptr, 53, "tcp"},
    {"http", "www", 80, "tcp"},     {"https", nullptr, 443, "tcp"}, {"echo", nullptr, 7, "udp"},
    {"domain", nullptr, 53, "udp"}, {"ntp", nullptr, 123, "udp"},   {"snmp", nullptr, 161, "udp"},
};
inline char servname[16];
inline char servproto[4];
inline char* noservaliases[1];
inline plat::ServEnt serventry;

/// The entry of a known service, or none (with the library's NO_DATA).
inline plat::ServEnt* fakeserv(const Service* found) {
    if (found == nullptr) {
        plat::WSASetLastError(plat::wsanodata);
        return nullptr;
    }
    std::snprintf(servname, sizeof servname, "%s", found->name);
    std::snprintf(servproto, sizeof servproto, "%s", found->proto);
    noservaliases[0] = nullptr;
    serventry = plat::ServEnt{
        servname, noservaliases,
        static_cast<std::int16_t>(plat::htons(static_cast<std::uint16_t>(found->port))), servproto};
    return &serventry;
}

} // namespace standin

extern "C" {

// The attribute as the C library declares exit: for clang it is part of the
// function's type.
__attribute__((noreturn)) void __real_exit(int status) noexcept;

__attribute__((noreturn)) void __wrap_exit(int status) noexcept {
    if (standin::armed) {
        standin::armed = false;
        standin::exitstatus = status;
        std::longjmp(standin::escape, 1);
    }
    __real_exit(status);
}

// plat::Sleep
void __real__ZN4plat5SleepEj(std::uint32_t);
void __wrap__ZN4plat5SleepEj(std::uint32_t) {}

// plat::FreeConsole
int __real__ZN4plat11FreeConsoleEv();
int __wrap__ZN4plat11FreeConsoleEv() {
    return 1;
}

// plat::CreateFileA: the null device for any name but the empty one.
plat::Handle __real__ZN4plat11CreateFileAEPKcjjPvjjl(const char*, std::uint32_t, std::uint32_t,
                                                     void*, std::uint32_t, std::uint32_t,
                                                     plat::Handle);
plat::Handle __wrap__ZN4plat11CreateFileAEPKcjjPvjjl(const char* name, std::uint32_t, std::uint32_t,
                                                     void*, std::uint32_t, std::uint32_t,
                                                     plat::Handle) {
    if (name == nullptr || name[0] == '\0')
        return plat::invalidhandle;
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd < 0 ? plat::invalidhandle : fd;
}

// plat::gethostbyname
plat::HostEnt* __real__ZN4plat13gethostbynameEPKc(const char*);
plat::HostEnt* __wrap__ZN4plat13gethostbynameEPKc(const char* name) {
    if (name == nullptr)
        return nullptr;
    return standin::fakehost(name, reinterpret_cast<const unsigned char*>(name), std::strlen(name));
}

// plat::gethostbyaddr: a name for every address whose bytes add up to an even
// number, none for the others.
plat::HostEnt* __real__ZN4plat13gethostbyaddrEPKcii(const char*, int, int);
plat::HostEnt* __wrap__ZN4plat13gethostbyaddrEPKcii(const char* addr, int len, int) {
    if (addr == nullptr || len != 4)
        return nullptr;
    const auto* b = reinterpret_cast<const unsigned char*>(addr);
    if ((b[0] + b[1] + b[2] + b[3]) % 2 != 0) {
        plat::WSASetLastError(plat::wsanodata);
        return nullptr;
    }
    char name[32];
    std::snprintf(name, sizeof name, "Host-%u-%u", b[2], b[3]);
    return standin::fakehost(name, b, 4);
}

// plat::getservbyname
plat::ServEnt* __real__ZN4plat13getservbynameEPKcS1_(const char*, const char*);
plat::ServEnt* __wrap__ZN4plat13getservbynameEPKcS1_(const char* name, const char* proto) {
    if (name == nullptr || proto == nullptr)
        return standin::fakeserv(nullptr);
    for (const standin::Service& s : standin::services)
        if (std::strcmp(s.proto, proto) == 0 &&
            (std::strcmp(s.name, name) == 0 ||
             (s.alias != nullptr && std::strcmp(s.alias, name) == 0)))
            return standin::fakeserv(&s);
    return standin::fakeserv(nullptr);
}

// plat::getservbyport: the port in network byte order.
plat::ServEnt* __real__ZN4plat13getservbyportEiPKc(int, const char*);
plat::ServEnt* __wrap__ZN4plat13getservbyportEiPKc(int port, const char* proto) {
    if (proto == nullptr)
        return standin::fakeserv(nullptr);
    for (const standin::Service& s : standin::services)
        if (std::strcmp(s.proto, proto) == 0 &&
            plat::htons(static_cast<std::uint16_t>(s.port)) == static_cast<std::uint16_t>(port))
            return standin::fakeserv(&s);
    return standin::fakeserv(nullptr);
}

// plat::getaddrinfo: numeric texts as the system reads them; a name holding
// "nx" is not found, any other has the one address 2001:db8::1.
int __real__ZN4plat11getaddrinfoEPKcS1_PKNS_8AddrInfoEPPS2_(const char*, const char*,
                                                            const plat::AddrInfo*,
                                                            plat::AddrInfo**);
int __wrap__ZN4plat11getaddrinfoEPKcS1_PKNS_8AddrInfoEPPS2_(const char* node, const char* service,
                                                            const plat::AddrInfo* hints,
                                                            plat::AddrInfo** res) {
    if (hints != nullptr && (hints->ai_flags & plat::ainumerichost) != 0)
        return __real__ZN4plat11getaddrinfoEPKcS1_PKNS_8AddrInfoEPPS2_(node, service, hints, res);
    *res = nullptr;
    if (node == nullptr || std::strstr(node, "nx") != nullptr) {
        plat::WSASetLastError(plat::wsahostnotfound);
        return plat::wsahostnotfound;
    }
    static plat::AddrInfo entry;
    static plat::SockAddr addr;
    std::snprintf(standin::hostname, sizeof standin::hostname, "%s", node);
    addr = plat::SockAddr{};
    addr.in6.sin6_family = plat::afinet6;
    const std::uint8_t doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(addr.in6.sin6_addr, doc, sizeof doc);
    entry = plat::AddrInfo{0,         plat::afinet6,   plat::sockstream,
                           0,         sizeof addr.in6, standin::hostname,
                           &addr.in4, nullptr};
    *res = &entry;
    return 0;
}

// plat::freeaddrinfo of what the stand-in handed out is nothing to free.
void __real__ZN4plat12freeaddrinfoEPNS_8AddrInfoE(plat::AddrInfo*);
void __wrap__ZN4plat12freeaddrinfoEPNS_8AddrInfoE(plat::AddrInfo* list) {
    if (list != nullptr && list->ai_canonname != standin::hostname)
        __real__ZN4plat12freeaddrinfoEPNS_8AddrInfoE(list);
}

// plat::getnameinfo: numeric texts as the system writes them; a name for
// every address whose last byte is even, none for the others.
int __real__ZN4plat11getnameinfoEPKNS_13SocketAddressEiPcjS3_ji(const plat::SocketAddress*, int,
                                                                char*, std::uint32_t, char*,
                                                                std::uint32_t, int);
int __wrap__ZN4plat11getnameinfoEPKNS_13SocketAddressEiPcjS3_ji(const plat::SocketAddress* sa,
                                                                int salen, char* host,
                                                                std::uint32_t hostlen, char* serv,
                                                                std::uint32_t servlen, int flags) {
    if ((flags & plat::ninumerichost) != 0 || sa == nullptr || salen < 28)
        return __real__ZN4plat11getnameinfoEPKNS_13SocketAddressEiPcjS3_ji(sa, salen, host, hostlen,
                                                                           serv, servlen, flags);
    const auto* b = reinterpret_cast<const unsigned char*>(sa);
    if (b[8 + 15] % 2 != 0) {
        plat::WSASetLastError(plat::wsahostnotfound);
        return plat::wsahostnotfound;
    }
    std::snprintf(host, hostlen, "Host6-%u", b[8 + 15]);
    return 0;
}

} // extern "C"

namespace standin {

/// True when the stand-in wrap and the name real that --wrap gives the
/// original both have the type of fn, the function they stand for.
template <typename Fn, typename Wrap, typename Real> constexpr bool sametype(Fn, Wrap, Real) {
    return std::is_same_v<Fn, Wrap> && std::is_same_v<Fn, Real>;
}

static_assert(sametype(&std::exit, &__wrap_exit, &__real_exit), "stand-in for exit");
static_assert(sametype(&plat::Sleep, &__wrap__ZN4plat5SleepEj, &__real__ZN4plat5SleepEj),
              "stand-in for plat::Sleep");
static_assert(sametype(&plat::FreeConsole, &__wrap__ZN4plat11FreeConsoleEv,
                       &__real__ZN4plat11FreeConsoleEv),
              "stand-in for plat::FreeConsole");
static_assert(sametype(&plat::CreateFileA, &__wrap__ZN4plat11CreateFileAEPKcjjPvjjl,
                       &__real__ZN4plat11CreateFileAEPKcjjPvjjl),
              "stand-in for plat::CreateFileA");
static_assert(sametype(&plat::gethostbyname, &__wrap__ZN4plat13gethostbynameEPKc,
                       &__real__ZN4plat13gethostbynameEPKc),
              "stand-in for plat::gethostbyname");
static_assert(sametype(&plat::gethostbyaddr, &__wrap__ZN4plat13gethostbyaddrEPKcii,
                       &__real__ZN4plat13gethostbyaddrEPKcii),
              "stand-in for plat::gethostbyaddr");
static_assert(sametype(&plat::getservbyname, &__wrap__ZN4plat13getservbynameEPKcS1_,
                       &__real__ZN4plat13getservbynameEPKcS1_),
              "stand-in for plat::getservbyname");
static_assert(sametype(&plat::getservbyport, &__wrap__ZN4plat13getservbyportEiPKc,
                       &__real__ZN4plat13getservbyportEiPKc),
              "stand-in for plat::getservbyport");
static_assert(sametype(&plat::getaddrinfo, &__wrap__ZN4plat11getaddrinfoEPKcS1_PKNS_8AddrInfoEPPS2_,
                       &__real__ZN4plat11getaddrinfoEPKcS1_PKNS_8AddrInfoEPPS2_),
              "stand-in for plat::getaddrinfo");
static_assert(sametype(&plat::freeaddrinfo, &__wrap__ZN4plat12freeaddrinfoEPNS_8AddrInfoE,
                       &__real__ZN4plat12freeaddrinfoEPNS_8AddrInfoE),
              "stand-in for plat::freeaddrinfo");
static_assert(sametype(&plat::getnameinfo,
                       &__wrap__ZN4plat11getnameinfoEPKNS_13SocketAddressEiPcjS3_ji,
                       &__real__ZN4plat11getnameinfoEPKNS_13SocketAddressEiPcjS3_ji),
              "stand-in for plat::getnameinfo");

/// The originals under the names --wrap gives them: kept in the program, so
/// that linking fails when one of the names is not wrapped.
[[gnu::used]] inline void* const originals[] = {
    reinterpret_cast<void*>(&__real_exit),
    reinterpret_cast<void*>(&__real__ZN4plat5SleepEj),
    reinterpret_cast<void*>(&__real__ZN4plat11FreeConsoleEv),
    reinterpret_cast<void*>(&__real__ZN4plat11CreateFileAEPKcjjPvjjl),
    reinterpret_cast<void*>(&__real__ZN4plat13gethostbynameEPKc),
    reinterpret_cast<void*>(&__real__ZN4plat13gethostbyaddrEPKcii),
    reinterpret_cast<void*>(&__real__ZN4plat13getservbynameEPKcS1_),
    reinterpret_cast<void*>(&__real__ZN4plat13getservbyportEiPKc),
    reinterpret_cast<void*>(&__real__ZN4plat11getaddrinfoEPKcS1_PKNS_8AddrInfoEPPS2_),
    reinterpret_cast<void*>(&__real__ZN4plat12freeaddrinfoEPNS_8AddrInfoE),
    reinterpret_cast<void*>(&__real__ZN4plat11getnameinfoEPKNS_13SocketAddressEiPcjS3_ji),
};

} // namespace standin
