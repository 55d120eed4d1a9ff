// Traffic hex dump: every byte written to standard output, as lines of
// offset, hexadecimal and text in the -o file.
#include "pump/dump.h"

#include <cstring>

#include "diag/diag.h"
#include "platform/console.h"
#include "run/state.h"

namespace {

constexpr char hexdigits[] = "0123456789abcdef";
constexpr std::int32_t bytesperline = 16;
constexpr int hexstart = 11;  // first hexadecimal group
constexpr int textstart = 61; // first text byte
constexpr int fullline = 78;  // length of a line of 16 bytes

// The lines of one call are built side by side in dumpline and written
// together; a longer call is written a buffer-full at a time.
constexpr std::int32_t blocksize = dumplinesize;
static_assert(blocksize % fullline == 0 && blocksize >= 2 * fullline);

/// Writes the whole of the built lines to the dump file. A write that
/// reports fewer bytes than asked is continued with the rest; a failing
/// write, or one that writes nothing, ends the run.
void writelines(const char* lines, std::uint32_t len) {
    std::uint32_t done = 0;
    while (done < len) {
        std::uint32_t written = 0;
        if (plat::WriteFile(dumpfile, lines + done, len - done, &written, nullptr) == 0 ||
            written == 0 || written > len - done)
            fatal("ofd write err");
        done += written;
    }
}

/// Per byte value, as stored: its two hexadecimal digits, a blank and its
/// text form, so that a byte of a line takes one table look-up.
struct Bytetable {
    char group[256][4];
};

constexpr Bytetable makebytetable() {
    Bytetable t{};
    for (int c = 0; c < 256; ++c) {
        t.group[c][0] = hexdigits[c >> 4];
        t.group[c][1] = hexdigits[c & 0x0f];
        t.group[c][2] = ' ';
        t.group[c][3] = (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
    return t;
}

constexpr Bytetable bytetable = makebytetable();

/// Builds the line of n bytes (1 to 16) at line and returns its length.
/// Inlined, so that the full lines are built with n known.
[[gnu::always_inline]] inline int buildline(char* line, std::uint32_t offset,
                                            const unsigned char* p, std::int32_t n) {
    // The bytes are copied first, as each store to the line could change
    // them as far as the compiler knows.
    unsigned char data[bytesperline];
    std::memcpy(data, p, static_cast<std::size_t>(n));
    line[0] = '<';
    line[1] = ' ';
    // The offset in eight hexadecimal digits and a blank, at 2 to 10.
    for (int i = 0; i < 4; ++i)
        std::memcpy(line + 2 + 2 * i, bytetable.group[(offset >> (24 - 8 * i)) & 0xff], 2);
    line[10] = ' ';
    // A group is stored four bytes wide: its fourth byte is overwritten by
    // the next group, or by the blanks or the '#' after the last.
    for (std::int32_t i = 0; i < n; ++i) {
        const char* g = bytetable.group[data[i]];
        std::memcpy(line + hexstart + 3 * i, g, 4);
        line[textstart + i] = g[3];
    }
    std::memset(line + hexstart + 3 * n, ' ', static_cast<std::size_t>(3 * (bytesperline - n)));
    line[59] = '#';
    line[60] = ' ';
    line[textstart + n] = '\n';
    return textstart + n + 1;
}

} // namespace

void oprint(const char* bytes, std::int32_t count) {
    if (count <= 0)
        return;
    // The callers count the bytes only after the dump, so rcvdcount is the
    // offset of the first of them; the column shows its low 32 bits, and
    // so wraps to 00000000 after each 4 GiB.
    auto offset = static_cast<std::uint32_t>(rcvdcount);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::int32_t used = 0;
    while (count > 0) {
        const std::int32_t n = count > bytesperline - 1 ? bytesperline : count;
        if (used > blocksize - fullline) {
            writelines(dumpline, static_cast<std::uint32_t>(used));
            used = 0;
        }
        used += n == bytesperline ? buildline(dumpline + used, offset, p, bytesperline)
                                  : buildline(dumpline + used, offset, p, n);
        offset += static_cast<std::uint32_t>(n);
        p += n;
        count -= n;
    }
    writelines(dumpline, static_cast<std::uint32_t>(used));
}
