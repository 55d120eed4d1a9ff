// The services table and the reader of a services file's text: which lines
// make entries, and which entry each lookup finds under each set of rules.
#include "platform/services.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using plat::ServEnt;
using plat::ServTable;

std::uint16_t portof(const ServEnt* e) {
    return plat::ntohs(static_cast<std::uint16_t>(e->s_port));
}

/// The entry's fields as one text: "name port/proto alias...".
std::string show(const ServEnt* e) {
    if (e == nullptr)
        return "none";
    std::string s = std::string(e->s_name) + " " + std::to_string(portof(e)) + "/" + e->s_proto;
    for (char** a = e->s_aliases; *a != nullptr; ++a)
        s += std::string(" ") + *a;
    return s;
}

ServEnt* byport(ServTable& t, int port, const char* proto) {
    return plat::findservbyport(t, plat::htons(static_cast<std::uint16_t>(port)), proto);
}

TEST(ServicesFile, LinesThatMakeEntries) {
    struct Case {
        const char* text;
        const char* entries; // every entry, one a line
    } cases[] = {
        {"echo 7/tcp\n", "echo 7/tcp\n"},
        {"echo\t7/tcp\r\ndiscard  9/udp sink null  # comment\r\n",
         "echo 7/tcp\ndiscard 9/udp sink null\n"},
        {"  http 80/tcp www", "http 80/tcp www\n"}, // leading blanks, no last newline
        {"# echo 7/tcp\n#\n\n   \nx 1/tcp#y z\n", "x 1/tcp\n"},
        {"a 1/tcp b#c d\n", "a 1/tcp b\n"},
        {"nameonly\nbad x/tcp\nbad 80/\nbad /tcp\nbad 80tcp\nbad 8x0/tcp\n", ""},
        {"big 65536/tcp\nmax 65535/tcp\nzero 0/udp\nlong 0000080/tcp\n",
         "max 65535/tcp\nzero 0/udp\nlong 80/tcp\n"},
        {"odd 5/t/c\n", "odd 5/t/c\n"},
    };
    for (const Case& c : cases) {
        ServTable t;
        plat::readservices(t, c.text);
        std::string got;
        for (const ServEnt& e : t.entries)
            got += show(&e) + "\n";
        EXPECT_EQ(got, c.entries) << c.text;
    }
}

// A NUL byte parts fields as a blank does, and the text goes on after it.
TEST(ServicesFile, TextWithNulBytesIsReadToItsSize) {
    const std::string text("a 1/tcp\0b 2/tcp\nc 3/tcp", 23);
    ServTable t;
    plat::readservices(t, text);
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(show(&t.entries[0]), "a 1/tcp b 2/tcp");
    EXPECT_EQ(show(&t.entries[1]), "c 3/tcp");
}

const char* const database = "first 10/tcp one uno\n"
                             "second 10/tcp two\n"
                             "first 10/udp\n"
                             "late 5/tcp one\n"
                             "Mixed 20/TCP\n"
                             "one 30/tcp\n";

TEST(ServicesTable, TheFirstEntryThatMatchesAnswers) {
    ServTable t;
    plat::readservices(t, database);
    EXPECT_EQ(show(byport(t, 10, "tcp")), "first 10/tcp one uno");
    EXPECT_EQ(show(byport(t, 10, "udp")), "first 10/udp");
    EXPECT_EQ(show(byport(t, 10, nullptr)), "first 10/tcp one uno");
    EXPECT_EQ(show(byport(t, 5, "tcp")), "late 5/tcp one");
    EXPECT_EQ(show(byport(t, 5, "udp")), "none");
    EXPECT_EQ(show(byport(t, 30, "")), "none");
    EXPECT_EQ(show(byport(t, 11, "tcp")), "none");
    EXPECT_EQ(show(plat::findservbyport(t, 0x10000 | plat::htons(10), "tcp")),
              "first 10/tcp one uno"); // the low 16 bits
    EXPECT_EQ(show(plat::findservbyname(t, "second", "tcp")), "second 10/tcp two");
    EXPECT_EQ(show(plat::findservbyname(t, "first", "udp")), "first 10/udp");
    EXPECT_EQ(show(plat::findservbyname(t, "first", nullptr)), "first 10/tcp one uno");
    EXPECT_EQ(show(plat::findservbyname(t, "late", "udp")), "none");
    EXPECT_EQ(show(plat::findservbyname(t, nullptr, "tcp")), "none");
}

