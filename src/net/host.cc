// Host lookup: a dotted address, an IPv6 address or a host name to a new
// HostRecord, with the name service cross-checked in reverse and forward
// when verbose.
#include "net/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "run/state.h"

namespace {

constexpr int maxaddrs = 8;

/// Copies at most limit characters of text into dest, terminated.
void copycut(char* dest, const char* text, std::size_t limit) {
    std::size_t n = 0;
    if (text != nullptr)
        while (n < limit && text[n] != '\0') {
            dest[n] = text[n];
            ++n;
        }
    dest[n] = '\0';
}

/// Stores address i of the record with its text.
void keepaddr(HostRecord* record, int i, const plat::SockAddr& addr) {
    record->addrs[i] = addr;
    setport(&record->addrs[i], 0);
    copycut(record->dotted[i], addrtext(addr), sizeof record->dotted[i] - 1);
}

/// Stores IPv4 address i (network order) of the record.
void keepaddr4(HostRecord* record, int i, std::uint32_t addr) {
    plat::SockAddr sa{};
    sa.in4.sin_family = plat::afinet;
    sa.in4.sin_addr = addr;
    keepaddr(record, i, sa);
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// 0 when the texts are equal ignoring the case of ASCII letters.
int comparenocase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = lower(*a);
        char y = lower(*b);
        if (x != y)
            return static_cast<unsigned char>(x) - static_cast<unsigned char>(y);
        if (x == '\0')
            return 0;
    }
}

/// 0 when the record's name and name agree, ignoring case; otherwise warns
/// and returns 1.
int samename(const HostRecord* record, const char* name) {
    if (comparenocase(record->name, name) == 0)
        return 0;
    notify("DNS fwd/rev mismatch: %s != %s", record->name, name);
    return 1;
}

/// True for a record entry the verbose checks stop at: none, or the
/// unspecified address.
bool endofaddrs(const plat::SockAddr& a) {
    return plat::familyof(a) == 0 || anyaddr(a);
}

/// The IPv4 name path: the name service's official name and up to 8
/// addresses.
void keepentry(HostRecord* record, const plat::HostEnt* entry) {
    copycut(record->name, entry->h_name, sizeof record->name - 1);
    for (int i = 0; i < maxaddrs && entry->h_addr_list[i] != nullptr; ++i) {
        std::uint32_t addr;
        std::memcpy(&addr, entry->h_addr_list[i], sizeof addr);
        keepaddr4(record, i, addr);
    }
}

/// The IPv6 lookup of name: 0 with the canonical name and up to 8
/// addresses in the record, or the lookup's error code.
int lookup6(HostRecord* record, const char* name) {
    plat::AddrInfo hints{};
    hints.ai_family = plat::afinet6;
    hints.ai_socktype = plat::sockstream; // each address once
    hints.ai_flags = plat::aicanonname;
    plat::AddrInfo* found = nullptr;
    const int rc = plat::getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0)
        return rc;
    copycut(record->name, found->ai_canonname != nullptr ? found->ai_canonname : name,
            sizeof record->name - 1);
    int i = 0;
    for (const plat::AddrInfo* a = found; a != nullptr && i < maxaddrs; a = a->ai_next)
        if (a->ai_family == plat::afinet6 && a->ai_addrlen >= sizeof(plat::SocketAddress6)) {
            plat::SockAddr sa{};
            std::memcpy(&sa.in6, a->ai_addr, sizeof sa.in6);
            keepaddr(record, i++, sa);
        }
    plat::freeaddrinfo(found);
    if (i == 0) {
        plat::WSASetLastError(plat::wsanodata);
        return plat::wsanodata;
    }
    return 0;
}

