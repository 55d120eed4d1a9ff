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

/// Writes the text from *text up to seq, as much as standard output takes
/// without waiting: a short write goes on with the rest. ansitail when it is
/// all written; otherwise wouldwait or ansifailed, with *text where the
/// unwritten text starts.
int writetext(char** text, char* seq) {
    while (*text < seq) {
        int n = plat::writenowait(1, *text, static_cast<unsigned>(seq - *text));
        if (n == plat::wouldwait)
            return plat::wouldwait;
        if (n <= 0)
            return ansifailed;
        if (n > seq - *text)
            n = static_cast<int>(seq - *text);
        bookoutput(*text, n);
        *text += n;
    }
    return ansitail;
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

/// The end of the rendering of a block: a change that no text follows is
/// sent on its own (on a terminal the sequence of a change may wait for the
/// next write, to go out with it). ansitail, or wouldwait.
int finish(AnsiBlock* b, char* pos, std::int32_t count) {
    if (b->unsent && count == 0 && plat::writenowait(1, pos, 0) == plat::wouldwait)
        return plat::wouldwait;
    b->unsent = false;
    return ansitail;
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

void ansistart(AnsiBlock* b, bool console) {
    *b = AnsiBlock{defaultattr, false, true, console, false};
}

int applyansi(AnsiBlock* b, char** pos, std::int32_t* count) {
    char* const end = *pos + *count;
    for (;;) {
        // The change of the sequence before the text at *pos is made first:
        // the console has the attribute before the text is written.
        if (b->due) {
            if (plat::setattrnowait(consoleout, b->attr) == plat::wouldwait)
                return plat::wouldwait;
            b->due = false; // made, or no console: the change shows nowhere
            b->unsent = true;
        }
        char* seq = b->searching ? findesc(*pos, end) : nullptr;
        if (seq == nullptr) {
            // Not searched again: a zero byte ends the search for the block.
            b->searching = false;
            return finish(b, *pos, *count);
        }
        const int rc = writetext(pos, seq);
        *count = static_cast<std::int32_t>(end - *pos);
        if (rc != ansitail)
            return rc;
        char* after = applyparams(seq, end, &b->attr);
        // Black on black is never set: 0 stands for the console's own colours.
        if (b->attr == 0)
            b->attr = defaultattr;
        b->due = b->console;
        *pos = after;
        *count = static_cast<std::int32_t>(end - after);
    }
}
