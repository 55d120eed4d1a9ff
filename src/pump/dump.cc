// Traffic hex dump: every byte written to standard output, as lines of
// offset, hexadecimal and text in the -o file.
#include "pump/dump.h"

#include "diag/diag.h"
#include "platform/console.h"
#include "run/state.h"

namespace {

constexpr char hexdigits[] = "0123456789abcdef";
constexpr std::int32_t bytesperline = 16;
constexpr int hexstart = 11;  // first hexadecimal group
constexpr int textstart = 61; // first text byte
constexpr int fullline = 78;  // length of a line of 16 bytes

// The lines of one call are built side by side and written together: room
// for the lines of the largest block the pump hands over (8192 bytes) and a
// short line. A longer call is written a buffer-full at a time.
constexpr std::int32_t blockbytes = 8192;
constexpr std::int32_t blocksize = (blockbytes / bytesperline + 1) * fullline;

char* dumpblock; // allocated at the first call, kept for the run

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

/// Builds the line of n bytes (1 to 16) at offset at line and returns its
/// length.
int buildline(char* line, std::uint32_t offset, const unsigned char* p, std::int32_t n) {
    line[0] = '<';
    line[1] = ' ';
    // The offset in eight hexadecimal digits and a blank, at 2 to 10.
    for (int i = 0; i < 8; ++i)
        line[2 + i] = hexdigits[(offset >> (28 - 4 * i)) & 0x0f];
    line[10] = ' ';
    for (std::int32_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        line[hexstart + 3 * i] = hexdigits[c >> 4];
        line[hexstart + 3 * i + 1] = hexdigits[c & 0x0f];
        line[hexstart + 3 * i + 2] = ' ';
        line[textstart + i] = (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
    for (int i = hexstart + 3 * n; i < 59; ++i)
        line[i] = ' ';
    line[59] = '#';
    line[60] = ' ';
    line[textstart + n] = '\n';
    return textstart + n + 1;
}

} // namespace

void oprint(const char* bytes, std::int32_t count) {
    if (count <= 0)
        return;
    if (dumpblock == nullptr)
        dumpblock = static_cast<char*>(Hmalloc(blocksize));
    // The callers count the bytes only after the dump, so rcvdcount is the
    // offset of the first of them.
    auto offset = static_cast<std::uint32_t>(rcvdcount);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::int32_t used = 0;
    while (count > 0) {
        const std::int32_t n = count > bytesperline - 1 ? bytesperline : count;
        if (used > blocksize - fullline) {
            writelines(dumpblock, static_cast<std::uint32_t>(used));
            used = 0;
        }
        used += buildline(dumpblock + used, offset, p, n);
        offset += static_cast<std::uint32_t>(n);
        p += n;
        count -= n;
    }
    writelines(dumpblock, static_cast<std::uint32_t>(used));
}