/// The reverse name of address a into host (nimaxhost bytes): 0, or the
/// lookup's error code.
int reverse(const plat::SockAddr& a, char* host) {
    if (plat::familyof(a) == plat::afinet) {
        plat::HostEnt* entry =
            plat::gethostbyaddr(reinterpret_cast<const char*>(&a.in4.sin_addr), 4, plat::afinet);
        if (entry == nullptr || entry->h_name == nullptr || entry->h_name[0] == '\0')
            return entry == nullptr ? plat::WSAGetLastError() : plat::wsanodata;
        copycut(host, entry->h_name, plat::nimaxhost - 1);
        return 0;
    }
    return plat::getnameinfo(&a.in4, plat::addrlength(a), host, plat::nimaxhost, nullptr, 0,
                             plat::ninamereqd);
}

/// Checks each kept address in reverse against the record's name, when
/// verbose; the checks only report.
void checkreverse(const HostRecord* record) {
    if (verbose == 0)
        return;
    char host[plat::nimaxhost];
    for (int i = 0; i < maxaddrs && !endofaddrs(record->addrs[i]); ++i) {
        if (reverse(record->addrs[i], host) != 0)
            notify("Warning: inverse host lookup failed for %s: h_errno %d",
                   shownaddr(record->addrs[i]), plat::WSAGetLastError());
        else
            samename(record, host);
    }
}

/// The name path: IPv4 addresses as the name service lists them, or when
/// the name has none (or under --ipv6) its IPv6 ones; each checked in
/// reverse when verbose. False when it has none, with the reason of the
/// IPv4 lookup (of the IPv6 one under --ipv6) as the last error.
bool byname(HostRecord* record, const char* text, int family) {
    if (family != plat::afinet6) {
        plat::HostEnt* entry = plat::gethostbyname(text);
        if (entry != nullptr) {
            keepentry(record, entry);
            checkreverse(record);
            return true;
        }
    }
    const Reason failure = lastreason();
    if (family == plat::afinet || !plat::addrlookups() || lookup6(record, text) != 0) {
        if (family != plat::afinet6)
            putback(failure);
        return false;
    }
    checkreverse(record);
    return true;
}

/// The address path: the one address, and when verbose its reverse name,
/// looked up forward again.
void byaddress(HostRecord* record, const char* text, const plat::SockAddr& addr,
               std::uint16_t numericonly) {
    keepaddr(record, 0, addr);
    if (numericonly != 0 || verbose == 0)
        return;
    char host[plat::nimaxhost];
    if (reverse(record->addrs[0], host) != 0) {
        const char* shown = plat::familyof(addr) == plat::afinet6 ? shownaddr(addr) : text;
        notify("%s: inverse host lookup failed: h_errno %d", shown, plat::WSAGetLastError());
        return;
    }
    copycut(record->name, host, sizeof record->name - 2);
    if (plat::familyof(addr) == plat::afinet6) {
        HostRecord forward{};
        if (lookup6(&forward, record->name) != 0)
            notify("Warning: forward host lookup failed for %s: h_errno %d", record->name,
                   plat::WSAGetLastError());
        else
            samename(record, forward.name);
        return;
    }
    plat::HostEnt* forward = plat::gethostbyname(record->name);
    if (forward == nullptr || forward->h_addr_list == nullptr || forward->h_addr_list[0] == nullptr)
        notify("Warning: forward host lookup failed for %s: h_errno %d", record->name,
               plat::WSAGetLastError());
    else
        samehost(record, forward);
}

/// True when text is an IPv6 address, bare or in brackets; its address in
/// *addr then. Without the system's address lookups, a text that can only
/// be one ends the run.
bool parse6(const char* text, plat::SockAddr* addr) {
    if (std::strchr(text, ':') == nullptr)
        return false;
    if (!plat::addrlookups())
        fatal("%s: no IPv6 here: the system's ws2_32.dll has no getaddrinfo", text);
    char bare[plat::nimaxhost];
    std::size_t len = std::strlen(text);
    if (text[0] == '[' && len >= 2 && text[len - 1] == ']' && len - 2 < sizeof bare) {
        std::memcpy(bare, text + 1, len - 2);
        bare[len - 2] = '\0';
        text = bare;
    }
    plat::AddrInfo hints{};
    hints.ai_family = plat::afinet6;
    hints.ai_flags = plat::ainumerichost;
    plat::AddrInfo* found = nullptr;
    const Reason reason = lastreason();
    if (plat::getaddrinfo(text, nullptr, &hints, &found) != 0) {
        putback(reason); // not an address: a name, as before
        return false;
    }
    *addr = plat::SockAddr{};
    std::memcpy(&addr->in6, found->ai_addr, sizeof addr->in6);
    plat::freeaddrinfo(found);
    return true;
}

} // namespace

