// The rewrite of received bytes above 126: which bytes turn into '.', at
// every place of a block, across the 64-byte steps of the check and the
// 1024-byte chunks of the rewrite.
#include "pump/showable.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Placed {
    std::int32_t at;
    unsigned char byte;
};

struct Case {
    const char* name;
    std::int32_t size;
    std::vector<Placed> placed; // bytes put into a block of text
    bool unshowable;            // what anyunshowable finds
};

/// A block of printable text of the given size, then the placed bytes.
std::string blockof(const Case& c) {
    std::string s;
    for (std::int32_t i = 0; i < c.size; ++i)
        s.push_back(static_cast<char>(' ' + i % 95));
    for (const Placed& p : c.placed)
        s[static_cast<std::size_t>(p.at)] = static_cast<char>(p.byte);
    return s;
}

const Case cases[] = {
    {"empty", 0, {}, false},
    {"text", 3000, {}, false},
    {"tilde stays", 100, {{10, 0x7E}}, false},
    {"nul and control stay", 100, {{0, 0x00}, {1, 0x01}, {99, 0x1F}}, false},
    {"del", 100, {{50, 0x7F}}, true},
    {"0x80", 100, {{0, 0x80}}, true},
    {"0xff", 100, {{99, 0xFF}}, true},
    {"last byte of a 64 step", 128, {{63, 0xFF}}, true},
    {"first byte of the second 64 step", 128, {{64, 0x7F}}, true},
    {"in the tail after the 64 steps", 70, {{69, 0x80}}, true},
    {"del in the tail", 70, {{66, 0x7F}}, true},
    {"del in a short block", 5, {{4, 0x7F}}, true},
    {"last byte of a chunk", 2048, {{1023, 0x80}}, true},
    {"first byte of the next chunk", 2048, {{1024, 0xFF}}, true},
    {"run across a chunk edge",
     2100,
     {{1020, 0x80},
      {1021, 0x90},
      {1022, 0xA0},
      {1023, 0xB0},
      {1024, 0xC0},
      {1025, 0xD0},
      {1026, 0x7F}},
     true},
    {"one in the third chunk only", 3000, {{2049, 0x7F}, {2500, 0x7E}}, true},
};

TEST(Showable, BytesAbove126BecomeDotsAndTextStays) {
    for (const Case& c : cases) {
        std::string in = blockof(c);
        EXPECT_EQ(anyunshowable(reinterpret_cast<const unsigned char*>(in.data()), c.size),
                  c.unshowable)
            << c.name;
        std::string want = blockof(c);
        for (const Placed& p : c.placed)
            if (p.byte > 126)
                want[static_cast<std::size_t>(p.at)] = '.';
        std::string out = in;
        makeshowable(out.data(), c.size);
        EXPECT_EQ(out, want) << c.name;
    }
}

TEST(Showable, EveryByteValueAtAnOddStart) {
    // All 256 values after one byte, so that no load of the check is aligned.
    std::string in(1 + 256 + 5, 'x');
    for (int v = 0; v < 256; ++v)
        in[static_cast<std::size_t>(1 + v)] = static_cast<char>(v);
    std::string out = in;
    makeshowable(out.data() + 1, 256);
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(static_cast<unsigned char>(out[static_cast<std::size_t>(1 + v)]),
                  v > 126 ? '.' : v)
            << v;
    EXPECT_EQ(out.substr(257), in.substr(257));
    EXPECT_EQ(out[0], 'x');
    // The check sees only the count it is given: all of 0 to 126 pass.
    EXPECT_FALSE(anyunshowable(reinterpret_cast<const unsigned char*>(in.data()) + 1, 127));
    EXPECT_TRUE(anyunshowable(reinterpret_cast<const unsigned char*>(in.data()) + 1, 128));
}

} // namespace
