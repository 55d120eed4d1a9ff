// Host and service lookups over the system's name service, as the library
// makes them: one host entry and one service entry handed out, valid until
// the next lookup. The services database answers the lookups of the first
// two ports of a run through the system's own lookup, and is read whole into
// one table once a run asks for more (a scan). The address lookups
// (getaddrinfo, getnameinfo) take and give the library's layouts, numbers
// and codes.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>

#include "platform/posix/internal.h"
#include "platform/services.h"

namespace plat {

namespace {

// Storage for the one host entry and the one service entry handed out.
constexpr int maxaddrs = 35;
HostEnt hostentry;
char hostname[1025];
char* hostaliases[1];
char hostaddrs[maxaddrs][4];
char* hostaddrlist[maxaddrs + 1];
char hostwork[16384];
// The work room of the host lookups: hostwork, or a larger block once an
// entry did not fit in it (kept for the lookups after).
char* hostroom = hostwork;
std::size_t hostroomsize = sizeof hostwork;
// No hosts file holds an entry anywhere near this long.
constexpr std::size_t hostroommost = std::size_t{16} << 20;

ServEnt serventry;
char servwork[4096]; // the texts and alias list of the entry handed out

HostEnt* fillhost(const ::hostent* h) {
    std::snprintf(hostname, sizeof hostname, "%s", h->h_name ? h->h_name : "");
    hostaliases[0] = nullptr;
    int n = 0;
    if (h->h_length == 4)
        for (; n < maxaddrs && h->h_addr_list[n] != nullptr; ++n) {
            std::memcpy(hostaddrs[n], h->h_addr_list[n], 4);
            hostaddrlist[n] = hostaddrs[n];
        }
    hostaddrlist[n] = nullptr;
    hostentry.h_name = hostname;
    hostentry.h_aliases = hostaliases;
    hostentry.h_addrtype = afinet;
    hostentry.h_length = 4;
    hostentry.h_addr_list = hostaddrlist;
    return &hostentry;
}

/// Hands back to the system the memory that a lookup of the name service
/// freed: it reads its settings and files through buffers that it frees
/// again, and a run that makes a few lookups would otherwise hold those
/// pages to its end.
void giveback() {
    malloc_trim(0);
}

/// Runs a host lookup, call(room, size), in the work room; while the entry
/// does not fit (ERANGE), the room is doubled, up to hostroommost, and the
/// lookup made again. The lookup's result.
template <typename Lookup> int lookuphost(Lookup call) {
    for (;;) {
        const int rc = call(hostroom, hostroomsize);
        if (rc != ERANGE || hostroomsize >= hostroommost) {
            giveback();
            return rc;
        }
        char* larger = static_cast<char*>(std::malloc(hostroomsize * 2));
        if (larger == nullptr)
            return rc;
        if (hostroom != hostwork)
            std::free(hostroom);
        hostroom = larger;
        hostroomsize *= 2;
    }
}

/// The entry handed out for one the system filled into servwork.
ServEnt* fillserv(const ::servent* s) {
    serventry.s_name = s->s_name;
    serventry.s_aliases = s->s_aliases;
    serventry.s_port = static_cast<std::int16_t>(s->s_port);
    serventry.s_proto = s->s_proto;
    return &serventry;
}

/// Records a failed name-service lookup, h_errno value herr; returns
/// socketerror. The system's number beside the code is herr when it is the
/// name service's own number for that code; any other (the internal failure
/// -1 among them, which says only that errno holds more) shows the code
/// itself, as the library's own system number does.
int failherr(int herr) {
    const int code = wsacodeforherrno(herr);
    return failcode(code, errnoforwsacode(code) == herr ? herr : code);
}

} // namespace

HostEnt* gethostbyname(const char* name) {
    if (!started())
        return nullptr;
    if (name == nullptr) {
        failcode(wsaefault, EFAULT);
        return nullptr;
    }
    ::hostent h;
    ::hostent* result = nullptr;
    int herr = 0;
    int rc = lookuphost([&](char* room, std::size_t size) {
        return gethostbyname2_r(name, AF_INET, &h, room, size, &result, &herr);
    });
    if (rc != 0 || result == nullptr) {
        failherr(herr);
        return nullptr;
    }
    return fillhost(result);
}

HostEnt* gethostbyaddr(const char* addr, int len, int type) {
    if (!started())
        return nullptr;
    if (addr == nullptr || len != 4) {
        failcode(wsaefault, EFAULT);
        return nullptr;
    }
    if (type != afinet) {
        failcode(wsaeafnosupport, EAFNOSUPPORT);
        return nullptr;
    }
    ::hostent h;
    ::hostent* result = nullptr;
    int herr = 0;
    int rc = lookuphost([&](char* room, std::size_t size) {
        return gethostbyaddr_r(addr, 4, AF_INET, &h, room, size, &result, &herr);
    });
    if (rc != 0 || result == nullptr) {
        failherr(herr);
        return nullptr;
    }
    return fillhost(result);
}

namespace {

// The services database, read whole once a run has looked up more than two
// ports and kept for the run (a run under -n looks nothing up and never
// reads it).
ServTable servtable;
bool servread = false;
ServAsked servasked;

/// True when the table of the system's services database holds entries:
/// read through the database's own enumeration (setservent, getservent) at
/// the first call. A database that lists nothing (or a source of it that
/// cannot list its entries) is asked entry by entry instead.
bool servicetable() {
    if (!servread) {
        servread = true;
        ::setservent(0);
        while (const ::servent* s = ::getservent()) {
            if (s->s_name == nullptr || s->s_proto == nullptr)
                continue;
            addservice(servtable, s->s_name, ntohs(static_cast<std::uint16_t>(s->s_port)),
                       s->s_proto);
            for (char** a = s->s_aliases; a != nullptr && *a != nullptr; ++a)
                addalias(servtable, *a);
        }
        ::endservent();
        finishservices(servtable);
    }
    return !servtable.entries.empty();
}

/// The table's answer; none fails as the system's lookup does.
ServEnt* tableanswer(ServEnt* e) {
    if (e == nullptr)
        failcode(wsanodata, 0);
    return e;
}

/// The system's own answer, filled in servwork (rc and result as the
/// lookup gave them).
ServEnt* systemanswer(int rc, const ::servent* result) {
    giveback();
    if (rc != 0 || result == nullptr) {
        failcode(wsanodata, 0);
        return nullptr;
    }
    return fillserv(result);
}

} // namespace

ServEnt* getservbyname(const char* name, const char* proto) {
    if (!started())
        return nullptr;
    if (name == nullptr) {
        failcode(wsaefault, EFAULT);
        return nullptr;
    }
    if (servasked.many && servicetable())
        return tableanswer(findservbyname(servtable, name, proto));
    ::servent s;
    ::servent* result = nullptr;
    const int rc = getservbyname_r(name, proto, &s, servwork, sizeof servwork, &result);
    ServEnt* e = systemanswer(rc, result);
    if (e != nullptr)
        askedmany(servasked, ntohs(static_cast<std::uint16_t>(e->s_port)));
    return e;
}

ServEnt* getservbyport(int port, const char* proto) {
    if (!started())
        return nullptr;
    if (askedmany(servasked, ntohs(static_cast<std::uint16_t>(port))) && servicetable())
        return tableanswer(findservbyport(servtable, port, proto));
    ::servent s;
    ::servent* result = nullptr;
    const int rc = getservbyport_r(port, proto, &s, servwork, sizeof servwork, &result);
    return systemanswer(rc, result);
}

namespace {

/// The library's code for a getaddrinfo or getnameinfo failure (EAI_*).
int wsacodeforeai(int eai) {
    switch (eai) {
    case EAI_NONAME:
        return wsahostnotfound;
    case EAI_AGAIN:
        return wsatryagain;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return wsanodata;
    case EAI_FAMILY:
        return wsaeafnosupport;
    case EAI_SOCKTYPE:
        return wsaesocktnosupport;
    case EAI_BADFLAGS:
        return wsaeinval;
    case EAI_MEMORY:
        return wsaenobufs;
    case EAI_OVERFLOW:
        return wsaefault;
    case EAI_SYSTEM:
        return wsacodeforerrno(errno);
    default:
        return wsanorecovery;
    }
}

/// Records a failed address lookup, EAI_* value eai; returns its code.
int failaddr(int eai) {
    const int code = wsacodeforeai(eai);
    failcode(code, errnoforwsacode(code));
    return code;
}

/// The system's family for the library's (0 stays any); -1 for none.
int posixfamily(int af) {
    return af == afinet ? AF_INET : af == afinet6 ? AF_INET6 : af == 0 ? AF_UNSPEC : -1;
}

/// One entry of a result in one block: the entry, its address and its
/// canonical name after it.
AddrInfo* newentry(const ::addrinfo* a) {
    const std::size_t namelen = a->ai_canonname != nullptr ? std::strlen(a->ai_canonname) + 1 : 0;
    char* block = static_cast<char*>(std::calloc(1, sizeof(AddrInfo) + sizeof(SockAddr) + namelen));
    if (block == nullptr)
        return nullptr;
    AddrInfo* e = reinterpret_cast<AddrInfo*>(block);
    SockAddr* sa = reinterpret_cast<SockAddr*>(block + sizeof(AddrInfo));
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen < sizeof ss ? a->ai_addrlen : sizeof ss);
    int len = 0;
    fromposix(ss, &sa->in4, &len);
    e->ai_flags = a->ai_flags;
    e->ai_family = a->ai_family == AF_INET6 ? afinet6 : afinet;
    e->ai_socktype = a->ai_socktype;
    e->ai_protocol = a->ai_protocol;
    e->ai_addrlen = static_cast<std::size_t>(len);
    e->ai_addr = &sa->in4;
    if (namelen != 0) {
        e->ai_canonname = block + sizeof(AddrInfo) + sizeof(SockAddr);
        std::memcpy(e->ai_canonname, a->ai_canonname, namelen);
    }
    return e;
}

} // namespace

