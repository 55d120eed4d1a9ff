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

/// Writes the whole line to the dump file. A write that reports fewer bytes
/// than asked is continued with the rest; a failing write, or one that
/// writes nothing, ends the run.
void writeline(const char* line, std::uint32_t len) {
    std::uint32_t done = 0;
    while (done < len) {
        std::uint32_t written = 0;
        if (plat::WriteFile(dumpfile, line + done, len - done, &written, nullptr) == 0 ||
            written == 0 || written > len - done)
            fatal("ofd write err");
        done += written;
    }
}

} // namespace

void oprint(const char* bytes, std::int32_t count) {
    char* line = dumpline;
    line[0] = '<';
    line[1] = ' ';
    line[59] = '#';
    line[60] = ' ';
    // The callers count the bytes only after the dump, so rcvdcount is the
    // offset of the first of them.
    auto offset = static_cast<std::uint32_t>(rcvdcount);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    while (count > 0) {
        const std::int32_t n = count > bytesperline - 1 ? bytesperline : count;
        const int len = 62 + n;
        for (int i = hexstart + 3 * n; i < 59; ++i)
            line[i] = ' ';
        // The offset in eight hexadecimal digits and a blank, at 2 to 10.
        for (int i = 0; i < 8; ++i)
            line[2 + i] = hexdigits[(offset >> (28 - 4 * i)) & 0x0f];
        line[10] = ' ';
        offset += static_cast<std::uint32_t>(n);
        for (std::int32_t i = 0; i < n; ++i) {
            const unsigned char c = p[i];
            line[hexstart + 3 * i] = hexdigits[c >> 4];
            line[hexstart + 3 * i + 1] = hexdigits[c & 0x0f];
            line[hexstart + 3 * i + 2] = ' ';
            line[textstart + i] = (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
        }
        line[textstart + n] = '\n';
        writeline(line, static_cast<std::uint32_t>(len));
        p += n;
        count -= n;
    }
}
