// Bulk received data: 64 MiB from a peer reach standard output whole, with
// every byte above 126 shown as '.', whatever the size of the blocks the
// program receives them in; under -o the dump holds exactly those bytes, in
// lines whose offsets run on; under -t every option request is refused in
// order; under -x text without colour sequences passes unchanged.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

// What a byte stream must leave out, for the options that act on it.
enum class Avoid { none, iac, esc };

/// Bulk data of nearly every byte value: long runs of text between
/// stretches that hold bytes above 126, without the telnet escape (255) or
/// the colour escape (27) when asked.
std::string bulk(size_t size, Avoid avoid) {
    std::string data(size, 0);
    for (size_t i = 0; i < size; ++i) {
        bool high = (i / 5000) % 3 == 0;
        unsigned c = high ? (i * 7 + i / 8191) & 0xff : 32 + (i * 13 + i / 4093) % 95;
        if (avoid == Avoid::iac && c == 255)
            c = 254;
        if (avoid == Avoid::esc && c == 27)
            c = 26;
        data[i] = static_cast<char>(c);
    }
    return data;
}

/// A 64-bit FNV-1a checksum with the byte count.
struct Sum {
    std::uint64_t h = 1469598103934665603ull;
    std::uint64_t n = 0;
    void add(unsigned char c) {
        h = (h ^ c) * 1099511628211ull;
        ++n;
    }
    bool operator==(const Sum& o) const { return h == o.h && n == o.n; }
};

/// The checksum of data as standard output shows it: bytes above 126 as '.'.
Sum shown(const std::string& data) {
    Sum s;
    for (char ch : data) {
        unsigned char c = static_cast<unsigned char>(ch);
        s.add(c > 126 ? '.' : c);
    }
    return s;
}

Sum sumof(const std::string& data) {
    Sum s;
    for (char ch : data)
        s.add(static_cast<unsigned char>(ch));
    return s;
}

int hexdigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/// Reads a dump back into the bytes it describes, checking each line's
/// layout on the way: the marker, the offset (the count of bytes before the
/// line), the hexadecimal groups with their padding, the text column. Empty
/// *why when every line is right; the bytes are summed into *bytes.
void readdump(const std::string& dump, Sum* bytes, std::string* why) {
    std::uint32_t offset = 0;
    size_t at = 0;
    while (at < dump.size() && why->empty()) {
        size_t end = dump.find('\n', at);
        if (end == std::string::npos) {
            *why = "a last line without its line feed";
            break;
        }
        const std::string line = dump.substr(at, end - at);
        const size_t n = line.size() >= 62 ? line.size() - 61 : 0;
        char want[9];
        std::snprintf(want, sizeof want, "%08x", offset);
        bool ok = n >= 1 && n <= 16 && line.compare(0, 2, "< ") == 0 &&
                  line.compare(2, 8, want) == 0 && line[10] == ' ' &&
                  line.compare(59, 2, "# ") == 0;
        for (size_t i = 0; ok && i < n; ++i) {
            int hi = hexdigit(line[11 + 3 * i]), lo = hexdigit(line[12 + 3 * i]);
            ok = hi >= 0 && lo >= 0 && line[13 + 3 * i] == ' ';
            if (!ok)
                break;
            unsigned char c = static_cast<unsigned char>(hi * 16 + lo);
            char text = c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
            ok = line[61 + i] == text;
            bytes->add(c);
        }
        for (size_t i = 11 + 3 * n; ok && i < 59; ++i)
            ok = line[i] == ' ';
        if (!ok)
            *why = "line at offset " + std::string(want) + " is malformed: " + line;
        offset += static_cast<std::uint32_t>(n);
        at = end + 1;
    }
}

// Telnet option requests placed in the data, one every this many bytes.
constexpr size_t requestevery = 1u << 20;

