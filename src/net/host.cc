// Host lookup: a dotted address or a host name to a new HostRecord, with the
// name service cross-checked in reverse and forward when verbose.
#include "net/host.h"

#include <cstdio>
#include <cstring>

#include "diag/diag.h"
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

/// Stores address i of the record with its dotted text.
void keepaddr(HostRecord* record, int i, std::uint32_t addr) {
    record->addrs[i] = addr;
    copycut(record->dotted[i], plat::inet_ntoa(addr), sizeof record->dotted[i] - 1);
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

/// The name path: the name service's official name and up to 8 addresses,
/// each checked in reverse when verbose.
void byname(HostRecord* record, const char* text, std::uint16_t numericonly) {
    if (numericonly != 0)
        fatal("Can't parse %s as an IP address", text);
    plat::HostEnt* entry = plat::gethostbyname(text);
    if (entry == nullptr)
        fatal("%s: forward host lookup failed: h_errno %d", text, plat::WSAGetLastError());
    copycut(record->name, entry->h_name, sizeof record->name - 1);
    for (int i = 0; i < maxaddrs && entry->h_addr_list[i] != nullptr; ++i) {
        std::uint32_t addr;
        std::memcpy(&addr, entry->h_addr_list[i], sizeof addr);
        keepaddr(record, i, addr);
    }
    if (verbose == 0)
        return;
    for (int i = 0; i < maxaddrs && record->addrs[i] != 0; ++i) {
        plat::HostEnt* reverse =
            plat::gethostbyaddr(reinterpret_cast<const char*>(&record->addrs[i]), 4, plat::afinet);
        if (reverse == nullptr || reverse->h_name == nullptr || reverse->h_name[0] == '\0')
            notify("Warning: inverse host lookup failed for %s: h_errno %d", record->dotted[i],
                   plat::WSAGetLastError());
        else
            samehost(record, reverse);
    }
}

/// The address path: the one address, and when verbose its reverse name,
/// looked up forward again.
void byaddress(HostRecord* record, const char* text, std::uint32_t addr,
               std::uint16_t numericonly) {
    keepaddr(record, 0, addr);
    if (numericonly != 0 || verbose == 0)
        return;
    plat::HostEnt* reverse =
        plat::gethostbyaddr(reinterpret_cast<const char*>(&record->addrs[0]), 4, plat::afinet);
    if (reverse == nullptr) {
        notify("%s: inverse host lookup failed: h_errno %d", text, plat::WSAGetLastError());
        return;
    }
    copycut(record->name, reverse->h_name, sizeof record->name - 2);
    plat::HostEnt* forward = plat::gethostbyname(record->name);
    if (forward == nullptr || forward->h_addr_list == nullptr || forward->h_addr_list[0] == nullptr)
        notify("Warning: forward host lookup failed for %s: h_errno %d", record->name,
               plat::WSAGetLastError());
    else
        samehost(record, forward);
}

} // namespace

HostRecord* gethostpoop(const char* text, std::uint16_t numericonly) {
    if (text == nullptr)
        fatal("gethostpoop fuxored");
    HostRecord* record = static_cast<HostRecord*>(Hmalloc(sizeof(HostRecord)));
    std::strcpy(record->name, "(UNKNOWN)");
    // 255.255.255.255 converts to the failure value too, and so is a name.
    std::uint32_t addr = plat::inet_addr(text);
    if (addr == plat::inaddrnone)
        byname(record, text, numericonly);
    else
        byaddress(record, text, addr, numericonly);
    return record;
}

int samehost(const HostRecord* record, const plat::HostEnt* found) {
    const char* name = found->h_name != nullptr ? found->h_name : "";
    if (comparenocase(record->name, name) == 0)
        return 0;
    notify("DNS fwd/rev mismatch: %s != %s", record->name, name);
    return 1;
}
