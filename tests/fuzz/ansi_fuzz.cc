// Fuzzes the colour rendering: any pending output and default attribute.
// The text it writes holds no escape or zero byte, comes from the pending
// output in order, is counted and dumped exactly; what it hands back is the
// tail of the pending output; nothing is read outside it.
#include <cstring>
#include <memory>
#include <vector>

#include "diag/diag.h"
#include "fuzzio.h"
#include "pump/ansi.h"
#include "run/state.h"

namespace {

int out = -1;
int dump = -1;

bool setup() {
    out = fuzzio::memfile("stdout");
    dump = fuzzio::memfile("dump");
    if (out < 0 || dump < 0 || ::dup2(out, 1) != 1)
        return false;
    resetstate();
    dumpline = static_cast<char*>(Hmalloc(100));
    dumpfile = dump;
    hexdump = 1;
    consoleout = 1;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool ready = setup();
    fuzzio::check(ready, "setup");
    // 2 bytes of default attribute, then the pending output.
    if (size < 2 || size > 8202)
        return 0;
    std::memcpy(&defaultattr, data, 2);
    const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t n = input.size();
    std::unique_ptr<char[]> buf(new char[n]); // exact size
    std::memcpy(buf.get(), input.data(), n);

    fuzzio::empty(out);
    fuzzio::empty(dump);
    rcvdcount = 0;
    char* pos = buf.get();
    std::int32_t count = static_cast<std::int32_t>(n);
    applyansi(&pos, &count);

    fuzzio::check(pos >= buf.get() && pos <= buf.get() + n, "position inside");
    fuzzio::check(count == buf.get() + n - pos, "count to the end");
    fuzzio::check(std::memcmp(buf.get(), input.data(), n) == 0, "pending output unchanged");
    const std::string written = fuzzio::contents(out);
    fuzzio::check(written.find('\x1b') == std::string::npos, "no escape written");
    fuzzio::check(written.find('\0') == std::string::npos, "no zero written");
    fuzzio::check(rcvdcount == static_cast<std::int32_t>(written.size()), "count");
    // The written text is taken in order from before the handed-back tail.
    size_t j = 0;
    for (size_t i = 0; i < static_cast<size_t>(pos - buf.get()) && j < written.size(); ++i)
        if (input[i] == written[j])
            ++j;
    fuzzio::check(j == written.size(), "text in order");
    // Each piece is dumped as it is written: the dump holds the written
    // bytes, whatever the pieces.
    const std::string lines = fuzzio::contents(dump);
    std::string dumped;
    for (size_t at = 0; at < lines.size();) {
        const size_t nl = lines.find('\n', at + 61);
        fuzzio::check(nl != std::string::npos && nl - at >= 62 && nl - at <= 77, "dump line");
        const size_t take = nl - at - 61;
        std::vector<size_t> one{take};
        fuzzio::checkdump(lines.substr(at, nl + 1 - at), written.substr(dumped.size(), take),
                          static_cast<std::uint32_t>(dumped.size()), one.data(), 1);
        dumped += written.substr(dumped.size(), take);
        at = nl + 1;
    }
    fuzzio::check(dumped == written, "dump holds the written text");
    // Without an escape before the first zero byte nothing changes.
    const size_t zero = input.find('\0');
    const size_t esc = input.find('\x1b');
    if (esc == std::string::npos || (zero != std::string::npos && zero < esc))
        fuzzio::check(pos == buf.get() && written.empty(), "nothing to render");
    return 0;
}
