// Contracts of the service lookups, on both backends: the layer answers from
// a table of the services database that it reads once, and every answer is
// the one the system's own lookup gives, asked entry by entry: for every
// port of both protocols, and for every word of the database (its names and
// aliases among them) in its own case and the other, under each protocol.
#include <cstdio>
#include <string>
#include <vector>

#include "contract.h"
#include "platform/socket.h"

// The system's headers after the layer's, whose byte-order calls they would
// otherwise turn into their own macros.
#ifdef _WIN32
#include <winsock.h>

#include <windows.h>
#else
#include <netdb.h>
#endif

namespace {

/// An entry as one text: "name port/proto alias...", "none" for none.
template <typename Entry> std::string show(const Entry* e) {
    if (e == nullptr)
        return "none";
    std::string s = std::string(e->s_name) + " " +
                    std::to_string((plat::ntohs)(static_cast<std::uint16_t>(e->s_port))) + "/" +
                    e->s_proto;
    for (char** a = e->s_aliases; a != nullptr && *a != nullptr; ++a)
        s += std::string(" ") + *a;
    return s;
}

#ifdef _WIN32

/// The library's entry of the port, asked with the port as the library's
/// own 16-bit entries hold it: Wine compares the number it is given with
/// its entry's sign-extended port, and so finds no port whose value in
/// network order is 0x8000 or more (443 among them) when given that value
/// as a positive number.
std::string systembyport(int port, const char* proto) {
    return show(::getservbyport(static_cast<short>(port), proto));
}

std::string systembyname(const char* name, const char* proto) {
    return show(::getservbyname(name, proto));
}

/// Every word of the services file that the library reads (the system
/// folder's drivers\etc\services), outside its comments.
std::vector<std::string> systemwords() {
    std::vector<std::string> words;
    char path[MAX_PATH + 32];
    const UINT n = ::GetSystemDirectoryA(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return words;
    std::string name = std::string(path, n) + "\\drivers\\etc\\services";
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr)
        return words;
    std::string word;
    bool comment = false;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        comment = c != '\n' && (comment || c == '#');
        if (!comment && c > ' ' && c != '#') {
            word.push_back(static_cast<char>(c));
            continue;
        }
        if (!word.empty())
            words.push_back(word);
        word.clear();
    }
    if (!word.empty())
        words.push_back(word);
    std::fclose(f);
    return words;
}

#else

char work[16384];

std::string systembyport(int port, const char* proto) {
    ::servent s;
    ::servent* found = nullptr;
    if (::getservbyport_r(port, proto, &s, work, sizeof work, &found) != 0)
        found = nullptr;
    return show(found);
}

std::string systembyname(const char* name, const char* proto) {
    ::servent s;
    ::servent* found = nullptr;
    if (::getservbyname_r(name, proto, &s, work, sizeof work, &found) != 0)
        found = nullptr;
    return show(found);
}

/// Every name and alias of the system's services database.
std::vector<std::string> systemwords() {
    std::vector<std::string> words;
    ::setservent(0);
    while (const ::servent* s = ::getservent()) {
        words.push_back(s->s_name);
        for (char** a = s->s_aliases; a != nullptr && *a != nullptr; ++a)
            words.push_back(*a);
    }
    ::endservent();
    return words;
}

#endif

/// Notes a difference between the layer's answer and the system's; the
/// first few are kept for the report.
void differ(std::string* report, int* count, const std::string& what, const std::string& layer,
            const std::string& system) {
    if (++*count <= 5)
        *report += what + ": layer \"" + layer + "\", system \"" + system + "\"\n";
}

/// Compares every port from low to high, TCP and UDP.
void checkports(int low, int high) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    std::string report;
    int count = 0, known = 0;
    for (int port = low; port <= high; ++port)
        for (const char* proto : {"tcp", "udp"}) {
            const int net = (plat::htons)(static_cast<std::uint16_t>(port));
            const std::string layer = show(plat::getservbyport(net, proto));
            const std::string system = systembyport(net, proto);
            known += layer != "none";
            if (layer != system)
                differ(&report, &count, std::to_string(port) + "/" + proto, layer, system);
        }
    CHECK_EQ(report, "");
    CHECK_EQ(count, 0);
    if (low == 1) {
        CHECK_GT(known, 0); // the database is there: ssh, telnet, smtp, ...
    }
}

std::string swapcase(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

// The ports in eight parts: under Wine each of the library's own lookups
// reads the whole file through Wine's server, and a part runs in a process
// of its own, with a time limit.
CONTRACT(Services, EveryPortAsTheSystemFrom1) {
    checkports(1, 8192);
}
CONTRACT(Services, EveryPortAsTheSystemFrom8193) {
    checkports(8193, 16384);
}
CONTRACT(Services, EveryPortAsTheSystemFrom16385) {
    checkports(16385, 24576);
}
CONTRACT(Services, EveryPortAsTheSystemFrom24577) {
    checkports(24577, 32768);
}
CONTRACT(Services, EveryPortAsTheSystemFrom32769) {
    checkports(32769, 40960);
}
CONTRACT(Services, EveryPortAsTheSystemFrom40961) {
    checkports(40961, 49152);
}
CONTRACT(Services, EveryPortAsTheSystemFrom49153) {
    checkports(49153, 57344);
}
CONTRACT(Services, EveryPortAsTheSystemFrom57345) {
    checkports(57345, 65535);
}

CONTRACT(Services, EveryNameAsTheSystem) {
    contract::Started lib;
    REQUIRE(lib.rc == 0);
    const std::vector<std::string> words = systemwords();
    CHECK_GT(words.size(), 100u);
    std::string report;
    int count = 0;
    for (const std::string& word : words)
        for (const std::string& name : {word, swapcase(word)})
            for (const char* proto : {"tcp", "udp", "TCP", static_cast<const char*>(nullptr)}) {
                const std::string layer = show(plat::getservbyname(name.c_str(), proto));
                const std::string system = systembyname(name.c_str(), proto);
                if (layer != system)
                    differ(&report, &count, name + "/" + (proto ? proto : "any"), layer, system);
            }
    CHECK_EQ(report, "");
    CHECK_EQ(count, 0);
    // A name that is no service fails as the library's lookup does.
    CHECK(plat::getservbyname("no-such-service-here", "tcp") == nullptr);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsanodata);
    CHECK(plat::getservbyport(0, "tcp") == nullptr);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsanodata);
}
