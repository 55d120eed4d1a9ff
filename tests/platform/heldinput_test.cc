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