/// Puts a request (DO, DONT, WILL or WONT, by turns, for option i) every
/// requestevery bytes; returns the refusals they call for, in order.
std::string withrequests(std::string* data) {
    std::string replies;
    const unsigned char verbs[] = {253, 254, 251, 252}; // DO DONT WILL WONT
    const unsigned char answers[] = {252, 252, 254, 254};
    for (size_t at = 100, i = 0; at + 3 <= data->size(); at += requestevery, ++i) {
        (*data)[at] = static_cast<char>(255);
        (*data)[at + 1] = static_cast<char>(verbs[i % 4]);
        (*data)[at + 2] = static_cast<char>(1 + i % 40);
        replies += static_cast<char>(255);
        replies += static_cast<char>(answers[i % 4]);
        replies += static_cast<char>(1 + i % 40);
    }
    return replies;
}

/// True when got is expect with at most missing refusals left out (a
/// request cut by the end of a received block draws none), in order.
bool refusedinorder(const std::string& got, const std::string& expect, size_t missing) {
    if (got.size() % 3 != 0 || got.size() > expect.size())
        return false;
    size_t e = 0;
    for (size_t g = 0; g < got.size(); g += 3) {
        while (e < expect.size() && expect.compare(e, 3, got, g, 3) != 0)
            e += 3;
        if (e >= expect.size())
            return false;
        e += 3;
    }
    return got.size() / 3 + missing >= expect.size() / 3;
}

} // namespace

// The peer sends the data and ends the connection; the program writes it to
// standard output, a file. Without options the program receives in blocks
// as large as it likes; -o, -t and -x see the blocks of 8192 they always
// saw. The -o case moves 8 MiB: its dump, written a line at a time, is five
// times the data.
TEST(BulkReceive, EveryByteArrivesAsShownWithAndWithoutTheTreatments) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        size_t size;
        Avoid avoid;
        bool dump;
        bool telnet;
    } cases[] = {
        {"plain", {}, 64u << 20, Avoid::none, false, false},
        {"-o", {"-o"}, 8u << 20, Avoid::none, true, false},
        {"-t", {"-t"}, 64u << 20, Avoid::iac, false, true},
        {"-x", {"-x"}, 64u << 20, Avoid::esc, false, false},
    };
    for (const Case& k : cases) {
        std::string data = bulk(k.size, k.avoid);
        std::string replies = k.telnet ? withrequests(&data) : "";
        const std::string dump = tempfile("bulkdump");
        std::vector<std::string> args = {"-n"};
        for (const std::string& o : k.options) {
            args.push_back(o);
            if (o == "-o")
                args.push_back(dump);
        }
        Listener l = listen_tcp();
        args.insert(args.end(), {"127.0.0.1", port(l.port)});
        Proc p = start(args);
        int c = accept_tcp(l, 20);
        ASSERT_GE(c, 0) << k.name;
        send_all(c, data);
        ::shutdown(c, SHUT_WR);
        std::string answered = read_all(c, 60);
        Result r = wait(p, 120);
        EXPECT_EQ(r.status, 0) << k.name;
        EXPECT_EQ(r.out.size(), data.size()) << k.name;
        // The output as it came, against the data with every byte above 126
        // made the '.' it must have become.
        EXPECT_TRUE(sumof(r.out) == shown(data)) << k.name << ": the output differs";
        if (k.dump) {
            Sum dumped;
            std::string why;
            readdump(slurp(dump), &dumped, &why);
            EXPECT_EQ(why, "") << k.name;
            EXPECT_TRUE(dumped == sumof(r.out))
                << k.name << ": the dump holds " << dumped.n << " bytes, not the output's";
        }
        if (k.telnet) {
            EXPECT_TRUE(refusedinorder(answered, replies, 2))
                << k.name << ": " << answered.size() / 3 << " refusals of " << replies.size() / 3;
        } else {
            EXPECT_EQ(answered, "") << k.name;
        }
        close_fd(c);
        close_fd(l.fd);
        ::unlink(dump.c_str());
    }
}
