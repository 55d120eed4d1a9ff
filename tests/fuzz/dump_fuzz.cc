// Fuzzes the dump lines: any bytes, split into calls at any points and from
// any starting offset, come out as well-formed lines holding exactly them.
#include <cstring>
#include <vector>

#include "diag/diag.h"
#include "fuzzio.h"
#include "pump/dump.h"
#include "run/state.h"

namespace {

int dump = -1;

bool setup() {
    resetstate();
    dumpline = static_cast<char*>(Hmalloc(100));
    dump = fuzzio::memfile("dump");
    dumpfile = dump;
    return dump > 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool ready = setup();
    fuzzio::check(ready, "setup");
    // 4 bytes of starting offset, 1 byte of split size, then the data.
    if (size < 5 || size > 65536)
        return 0;
    std::uint32_t start;
    std::memcpy(&start, data, 4);
    const size_t split = data[4] == 0 ? size : data[4];
    const std::string bytes(reinterpret_cast<const char*>(data) + 5, size - 5);

    fuzzio::empty(dump);
    rcvdcount = static_cast<std::int32_t>(start);
    std::vector<size_t> calls;
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = bytes.size() - at < split ? bytes.size() - at : split;
        std::vector<char> piece(bytes.begin() + static_cast<long>(at),
                                bytes.begin() + static_cast<long>(at + n)); // exact size
        const std::int32_t before = rcvdcount;
        oprint(piece.data(), static_cast<std::int32_t>(n));
        fuzzio::check(rcvdcount == before, "oprint leaves the count alone");
        rcvdcount = static_cast<std::int32_t>(static_cast<std::uint32_t>(rcvdcount) + n);
        calls.push_back(n);
        at += n;
    }
    fuzzio::checkdump(fuzzio::contents(dump), bytes, start, calls.data(), calls.size());
    return 0;
}
