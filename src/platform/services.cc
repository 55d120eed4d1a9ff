// The services table: entries kept in the database's order, so that the
// first entry that matches is the one the system's own lookup gives, and an
// index by port, so that a scan's lookup of every port costs a search of the
// index, not a pass over the whole database.
#include "platform/services.h"

#include <algorithm>
#include <cstring>

namespace plat {

namespace {

/// Appends a terminated copy of s to the table's text; returns its offset.
std::uint32_t keep(ServTable& t, std::string_view s) {
    const auto at = static_cast<std::uint32_t>(t.text.size());
    t.text.append(s);
    t.text.push_back('\0');
    return at;
}

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// True when the two texts are equal, without regard to ASCII case when
/// anycase is set.
bool same(const char* a, const char* b, bool anycase) {
    if (!anycase)
        return std::strcmp(a, b) == 0;
    for (; *a != '\0' && fold(*a) == fold(*b); ++a, ++b) {
    }
    return fold(*a) == fold(*b);
}

bool protomatches(const ServTable& t, const ServEnt& e, const char* proto) {
    return proto == nullptr || same(e.s_proto, proto, t.rules.foldproto);
}

/// Blanks between the fields of a line (a NUL among them: no field holds one).
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

/// The next field of line from *at on, moving *at past it; empty at the end.
std::string_view field(std::string_view line, std::size_t* at) {
    std::size_t i = *at;
    while (i < line.size() && blank(line[i]))
        ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i]))
        ++i;
    *at = i;
    return line.substr(start, i - start);
}

/// Reads "port/protocol": true with the port (host order) and the protocol
/// when the port is decimal digits worth at most 65535 and a protocol follows.
bool portproto(std::string_view f, std::uint16_t* port, std::string_view* proto) {
    const std::size_t slash = f.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == f.size())
        return false;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < slash; ++i) {
        if (f[i] < '0' || f[i] > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(f[i] - '0');
        if (value > 65535)
            return false;
    }
    *port = static_cast<std::uint16_t>(value);
    *proto = f.substr(slash + 1);
    return true;
}

} // namespace

bool askedmany(ServAsked& a, std::uint16_t port) {
    if (a.many)
        return true;
    for (std::size_t i = 0; i < a.count; ++i)
        if (a.ports[i] == port)
            return false;
    if (a.count < a.ports.size()) {
        a.ports[a.count++] = port;
        return false;
    }
    a.many = true;
    return true;
}

void addservice(ServTable& t, std::string_view name, std::uint16_t port, std::string_view proto) {
    ServSlot s;
    s.name = keep(t, name);
    s.proto = keep(t, proto);
    s.firstalias = static_cast<std::uint32_t>(t.aliasat.size());
    s.port = port;
    t.slots.push_back(s);
}

void addalias(ServTable& t, std::string_view alias) {
    if (t.slots.empty())
        return;
    t.aliasat.push_back(keep(t, alias));
    ++t.slots.back().naliases;
}

void finishservices(ServTable& t) {
    char* text = t.text.data();
    t.aliaslists.clear();
    t.aliaslists.reserve(t.aliasat.size() + t.slots.size());
    std::vector<std::size_t> listat;
    listat.reserve(t.slots.size());
    for (const ServSlot& s : t.slots) {
        listat.push_back(t.aliaslists.size());
        for (std::uint32_t i = 0; i < s.naliases; ++i)
            t.aliaslists.push_back(text + t.aliasat[s.firstalias + i]);
        t.aliaslists.push_back(nullptr);
    }
    t.entries.clear();
    t.entries.reserve(t.slots.size());
    for (std::size_t i = 0; i < t.slots.size(); ++i) {
        const ServSlot& s = t.slots[i];
        t.entries.push_back(ServEnt{text + s.name, t.aliaslists.data() + listat[i],
                                    static_cast<std::int16_t>(htons(s.port)), text + s.proto});
    }
    t.byport.resize(t.slots.size());
    for (std::size_t i = 0; i < t.byport.size(); ++i)
        t.byport[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(t.byport.begin(), t.byport.end(), [&](std::uint32_t a, std::uint32_t b) {
        return t.slots[a].port < t.slots[b].port;
    });
}

void readservices(ServTable& t, std::string_view text) {
    // The names and protocols kept take no more room than the text.
    t.text.reserve(t.text.size() + text.size() + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        line = line.substr(0, line.find('#'));
        std::size_t at = 0;
        const std::string_view name = field(line, &at);
        std::uint16_t port = 0;
        std::string_view proto;
        if (name.empty() || !portproto(field(line, &at), &port, &proto))
            continue;
        addservice(t, name, port, proto);
        for (std::string_view alias = field(line, &at); !alias.empty(); alias = field(line, &at))
            addalias(t, alias);
    }
    finishservices(t);
}

ServEnt* findservbyname(ServTable& t, const char* name, const char* proto) {
    if (name == nullptr)
        return nullptr;
    for (ServEnt& e : t.entries) {
        if (!protomatches(t, e, proto))
            continue;
        if (same(e.s_name, name, t.rules.foldname))
            return &e;
        if (t.rules.aliases)
            for (char** a = e.s_aliases; *a != nullptr; ++a)
                if (same(*a, name, t.rules.foldname))
                    return &e;
    }
    return nullptr;
}

ServEnt* findservbyport(ServTable& t, int port, const char* proto) {
    const std::uint16_t want = ntohs(static_cast<std::uint16_t>(port));
    auto it =
        std::lower_bound(t.byport.begin(), t.byport.end(), want,
                         [&](std::uint32_t i, std::uint16_t p) { return t.slots[i].port < p; });
    for (; it != t.byport.end() && t.slots[*it].port == want; ++it)
        if (protomatches(t, t.entries[*it], proto))
            return &t.entries[*it];
    return nullptr;
}

} // namespace plat
