// Fuzzes the reader of a services file and the table's lookups. The input is
// one byte of rules (bit 0: names match aliases too, bit 1: names in any
// case, bit 2: protocols in any case; the bits above pick a line to ask
// about), then the file's text, handed over in a buffer of its exact size
// with no terminator after it. Every entry of the table is a line of the
// text, read here on its own in one pass, byte by byte, and every line of
// that shape is an entry, in order. Each lookup asked (by the name, a few
// aliases and the port of a few lines of the text: the first, the last and
// one the input picks; the name and the first alias in their own case and
// the other; each under the line's protocol, the other case of it and any;
// and by the ports beside) answers with the first entry that matches, or
// none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzzio.h"
#include "platform/services.h"
#include "platform/socket.h"

namespace {

// The longest input a run takes: a text of a few dozen lines shows every
// rule of the reader, and a run's cost grows with the text (scripts/fuzz.sh
// gives libFuzzer the same bound, so that it makes no longer inputs).
constexpr std::size_t maxinput = 1024;

FUZZIO_NOTRACE bool blankchar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

/// True when the len bytes at a are the text z up to its terminator.
FUZZIO_NOTRACE bool fieldis(const char* a, std::size_t len, const char* z) {
    for (std::size_t i = 0; i < len; ++i)
        if (z[i] != a[i])
            return false;
    return z[len] == '\0';
}

/// Checks the table against the text: each line whose fields (parted by
/// blanks, before any '#') are a name, digits worth at most 65535, '/' and a
/// protocol, then any aliases, is the next entry, field for field; every
/// entry is such a line.
FUZZIO_NOTRACE void checkentries(const plat::ServTable& t, const char* text, std::size_t n) {
    std::size_t k = 0; // the entries met so far
    for (std::size_t i = 0; i < n;) {
        std::size_t eol = i;
        while (eol < n && text[eol] != '\n')
            ++eol;
        std::size_t end = i;
        while (end < eol && text[end] != '#')
            ++end;
        const plat::ServEnt* e = nullptr; // the line's entry, once it is one
        const char* name = nullptr;
        std::size_t namelen = 0, nfields = 0;
        for (std::size_t j = i;; ++nfields) {
            while (j < end && blankchar(text[j]))
                ++j;
            if (j == end)
                break;
            const std::size_t from = j;
            while (j < end && !blankchar(text[j]))
                ++j;
            const char* f = text + from;
            const std::size_t len = j - from;
            if (nfields == 0) {
                name = f;
                namelen = len;
            } else if (nfields == 1) {
                std::size_t slash = 0;
                unsigned long port = 0;
                while (slash < len && f[slash] >= '0' && f[slash] <= '9' && port <= 65535)
                    port = port * 10 + static_cast<unsigned long>(f[slash++] - '0');
                if (slash == 0 || slash + 1 >= len || f[slash] != '/' || port > 65535)
                    break; // no entry
                fuzzio::check(k < t.entries.size(), "an entry for each line");
                e = &t.entries[k];
                fuzzio::check(fieldis(name, namelen, e->s_name), "name");
                fuzzio::check(plat::ntohs(static_cast<std::uint16_t>(e->s_port)) == port, "port");
                fuzzio::check(fieldis(f + slash + 1, len - slash - 1, e->s_proto), "protocol");
            } else {
                const char* alias = e->s_aliases[nfields - 2];
                fuzzio::check(alias != nullptr && fieldis(f, len, alias), "alias");
            }
        }
        if (e != nullptr) {
            fuzzio::check(e->s_aliases[nfields - 2] == nullptr, "no more aliases");
            ++k;
        }
        i = eol + 1;
    }
    fuzzio::check(k == t.entries.size(), "a line for each entry");
}

FUZZIO_NOTRACE char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

FUZZIO_NOTRACE bool same(const char* a, const char* b, bool anycase) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (anycase ? lower(*a) != lower(*b) : *a != *b)
            return false;
    return *a == *b;
}

