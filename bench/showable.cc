// The rewrite of received bytes above 126 to '.', timed in this process over
// a large buffer: of text, which the rewrite only reads, and of mixed bytes,
// every value in turn, which it rewrites. The plain loop stores on every
// byte without looking first. Quoted, with no target.
#include "support.h"

#include <cstring>

#include "pump/showable.h"

namespace bench {

namespace {

/// Text or every byte value in turn, total bytes of it.
std::vector<char> source(std::size_t total, bool mixed) {
    std::vector<char> v(total);
    const std::vector<char>& text = pattern();
    for (std::size_t i = 0; i < total; ++i)
        v[i] = mixed ? static_cast<char>(i & 0xFF) : text[i % text.size()];
    return v;
}

/// Every byte above 126 to '.', with a store on every byte.
void plainrewrite(char* bytes, std::size_t count) {
    auto* p = reinterpret_cast<unsigned char*>(bytes);
    for (std::size_t i = 0; i < count; ++i)
        p[i] = p[i] > 126 ? '.' : p[i];
}

/// Times one rewrite of a fresh copy of from, in blocks of the program's
/// largest receive; the copy is made before the clock starts.
Sample timed(const std::vector<char>& from, std::vector<char>& work, bool program) {
    std::memcpy(work.data(), from.data(), from.size());
    constexpr std::size_t step = 1 << 20;
    double start = now();
    for (std::size_t at = 0; at < work.size(); at += step) {
        std::size_t len = std::min(step, work.size() - at);
        if (program)
            makeshowable(work.data() + at, static_cast<std::int32_t>(len));
        else
            plainrewrite(work.data() + at, len);
    }
    double end = now();
    // Reads the result, so that no rewrite is left out.
    volatile char sink = work[work.size() / 2];
    (void)sink;
    return Sample{end - start, -1, end - start, true, ""};
}

} // namespace

void showable(const Config& c) {
    const std::size_t total = c.showablemib << 20;
    std::vector<char> work(total);
    for (bool mixed : {false, true}) {
        const std::vector<char> from = source(total, mixed);
        measure(
            mixed ? "rewrite above 126, mixed bytes" : "rewrite above 126, text",
            std::to_string(c.showablemib) + " MiB", c.rounds,
            [&] { return timed(from, work, true); }, [&] { return timed(from, work, false); },
            false, -1, "s", "%.3f", c.showablemib);
    }
}

} // namespace bench
