// ANSI colour rendering: "ESC [ ... m" sequences in received data become
// console text attributes instead of output.
#include "pump/ansi.h"

#include <array>

#include "platform/console.h"
#include "pump/tally.h"
#include "run/state.h"

namespace {

constexpr char esc = 27;

// Attribute bits of the colour parameters 30-37 and 40-47.
constexpr std::array<std::uint16_t, 8> fgbits{0, 4, 2, 6, 1, 5, 3, 7};
constexpr std::array<std::uint16_t, 8> bgbits{0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70};

/// The first ESC from p on, or nullptr when the pending output ends or a
/// zero byte comes first.
char* findesc(char* p, char* end) {
    for (; p < end && *p != 0; ++p)
        if (*p == esc)
            return p;
    return nullptr;
}

bool isblank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/// Writes the text from *text up to seq, all of it: a short write goes on
/// with the rest. False when standard output takes nothing; *text is then
/// where the unwritten text starts.
bool writetext(char** text, char* seq) {
    while (*text < seq) {
        int n = plat::_write(1, *text, static_cast<unsigned>(seq - *text));
        if (n <= 0)
            return false;
        if (n > seq - *text)
            n = static_cast<int>(seq - *text);
        bookoutput(*text, n);
        *text += n;
    }
    return true;
}

/// Applies the parameters of the sequence at seq, up to its 'm' or the end
/// of the pending output, to attr; returns where the bytes after it start.
char* applyparams(char* seq, char* end, std::uint16_t* attr) {
    // The parameters start two bytes after the ESC; the byte right after
    // it (normally '[') is not looked at.
    char* p = end - seq > 2 ? seq + 2 : end;
    while (p < end && *p != 'm') {
        *attr = sgrattribute(*attr, ansiparam(p, end));
        while (p < end && *p != ';' && *p != 'm')
            ++p;
        if (p == end || *p == 'm')
            break;
        ++p; // past the ';' to the next parameter
    }
    return p < end ? p + 1 : end;
}

} // namespace

std::uint32_t ansiparam(const char* p, const char* end) {
    while (p < end && isblank(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    std::uint32_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    return negative ? 0u - value : value;
}

std::uint16_t sgrattribute(std::uint16_t attr, std::uint32_t value) {
    if (value == 0 || value % 10 == 9)
        return 0;
    if (value >= 30 && value <= 37)
        return static_cast<std::uint16_t>((attr & ~0x07u) | fgbits[value - 30]);
    if (value >= 40 && value <= 47)
        return static_cast<std::uint16_t>((attr & ~0x70u) | bgbits[value - 40]);
    if (value == 4 || value == 7 || value == 24 || value == 27)
        return static_cast<std::uint16_t>(((attr << 4) & 0xff) | ((attr >> 4) & 0x0f));
    if (value == 21 || value == 22 || value == 25)
        return static_cast<std::uint16_t>(attr & ~0x08u);
    if (value == 1 || value == 2 || value == 5)
        return static_cast<std::uint16_t>(attr | 0x08u);
    return attr;
}

void applyansi(char** pos, std::int32_t* count) {
    if (*count <= 0)
        return;
    char* const end = *pos + *count;
    char* seq = findesc(*pos, end);
    if (seq == nullptr)
        return;
    std::uint16_t attr = defaultattr;
    char* text = *pos;
    for (;;) {
        // The text before the sequence. When standard output takes nothing,
        // rendering stops and the unwritten text and everything after it
        // stay pending, for the pump to retry (and render again) on its next
        // pass.
        if (!writetext(&text, seq)) {
            *pos = text;
            *count = static_cast<std::int32_t>(end - text);
            return;
        }
        char* after = applyparams(seq, end, &attr);

        // Black on black is never set: 0 stands for the console's own colours.
        if (attr == 0)
            attr = defaultattr;
        plat::SetConsoleTextAttribute(consoleout, attr);

        seq = findesc(after, end);
        if (seq == nullptr) {
            *pos = after;
            *count = static_cast<std::int32_t>(end - after);
            return;
        }
        text = after;
    }
}
