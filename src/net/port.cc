// Port lookup: a port argument (decimal text or service name) or a port
// number to the port number, with the service name filled into portrec.
#include "net/port.h"

#include <cstdio>

#include "diag/diag.h"
#include "platform/socket.h"
#include "run/state.h"

namespace {

/// Copies a service name into portrec->name, cut to the room there is.
void keepname(const char* name) {
    std::snprintf(portrec->name, sizeof portrec->name, "%s", name != nullptr ? name : "");
}

} // namespace

std::int32_t readnumber(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    const std::int64_t limit = negative ? std::int64_t{INT32_MAX} + 1 : INT32_MAX;
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value < limit)
            value = value * 10 + (*p - '0');
    if (value > limit)
        value = limit;
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::uint16_t lookupport(const char* name, std::uint16_t number) {
    const char* proto = udpmode != 0 ? "udp" : "tcp";
    keepname("?");
    if ((name != nullptr) == (number != 0))
        return 0;

    std::uint16_t port = number;
    bool named = false;
    if (name != nullptr) {
        // Only the low 16 bits count: 70000 is 4464 and -1 is 65535; a text
        // whose bits come to 0 is taken as a service name. A number beyond
        // 32 bits is first held to that range: 4294967376 is 65535.
        port = static_cast<std::uint16_t>(readnumber(name));
        if (port == 0) {
            if (numeric != 0)
                return 0;
            plat::ServEnt* entry = plat::getservbyname(name, proto);
            if (entry == nullptr)
                return 0;
            keepname(entry->s_name);
            port = plat::ntohs(static_cast<std::uint16_t>(entry->s_port));
            named = true;
        }
    }
    if (!named && numeric == 0) {
        plat::ServEnt* entry = plat::getservbyport(plat::htons(port), proto);
        if (entry != nullptr) {
            std::uint16_t listed = plat::ntohs(static_cast<std::uint16_t>(entry->s_port));
            if (listed != port)
                notify("Warning: port-bynum mismatch, %d != %d", port, listed);
            keepname(entry->s_name);
        }
    }
    std::snprintf(portrec->digits, sizeof portrec->digits, "%d", port);
    portrec->number = port;
    return port;
}
