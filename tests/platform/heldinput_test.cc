// The held input of a console's lines: where a line ends, what stays held,
// and the end of input.
#include "platform/heldinput.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

/// The lines gets hands out of text (then the input's end, when ended),
/// with room characters at most a line; "<end>" for an end handed on, and
/// "<wait>" where no line is complete yet.
std::vector<std::string> linesof(const std::string& text, bool ended, std::uint32_t room) {
    char bytes[64];
    std::memcpy(bytes, text.data(), text.size());
    plat::HeldInput in{bytes, sizeof bytes, 0, static_cast<std::uint32_t>(text.size()),
                       ended, false};
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i) {
        bool complete;
        const std::uint32_t len = plat::heldline(in, room, &complete);
        if (!complete) {
            out.push_back("<wait>");
            break;
        }
        char buf[64];
        out.push_back(plat::handline(in, buf, len, room) == nullptr ? "<end>" : buf);
        if (out.back() == "<end>")
            break;
    }
    return out;
}

} // namespace

TEST(HeldInput, LinesEndAtTheirNewlineTheirRoomOrTheInputsEnd) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* text;
        bool ended;
        std::uint32_t room;
        Lines lines;
    } cases[] = {
        {"ab\ncd\n", false, 10, {"ab", "cd", "<wait>"}},
        {"ab\ncd", false, 10, {"ab", "<wait>"}},
        {"\n\nx", false, 10, {"", "", "<wait>"}},
        // A line that fills the room: a newline right after it is its end.
        {"abcd\nef\n", false, 4, {"abcd", "ef", "<wait>"}},
        {"abcdef\n", false, 4, {"abcd", "ef", "<wait>"}},
        // The end after part of a line ends that line; what comes later is
        // read anew. An end with nothing before it is handed on.
        {"ab", true, 10, {"ab", "<wait>"}},
        {"ab\ncd", true, 10, {"ab", "cd", "<wait>"}},
        {"", true, 10, {"<end>"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(linesof(c.text, c.ended, c.room), c.lines) << c.text << " room " << c.room;
}

TEST(HeldInput, RoomMovesWhatIsHeldToTheFront) {
    char bytes[8] = {'a', 'b', 'c', 'd', 'e'};
    plat::HeldInput in{bytes, sizeof bytes, 2, 3, false, false};
    EXPECT_EQ(plat::heldroom(in), 5u);
    EXPECT_EQ(in.at, 0u);
    EXPECT_EQ(std::string(bytes, 3), "cde");
}

// A line that fills the room is handed out before its newline has come (a
// terminal line as long as the room, the newline read later): the newline,
// when it comes, ends that line and is no empty line of its own.
TEST(HeldInput, ANewlineAfterALineThatFilledTheRoomEndsThatLine) {
    char bytes[16] = {'a', 'b', 'c', 'd'};
    plat::HeldInput in{bytes, sizeof bytes, 0, 4, false, false};
    bool complete = false;
    char buf[16];
    std::uint32_t len = plat::heldline(in, 4, &complete);
    ASSERT_TRUE(complete);
    EXPECT_STREQ(plat::handline(in, buf, len, 4), "abcd");
    len = plat::heldline(in, 4, &complete);
    EXPECT_FALSE(complete) << "nothing more is held yet";
    // The rest arrives: the newline, then a line of its own.
    ASSERT_GE(plat::heldroom(in), 4u);
    std::memcpy(bytes + in.at + in.len, "\nef\n", 4);
    in.len += 4;
    len = plat::heldline(in, 4, &complete);
    ASSERT_TRUE(complete);
    EXPECT_STREQ(plat::handline(in, buf, len, 4), "ef");
}