HostRecord* gethostpoop(const char* text, std::uint16_t numericonly, int family) {
    if (text == nullptr)
        fatal("gethostpoop fuxored");
    if (family < 0)
        family = addrfamily;
    // 255.255.255.255 converts to the failure value too, and so is a name.
    plat::SockAddr addr{};
    addr.in4.sin_family = plat::afinet;
    addr.in4.sin_addr = plat::inet_addr(text);
    const bool is4 = addr.in4.sin_addr != plat::inaddrnone;
    const bool isaddr = is4 || parse6(text, &addr);
    if (!isaddr && numericonly != 0)
        fatal("Can't parse %s as an IP address", text);
    if (isaddr && family == plat::afinet6 && is4)
        fatal("Can't parse %s as an IPv6 address", text);
    if (isaddr && family == plat::afinet && !is4)
        fatal("Can't parse %s as an IPv4 address", text);
    HostRecord* record = static_cast<HostRecord*>(Hmalloc(sizeof(HostRecord)));
    std::strcpy(record->name, "(UNKNOWN)");
    if (isaddr) {
        byaddress(record, text, addr, numericonly);
    } else if (!byname(record, text, family)) {
        std::free(record); // the run ends here
        fatal("%s: forward host lookup failed: h_errno %d", text, plat::WSAGetLastError());
    }
    return record;
}

int samehost(const HostRecord* record, const plat::HostEnt* found) {
    return samename(record, found->h_name != nullptr ? found->h_name : "");
}

const char* addrtext(const plat::SockAddr& a) {
    static char text[plat::nimaxhost];
    if (plat::familyof(a) != plat::afinet6)
        return plat::inet_ntoa(a.in4.sin_addr);
    const Reason reason = lastreason();
    if (plat::getnameinfo(&a.in4, plat::addrlength(a), text, sizeof text, nullptr, 0,
                          plat::ninumerichost) != 0)
        text[0] = '\0';
    putback(reason); // a message's reason stays its own
    return text;
}

const char* shownaddr(const plat::SockAddr& a) {
    static char text[plat::nimaxhost + 2];
    if (plat::familyof(a) != plat::afinet6)
        return addrtext(a);
    std::snprintf(text, sizeof text, "[%s]", addrtext(a));
    return text;
}

bool anyaddr(const plat::SockAddr& a) {
    if (plat::familyof(a) != plat::afinet6)
        return a.in4.sin_addr == 0;
    for (std::uint8_t b : a.in6.sin6_addr)
        if (b != 0)
            return false;
    return true;
}

bool sameaddr(const plat::SockAddr& a, const plat::SockAddr& b) {
    if (plat::familyof(a) != plat::familyof(b))
        return false;
    if (plat::familyof(a) != plat::afinet6)
        return a.in4.sin_addr == b.in4.sin_addr;
    const std::uint32_t sa = a.in6.sin6_scope_id, sb = b.in6.sin6_scope_id;
    return std::memcmp(a.in6.sin6_addr, b.in6.sin6_addr, sizeof a.in6.sin6_addr) == 0 &&
           (sa == 0 || sb == 0 || sa == sb);
}

std::uint16_t portof(const plat::SockAddr& a) {
    return a.in4.sin_port; // at the same place in both layouts
}

void setport(plat::SockAddr* a, std::uint16_t port) {
    a->in4.sin_port = port;
}
