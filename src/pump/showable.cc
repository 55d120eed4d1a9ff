// Received bytes above 126 reach standard output as '.': the check for such
// bytes and their rewrite, over whole blocks, with text left untouched.
#include "pump/showable.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/// True when a byte of the block is above 126. Only reads.
bool anyunshowable(const unsigned char* p, std::int32_t count) {
    std::int32_t i = 0;
#if defined(__SSE2__)
    const __m128i del = _mm_set1_epi8(127);
    for (; i + 64 <= count; i += 64) {
        __m128i acc = _mm_setzero_si128();
        for (int k = 0; k < 64; k += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
            // 128 to 255 have their top bit set; 127 is found by comparison.
            acc = _mm_or_si128(acc, _mm_or_si128(v, _mm_cmpeq_epi8(v, del)));
        }
        if (_mm_movemask_epi8(acc) != 0)
            return true;
    }
#else
    for (; i + 8 <= count; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // A byte of 127 turns its top bit on when 1 is added; a carry out of
        // a byte only happens from 255, which has its top bit on already.
        if (((w | (w + 0x0101010101010101ull)) & 0x8080808080808080ull) != 0)
            return true;
    }
#endif
    for (; i < count; ++i)
        if (p[i] > 126)
            return true;
    return false;
}

/// Replaces every byte above 126 by '.'. Looks first and writes only the
/// blocks that hold such a byte, so that text passes through untouched.
void makeshowable(char* bytes, std::int32_t count) {
    auto* p = reinterpret_cast<unsigned char*>(bytes);
    constexpr std::int32_t chunk = 1024;
    for (std::int32_t at = 0; at < count; at += chunk) {
        std::int32_t len = count - at < chunk ? count - at : chunk;
        if (!anyunshowable(p + at, len))
            continue;
        for (std::int32_t i = at; i < at + len; ++i) {
            unsigned char c = p[i];
            p[i] = c > 126 ? '.' : c; // a store on every byte lets this loop vectorize
        }
    }
}