/// The index of the first entry that the name lookup must answer; -1: none.
FUZZIO_NOTRACE long firstbyname(const plat::ServTable& t, const char* name, const char* proto) {
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
        const plat::ServEnt& e = t.entries[i];
        if (proto != nullptr && !same(e.s_proto, proto, t.rules.foldproto))
            continue;
        bool hit = same(e.s_name, name, t.rules.foldname);
        for (char** a = e.s_aliases; *a != nullptr && !hit; ++a)
            hit = t.rules.aliases && same(*a, name, t.rules.foldname);
        if (hit)
            return static_cast<long>(i);
    }
    return -1;
}

FUZZIO_NOTRACE long firstbyport(const plat::ServTable& t, std::uint16_t port, const char* proto) {
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
        const plat::ServEnt& e = t.entries[i];
        if (plat::ntohs(static_cast<std::uint16_t>(e.s_port)) == port &&
            (proto == nullptr || same(e.s_proto, proto, t.rules.foldproto)))
            return static_cast<long>(i);
    }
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

/// A copy of s of its own, terminated, its letters in the other case when
/// swap is set.
struct Query {
    char s[maxinput];
};

FUZZIO_NOTRACE const char* copyof(Query& q, const char* s, bool swap) {
    std::size_t i = 0;
    for (; s[i] != '\0' && i + 1 < sizeof q.s; ++i) {
        char c = s[i];
        if (swap && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (swap && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        q.s[i] = c;
    }
    q.s[i] = '\0';
    return q.s;
}

/// Asks for the names and the port of the entry of line k.
FUZZIO_NOTRACE void asklookups(plat::ServTable& t, std::size_t k, std::size_t textsize) {
    const plat::ServEnt& e = t.entries[k];
    Query ownproto, otherproto, name;
    const char* protos[] = {copyof(ownproto, e.s_proto, false), copyof(otherproto, e.s_proto, true),
                            nullptr};
    // The name in its own case and the other, the first alias so too, the
    // last alias and one the text's length picks.
    struct Name {
        const char* s;
        bool swap;
    } names[6] = {{e.s_name, false}, {e.s_name, true}};
    std::size_t nnames = 2;
    if (e.s_aliases[0] != nullptr) {
        std::size_t count = 1;
        while (e.s_aliases[count] != nullptr)
            ++count;
        names[nnames++] = {e.s_aliases[0], false};
        names[nnames++] = {e.s_aliases[0], true};
        if (count > 1)
            names[nnames++] = {e.s_aliases[count - 1], false};
        if (const std::size_t picked = textsize % count; picked != 0 && picked != count - 1)
            names[nnames++] = {e.s_aliases[picked], false};
    }
    const std::uint16_t port = plat::ntohs(static_cast<std::uint16_t>(e.s_port));
    for (const char* proto : protos) {
        for (std::size_t i = 0; i < nnames; ++i) {
            const char* asked = copyof(name, names[i].s, names[i].swap);
            checkanswer(t, plat::findservbyname(t, asked, proto), firstbyname(t, asked, proto));
        }
        for (std::uint16_t p :
             {port, static_cast<std::uint16_t>(port + 1), static_cast<std::uint16_t>(port - 1)})
            checkanswer(t, plat::findservbyport(t, plat::htons(p), proto),
                        firstbyport(t, p, proto));
    }
}

} // namespace

extern "C" FUZZIO_NOTRACE int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > maxinput)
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
    checkentries(t, text, n);

    const std::size_t m = t.entries.size();
    if (m == 0) {
        checkanswer(t, plat::findservbyname(t, "", nullptr), -1);
        checkanswer(t, plat::findservbyport(t, plat::htons(data[0]), nullptr), -1);
    } else {
        const std::size_t picked = (n + (data[0] >> 3)) % m;
        asklookups(t, 0, n);
        if (m > 1)
            asklookups(t, m - 1, n);
        if (picked != 0 && picked != m - 1)
            asklookups(t, picked, n);
    }
    std::free(text);
    return 0;
}
