// The port block of random-order scanning.
#include "driver/scan.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"

namespace {

struct Block {
    std::vector<unsigned char> ports = std::vector<unsigned char>(65536, 0);
    unsigned char* data() { return ports.data(); }
};

} // namespace

TEST(Loadports, MarksTheWholeRangeAndNothingElse) {
    Block b;
    b.ports[20] = 2; // already done: loading makes it pending again
    loadports(b.data(), 20, 25);
    for (int p = 0; p < 65536; ++p)
        ASSERT_EQ(b.ports[p], (p >= 20 && p <= 25) ? 1 : 0) << p;
    loadports(b.data(), 65535, 65535);
    EXPECT_EQ(b.ports[65535], 1);
}

TEST(Pickport, FindsTheOnePendingPortByADrawOrTheSweep) {
    plat::srand(7);
    // 5 lies within the generator's range and is normally drawn; 40000 lies
    // above it and only the sweep reaches it.
    for (std::uint16_t port : {std::uint16_t{5}, std::uint16_t{40000}, std::uint16_t{65535}}) {
        Block b;
        b.ports[port] = 1;
        EXPECT_EQ(pickport(b.data()), port);
        EXPECT_EQ(b.ports[port], 2);
        EXPECT_EQ(pickport(b.data()), 0);
    }
}

TEST(Pickport, DrainsARangeWithEachPortOnce) {
    plat::srand(12345);
    Block b;
    loadports(b.data(), 100, 163);
    std::array<int, 64> hits{};
    for (int i = 0; i < 64; ++i) {
        std::uint16_t p = pickport(b.data());
        ASSERT_GE(p, 100);
        ASSERT_LE(p, 163);
        ++hits[p - 100];
    }
    for (int h : hits)
        EXPECT_EQ(h, 1);
    EXPECT_EQ(pickport(b.data()), 0);
}

TEST(Pickport, NeverReturnsZeroEvenWhenItsEntryIsPending) {
    Block b;
    b.ports[0] = 1;
    for (unsigned seed = 0; seed < 4; ++seed) {
        plat::srand(seed);
        EXPECT_EQ(pickport(b.data()), 0);
    }
}

TEST(Pickport, DrawsFromTheWholeSixteenBitRange) {
    // The generator gives 15 bits a value; a port above 32767 must come up
    // as often as one below it, not only in the final sweep.
    plat::srand(99);
    Block b;
    loadports(b.data(), 1, 65535);
    int above = 0;
    for (int i = 0; i < 2000; ++i)
        above += pickport(b.data()) > 32767 ? 1 : 0;
    EXPECT_GT(above, 850);
    EXPECT_LT(above, 1150);
}
