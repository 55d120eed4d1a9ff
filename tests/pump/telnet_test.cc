// Telnet refusal: the replies a received block draws, in order, on netsock.
#include "pump/telnet.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/fixtures.h"
#include "platform/socket.h"
#include "run/state.h"

namespace {

using Bytes = std::vector<unsigned char>;

/// The bytes the peer receives when answertelnet scans block on netsock,
/// one end of a fresh loopback connection. Fails the test when block is
/// changed.
Bytes answer(const Bytes& block) {
    Bytes got;
    contract::TcpPair tcp;
    EXPECT_TRUE(tcp.ready());
    netsock = tcp.client;

    Bytes copy = block; // exact size, so a read past the end shows
    answertelnet(copy.data(), static_cast<std::int32_t>(copy.size()));
    EXPECT_EQ(copy, block);

    plat::shutdown(netsock, 1);
    char buf[256];
    int n;
    while ((n = plat::recv(tcp.server, buf, sizeof buf, 0)) > 0)
        got.insert(got.end(), buf, buf + n);
    netsock = -1;
    return got;
}

struct Telnet : testing::Test {
    plat::WSAData data;
    void SetUp() override {
        resetstate();
        ASSERT_EQ(plat::WSAStartup(0x0101, &data), 0);
    }
    void TearDown() override {
        plat::WSACleanup();
        resetstate();
    }
};

} // namespace

TEST_F(Telnet, AnswersEveryRequestWithARefusal) {
    struct Case {
        const char* name;
        Bytes block;
        Bytes replies;
    } cases[] = {
        {"DO", {255, 253, 1}, {255, 252, 1}},
        {"DONT", {255, 254, 1}, {255, 252, 1}},
        {"WILL", {255, 251, 1}, {255, 254, 1}},
        {"WONT", {255, 252, 1}, {255, 254, 1}},
        {"two in order", {255, 251, 3, 255, 253, 24}, {255, 254, 3, 255, 252, 24}},
        {"amid data", {'a', 255, 253, 31, 'b', 'c', 255, 251, 1, 'd'}, {255, 252, 31, 255, 254, 1}},
        {"doubled IAC", {255, 255, 253, 1}, {}},
        {"sub-negotiation", {255, 250, 24, 1, 255, 240, 255, 253, 3}, {255, 252, 3}},
        {"option 255", {255, 253, 255, 255, 253, 1}, {255, 252, 255, 255, 252, 1}},
        {"no IAC", {'h', 'i', 253, 1, 251}, {}},
    };
    for (const Case& c : cases) {
        sentcount = 0;
        EXPECT_EQ(answer(c.block), c.replies) << c.name;
        EXPECT_EQ(sentcount, 0) << c.name; // replies are not counted
    }
}

TEST_F(Telnet, RequestCutByTheEndOfTheBlockIsNotAnswered) {
    struct Case {
        const char* name;
        Bytes block;
        Bytes replies;
    } cases[] = {
        {"IAC last", {'x', 255}, {}},
        {"option missing", {255, 253}, {}},
        {"after a whole request", {255, 253, 1, 255, 251}, {255, 252, 1}},
        // The rest of a cut request, at the start of the next block, is data.
        {"next block", {1, 'x'}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer(c.block), c.replies) << c.name;
}

// On a socket that takes nothing more (non-blocking, its peer not reading),
// the refusals wait in the queue, nothing is lost, and they go out in order
// once the peer reads; the wait leaves no error behind.
TEST_F(Telnet, RefusalsTheSocketCannotTakeYetWaitAndGoOutInOrder) {
    contract::TcpPair tcp;
    ASSERT_TRUE(tcp.ready());
    netsock = tcp.client;
    const plat::SOCKET peer = tcp.server;
    std::uint32_t on = 1;
    ASSERT_EQ(plat::ioctlsocket(netsock, plat::fionbio, &on), 0);
    // Fill the connection.
    const std::string filler(65536, 'f');
    std::size_t filled = 0;
    for (int i = 0; i < 20000; ++i) {
        int n = plat::send(netsock, filler.data(), 65536, 0);
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(plat::WSAGetLastError(), plat::wsaewouldblock);
    plat::WSASetLastError(0);

    Bytes block;
    Bytes want;
    for (unsigned char opt = 0; opt < 200; ++opt) {
        block.insert(block.end(), {255, 253, opt});
        want.insert(want.end(), {255, 252, opt});
    }
    answertelnet(block.data(), static_cast<std::int32_t>(block.size()));
    EXPECT_EQ(telnetqueued(), 600);
    EXPECT_EQ(plat::WSAGetLastError(), 0);
    EXPECT_FALSE(telnetflush());
    EXPECT_EQ(telnetqueued(), 600);

    // The peer takes the filler, then the refusals come, all and in order.
    Bytes got;
    char buf[65536];
    for (int i = 0; i < 100000 && got.size() < filled + want.size(); ++i) {
        telnetflush();
        int n = plat::recv(peer, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(telnetqueued(), 0);
    ASSERT_EQ(got.size(), filled + want.size());
    EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(filled), got.end()), want);
    netsock = -1;
}
