// Shared pieces of the fuzz targets: the property check and a dump reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The checks below are the fuzz targets' own code, not the code under test:
// left out of the coverage that guides the runs, they neither steer the
// fuzzer nor slow each run down with a trace of every comparison.
#define FUZZIO_NOTRACE __attribute__((no_sanitize("coverage")))

namespace fuzzio {

/// Stops the run as a crash when a property does not hold.
FUZZIO_NOTRACE inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

FUZZIO_NOTRACE inline int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/// Checks that dump holds well-formed lines for exactly the bytes, each call
/// of the dump in calls (sizes in order) starting a line, offsets from start;
/// aborts otherwise.
FUZZIO_NOTRACE inline void checkdump(const std::string& dump, const std::string& bytes,
                                     std::uint32_t start, const size_t* calls, size_t ncalls) {
    size_t at = 0, i = 0;
    std::uint32_t offset = start;
    for (size_t c = 0; c < ncalls; ++c) {
        size_t left = calls[c];
        while (left > 0) {
            const size_t take = left > 16 ? 16 : left;
            const size_t len = 62 + take;
            check(dump.size() >= at + len, "line present");
            const char* line = dump.data() + at;
            char head[16];
            std::snprintf(head, sizeof head, "< %8.8x ", offset);
            check(std::string(line, 11) == head, "line head");
            for (size_t k = 0; k < take; ++k) {
                const unsigned char b = static_cast<unsigned char>(bytes[i + k]);
                check(hexval(line[11 + 3 * k]) == b >> 4, "high digit");
                check(hexval(line[12 + 3 * k]) == (b & 15), "low digit");
                check(line[13 + 3 * k] == ' ', "group blank");
                const char text = (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
                check(line[61 + k] == text, "text column");
            }
            for (size_t k = 11 + 3 * take; k < 59; ++k)
                check(line[k] == ' ', "padding");
            check(line[59] == '#' && line[60] == ' ', "text mark");
            check(line[61 + take] == '\n', "line end");
            at += len;
            i += take;
            left -= take;
            offset += static_cast<std::uint32_t>(take);
        }
    }
    check(at == dump.size(), "nothing after the last line");
    check(i == bytes.size(), "every byte dumped");
}

} // namespace fuzzio