bool addrlookups() {
    return true;
}

int getaddrinfo(const char* node, const char* service, const AddrInfo* hints, AddrInfo** res) {
    if (res != nullptr)
        *res = nullptr;
    if (!started())
        return wsanotinitialised;
    if (res == nullptr || (node == nullptr && service == nullptr)) {
        failcode(wsaefault, EFAULT);
        return wsaefault;
    }
    ::addrinfo want{};
    if (hints != nullptr) {
        want.ai_family = posixfamily(hints->ai_family);
        if (want.ai_family < 0)
            return failaddr(EAI_FAMILY);
        want.ai_flags = hints->ai_flags & (aipassive | aicanonname | ainumerichost);
        want.ai_socktype = hints->ai_socktype;
        want.ai_protocol = hints->ai_protocol;
    }
    ::addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(node, service, &want, &found);
    if (rc != 0)
        return failaddr(rc);
    AddrInfo** tail = res;
    for (const ::addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        *tail = newentry(a);
        if (*tail == nullptr) {
            ::freeaddrinfo(found);
            freeaddrinfo(*res);
            *res = nullptr;
            return failaddr(EAI_MEMORY);
        }
        tail = &(*tail)->ai_next;
    }
    ::freeaddrinfo(found);
    return 0;
}

void freeaddrinfo(AddrInfo* list) {
    while (list != nullptr) {
        AddrInfo* next = list->ai_next;
        std::free(list);
        list = next;
    }
}

int getnameinfo(const SocketAddress* sa, int salen, char* host, std::uint32_t hostlen, char* serv,
                std::uint32_t servlen, int flags) {
    if (!started())
        return wsanotinitialised;
    const int want = sa == nullptr               ? 0
                     : sa->sin_family == afinet6 ? static_cast<int>(sizeof(SocketAddress6))
                                                 : static_cast<int>(sizeof(SocketAddress));
    if (sa == nullptr || salen < want || (host == nullptr && serv == nullptr)) {
        failcode(wsaefault, EFAULT);
        return wsaefault;
    }
    if (sa->sin_family != afinet && sa->sin_family != afinet6)
        return failaddr(EAI_FAMILY);
    sockaddr_storage ss;
    socklen_t sslen;
    addrtoposix(sa, &ss, &sslen);
    const int pflags = ((flags & ninumerichost) ? NI_NUMERICHOST : 0) |
                       ((flags & ninamereqd) ? NI_NAMEREQD : 0) | NI_NUMERICSERV;
    const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), sslen, host, hostlen, serv,
                                 servlen, pflags);
    return rc != 0 ? failaddr(rc) : 0;
}

} // namespace plat
