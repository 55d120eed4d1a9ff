// Host and service lookups over the system's name service, as the library
// makes them: one host entry and one service entry handed out, valid until
// the next lookup. The services database answers the lookups of the first
// two ports of a run through the system's own lookup, and is read whole into
// one table once a run asks for more (a scan).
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

} // namespace plat
