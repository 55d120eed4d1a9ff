// Fuzzes the dump lines: any bytes, split into calls at any points and from
// any starting offset, come out as well-formed lines holding exactly them.
//
// The dump file is a buffer in memory: the dump's file write is linked to
// dumpwrite below in its place (the linker's --wrap, see CMakeLists.txt), so
// that a run costs no system call per line. Only the first maxbytes bytes of
// an input are dumped: a line holds 16 of them, and further lines are more of
// the same, so longer inputs would only make each run slower.
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "diag/diag.h"
#include "fuzzio.h"
#include "platform/console.h"
#include "pump/dump.h"
#include "run/state.h"

namespace {

constexpr size_t maxbytes = 1024;
constexpr plat::Handle dumphandle = 7; // what dumpfile holds during the runs

std::string dumped; // everything written to the dump file in this run

bool setup() {
    resetstate();
    dumpline = static_cast<char*>(Hmalloc(dumplinesize));
    dumpfile = dumphandle;
    dumped.reserve(maxbytes / 16 * 80 + 160);
    return true;
}

} // namespace

// plat::WriteFile: appends to dumped all that is written to the dump file.
extern "C" int __wrap__ZN4plat9WriteFileElPKvjPjPv(plat::Handle file, const void* buf,
                                                   std::uint32_t len, std::uint32_t* written,
                                                   void*) {
    fuzzio::check(file == dumphandle, "written to the dump file");
    dumped.append(static_cast<const char*>(buf), len);
    if (written != nullptr)
        *written = len;
    return 1;
}

// Each stand-in has the type of the function it replaces, and the originals
// under the names --wrap gives them are kept, so that the link fails when a
// name is not wrapped.
extern "C" int __real__ZN4plat9WriteFileElPKvjPjPv(plat::Handle, const void*, std::uint32_t,
                                                   std::uint32_t*, void*);
static_assert(
    std::is_same_v<decltype(&plat::WriteFile), decltype(&__wrap__ZN4plat9WriteFileElPKvjPjPv)>,
    "stand-in for plat::WriteFile");
[[gnu::used]] void* const originals[] = {
    reinterpret_cast<void*>(&__real__ZN4plat9WriteFileElPKvjPjPv)};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool ready = setup();
    fuzzio::check(ready, "setup");
    // 4 bytes of starting offset, 1 byte of split size, then the data.
    if (size < 5)
        return 0;
    std::uint32_t start;
    std::memcpy(&start, data, 4);
    const size_t split = data[4] == 0 ? size : data[4];
    const std::string bytes(reinterpret_cast<const char*>(data) + 5,
                            size - 5 < maxbytes ? size - 5 : maxbytes);

    dumped.clear();
    rcvdcount = start;
    std::vector<size_t> calls;
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = bytes.size() - at < split ? bytes.size() - at : split;
        std::vector<char> piece(bytes.begin() + static_cast<long>(at),
                                bytes.begin() + static_cast<long>(at + n)); // exact size
        const std::int64_t before = rcvdcount;
        oprint(piece.data(), static_cast<std::int32_t>(n));
        fuzzio::check(rcvdcount == before, "oprint leaves the count alone");
        rcvdcount += static_cast<std::int64_t>(n);
        calls.push_back(n);
        at += n;
    }
    fuzzio::checkdump(dumped, bytes, start, calls.data(), calls.size());
    return 0;
}
