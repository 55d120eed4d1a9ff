// Fuzzes the reader of a services file and the table's lookups. The input is
// one byte of rules (bit 0: names match aliases too, bit 1: names in any
// case, bit 2: protocols in any case), then the file's text, handed over in a
// buffer of its exact size with no terminator after it. Every entry of the
// table is a line of the text, read field by field here on its own, and
// every line of that shape is an entry, in order; each lookup by a name or
// port of the text (and a port beside it) answers with the first such line
// that matches, or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzio.h"
#include "platform/services.h"
#include "platform/socket.h"

namespace {

// The fields are views of the input's text, which outlives them.
struct Line {
    std::string_view name, proto;
    std::uint16_t port = 0;
    std::vector<std::string_view> aliases;
};

FUZZIO_NOTRACE bool blankchar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

/// The lines of the text that make entries: fields parted by blanks before
/// any '#', the second of them digits worth at most 65535, '/' and a protocol.
FUZZIO_NOTRACE std::vector<Line> entrylines(std::string_view text) {
    std::vector<Line> lines;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        line = line.substr(0, line.find('#'));
        fields.clear();
        std::size_t from = 0;
        for (std::size_t i = 0; i <= line.size(); ++i)
            if (i == line.size() || blankchar(line[i])) {
                if (i > from)
                    fields.push_back(line.substr(from, i - from));
                from = i + 1;
            }
        if (fields.size() < 2)
            continue;
        const std::string_view pp = fields[1];
        const std::size_t slash = pp.find('/');
        if (slash == 0 || slash == std::string_view::npos || slash + 1 == pp.size())
            continue;
        bool digits = true;
        unsigned long value = 0;
        for (std::size_t i = 0; i < slash && digits; ++i) {
            digits = pp[i] >= '0' && pp[i] <= '9';
            value = value * 10 + static_cast<unsigned long>(pp[i] - '0');
            digits = digits && value <= 65535;
        }
        if (!digits)
            continue;
        Line l;
        l.name = fields[0];
        l.port = static_cast<std::uint16_t>(value);
        l.proto = pp.substr(slash + 1);
        l.aliases.assign(fields.begin() + 2, fields.end());
        lines.push_back(std::move(l));
    }
    return lines;
}

FUZZIO_NOTRACE bool same(std::string_view a, const char* b, bool anycase) {
    if (!anycase)
        return a == b;
    if (a.size() != std::strlen(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

FUZZIO_NOTRACE bool protoof(const Line& l, const char* proto, const plat::ServRules& r) {
    return proto == nullptr || same(l.proto, proto, r.foldproto);
}

/// The index of the first line that the name lookup must answer; -1: none.
FUZZIO_NOTRACE long firstbyname(const std::vector<Line>& lines, const plat::ServRules& r,
                                const char* name, const char* proto) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!protoof(lines[i], proto, r))
            continue;
        bool hit = same(lines[i].name, name, r.foldname);
        for (std::string_view a : lines[i].aliases)
            hit = hit || (r.aliases && same(a, name, r.foldname));
        if (hit)
            return static_cast<long>(i);
    }
    return -1;
}

FUZZIO_NOTRACE long firstbyport(const std::vector<Line>& lines, const plat::ServRules& r,
                                std::uint16_t port, const char* proto) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].port == port && protoof(lines[i], proto, r))
            return static_cast<long>(i);
    return -1;
}

/// Checks that the answer is the table's entry of the expected line.
FUZZIO_NOTRACE void checkanswer(const plat::ServTable& t, const plat::ServEnt* e, long want) {
    if (want < 0) {
        fuzzio::check(e == nullptr, "no entry matches");
        return;
    }
    fuzzio::check(e == &t.entries[static_cast<std::size_t>(want)], "the first entry answers");
}

FUZZIO_NOTRACE std::string othercase(std::string_view s) {
    std::string o(s);
    for (char& c : o)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    // The text alone, in a buffer of its own exact size.
    const std::size_t n = size - 1;
    char* text = static_cast<char*>(std::malloc(n == 0 ? 1 : n));
    std::memcpy(text, data + 1, n);
    plat::ServTable t;
    t.rules.aliases = (data[0] & 1) != 0;
    t.rules.foldname = (data[0] & 2) != 0;
    t.rules.foldproto = (data[0] & 4) != 0;
    plat::readservices(t, std::string_view(text, n));
    const std::vector<Line> lines = entrylines(std::string_view(text, n));

    fuzzio::check(t.entries.size() == lines.size(), "one entry a line");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const plat::ServEnt& e = t.entries[i];
        const Line& l = lines[i];
        fuzzio::check(l.name == e.s_name && l.proto == e.s_proto, "name and protocol");
        fuzzio::check(plat::ntohs(static_cast<std::uint16_t>(e.s_port)) == l.port, "port");
        std::size_t k = 0;
        for (; e.s_aliases[k] != nullptr; ++k)
            fuzzio::check(k < l.aliases.size() && l.aliases[k] == e.s_aliases[k], "alias");
        fuzzio::check(k == l.aliases.size(), "every alias");
    }

    // The lookups, for the names and ports of the first lines.
    const std::size_t asked = lines.size() < 8 ? lines.size() : 8;
    for (std::size_t i = 0; i < asked; ++i) {
        const Line& l = lines[i];
        const std::string ownproto(l.proto), otherproto = othercase(l.proto);
        std::vector<std::string> names = {std::string(l.name), othercase(l.name)};
        for (std::string_view a : l.aliases)
            names.emplace_back(a);
        for (const char* proto :
             {ownproto.c_str(), otherproto.c_str(), static_cast<const char*>(nullptr)}) {
            for (const std::string& name : names)
                checkanswer(t, plat::findservbyname(t, name.c_str(), proto),
                            firstbyname(lines, t.rules, name.c_str(), proto));
            for (std::uint16_t port : {l.port, static_cast<std::uint16_t>(l.port + 1),
                                       static_cast<std::uint16_t>(l.port - 1)})
                checkanswer(t, plat::findservbyport(t, plat::htons(port), proto),
                            firstbyport(lines, t.rules, port, proto));
        }
    }
    std::free(text);
    return 0;
}
