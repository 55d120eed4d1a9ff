// Port lookup against this machine's service database (http is 80/tcp with
// the alias www; ntp is 123/udp only).
#include "net/port.h"

#include <gtest/gtest.h>
#include <string>

#include "driver/startup.h"
#include "platform/socket.h"
#include "run/state.h"

namespace {

class Port : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (portrec == nullptr) // once per process: it also registers cleanup
            startup();
    }
    void SetUp() override { resetstate(); }
};

struct Case {
    const char* text;
    std::uint16_t want;
    const char* name; // portrec->name afterwards
};

TEST_F(Port, TextsInTcpMode) {
    const Case cases[] = {
        {"80", 80, "http"},
        {"http", 80, "http"},
        {"www", 80, "http"},
        {"80abc", 80, "http"},
        {" 80", 80, "http"},
        {"+80", 80, "http"},
        {"70000", 4464, "?"},
        {"-1", 65535, "?"},
        {"1", 1, "tcpmux"},
        {"0", 0, "?"},
        {"65536", 0, "?"},
        {"131072", 0, "?"},
        // Beyond 32 bits the number is the nearest end of that range first.
        {"2147483648", 65535, "?"},
        {"4294967296", 65535, "?"},
        {"4294967376", 65535, "?"},
        {"-4294967376", 0, "?"},
        {"no-such-service", 0, "?"},
        {"", 0, "?"},
        {"ntp", 0, "?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lookupport(c.text, 0), c.want) << c.text;
        EXPECT_STREQ(portrec->name, c.name) << c.text;
        if (c.want != 0) {
            EXPECT_EQ(portrec->number, c.want) << c.text;
            EXPECT_EQ(std::string(portrec->digits), std::to_string(c.want)) << c.text;
        }
    }
}

TEST_F(Port, UdpModeAsksForUdpEntries) {
    udpmode = 1;
    EXPECT_EQ(lookupport("ntp", 0), 123);
    EXPECT_STREQ(portrec->name, "ntp");
    EXPECT_EQ(lookupport("http", 0), 0);
    EXPECT_EQ(lookupport(nullptr, 123), 123);
    EXPECT_STREQ(portrec->name, "ntp");
    udpmode = 0;
    EXPECT_EQ(lookupport(nullptr, 123), 123);
    EXPECT_STREQ(portrec->name, "?");
}

TEST_F(Port, NumericUsesNoServiceNames) {
    numeric = 1;
    plat::WSASetLastError(0);
    EXPECT_EQ(lookupport("nonesuch", 0), 0);
    EXPECT_EQ(plat::WSAGetLastError(), 0) << "the service database was asked";
    EXPECT_EQ(lookupport("80", 0), 80);
    EXPECT_STREQ(portrec->name, "?");
    EXPECT_EQ(lookupport("http", 0), 0);
    EXPECT_EQ(lookupport(nullptr, 80), 80);
    EXPECT_STREQ(portrec->name, "?");
}

TEST_F(Port, ByNumber) {
    EXPECT_EQ(lookupport(nullptr, 80), 80);
    EXPECT_STREQ(portrec->name, "http");
    EXPECT_STREQ(portrec->digits, "80");
    EXPECT_EQ(lookupport(nullptr, 31337), 31337);
    EXPECT_STREQ(portrec->name, "?");
    EXPECT_STREQ(portrec->digits, "31337");
    EXPECT_EQ(lookupport(nullptr, 65535), 65535);
}

TEST_F(Port, BothOrNeitherFailAndAFailureKeepsTheLastNumber) {
    ASSERT_EQ(lookupport("80", 0), 80);
    EXPECT_EQ(lookupport("80", 80), 0);
    EXPECT_STREQ(portrec->name, "?");
    EXPECT_EQ(lookupport(nullptr, 0), 0);
    EXPECT_EQ(lookupport("nonesuch", 0), 0);
    EXPECT_STREQ(portrec->name, "?");
    EXPECT_STREQ(portrec->digits, "80");
    EXPECT_EQ(portrec->number, 80);
}

} // namespace