TEST(ServicesTable, NamesAndProtocolsUnderEachRule) {
    struct Case {
        plat::ServRules rules;
        const char* name;
        const char* proto;
        const char* want;
    } cases[] = {
        // An alias of an earlier entry comes before a later entry's name.
        {{true, false, false}, "one", "tcp", "first 10/tcp one uno"},
        {{true, false, false}, "uno", "tcp", "first 10/tcp one uno"},
        {{true, false, false}, "two", "tcp", "second 10/tcp two"},
        {{false, false, false}, "one", "tcp", "one 30/tcp"},
        {{false, false, false}, "two", "tcp", "none"},
        {{true, false, false}, "mixed", "TCP", "none"},
        {{true, true, false}, "mixed", "TCP", "Mixed 20/TCP"},
        {{true, true, false}, "UNO", "tcp", "first 10/tcp one uno"},
        {{false, true, false}, "UNO", "tcp", "none"},
        {{true, false, false}, "Mixed", "tcp", "none"},
        {{true, false, true}, "Mixed", "tcp", "Mixed 20/TCP"},
        {{true, false, true}, "FIRST", "UDP", "none"},
        {{true, true, true}, "FIRST", "UDP", "first 10/udp"},
    };
    for (const Case& c : cases) {
        ServTable t;
        t.rules = c.rules;
        plat::readservices(t, database);
        EXPECT_EQ(show(plat::findservbyname(t, c.name, c.proto)), c.want)
            << c.name << "/" << c.proto << " aliases " << c.rules.aliases << " foldname "
            << c.rules.foldname << " foldproto " << c.rules.foldproto;
    }
    ServTable t;
    t.rules.foldproto = true;
    plat::readservices(t, database);
    EXPECT_EQ(show(byport(t, 20, "tcp")), "Mixed 20/TCP");
    EXPECT_EQ(show(byport(t, 10, "UDP")), "first 10/udp");
}

// Entries added one by one, as a backend adds what its system lists: the
// texts are copies, and an alias before any entry goes nowhere.
TEST(ServicesTable, EntriesAddedOneByOne) {
    ServTable t;
    plat::addalias(t, "stray");
    std::string name = "svc";
    plat::addservice(t, name, 4000, "tcp");
    plat::addalias(t, "alias");
    plat::addservice(t, "other", 3999, "udp");
    name = "xxx";
    plat::finishservices(t);
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(show(&t.entries[0]), "svc 4000/tcp alias");
    EXPECT_EQ(show(&t.entries[1]), "other 3999/udp");
    EXPECT_EQ(show(byport(t, 3999, "udp")), "other 3999/udp");
    EXPECT_EQ(show(plat::findservbyname(t, "stray", nullptr)), "none");
}

} // namespace

// The table is wanted only from the third distinct port a run looks up on;
// a port asked again (the lookup before a connect repeats the argument's)
// is no new one, and once wanted it stays so.
TEST(ServicesAsked, TheTableFromTheThirdPortOn) {
    struct Case {
        std::vector<std::uint16_t> ports;
        std::vector<bool> many; // askedmany's answer after each port
    } cases[] = {
        {{80, 80}, {false, false}},
        {{1234, 80, 80, 1234}, {false, false, false, false}},
        {{25, 24, 23, 25}, {false, false, true, true}},
        {{80, 443, 80, 443, 7}, {false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        plat::ServAsked a;
        for (std::size_t i = 0; i < c.ports.size(); ++i)
            EXPECT_EQ(plat::askedmany(a, c.ports[i]), c.many[i]) << "lookup " << i;
    }
}
