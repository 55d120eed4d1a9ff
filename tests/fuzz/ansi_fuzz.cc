// Fuzzes the colour rendering: any pending output and default attribute.
// The text it writes holds no escape or zero byte, comes from the pending
// output in order, is counted and dumped exactly; what it hands back is the
// tail of the pending output; nothing is read outside it.
//
// Standard output and the dump file are buffers in memory: the writes to
// them are linked to the stand-ins below in their place (the linker's
// --wrap, see CMakeLists.txt), so that a run costs no system call.
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "diag/diag.h"
#include "fuzzio.h"
#include "platform/console.h"
#include "pump/ansi.h"
#include "pump/dump.h"
#include "run/state.h"

namespace {

constexpr plat::Handle dumphandle = 7; // what dumpfile holds during the runs

std::string written;        // everything written to standard output in this run
std::vector<size_t> writes; // the size of each of those writes, in order
std::string lines;          // everything written to the dump file in this run

bool setup() {
    resetstate();
    dumpline = static_cast<char*>(Hmalloc(dumplinesize));
    dumpfile = dumphandle;
    hexdump = 1;
    consoleout = 1;
    return true;
}

} // namespace

// plat::_write: appends to written all that is written to standard output.
extern "C" int __wrap__ZN4plat6_writeEiPKvj(int fd, const void* buf, unsigned count) {
    fuzzio::check(fd == 1, "written to standard output");
    written.append(static_cast<const char*>(buf), count);
    writes.push_back(count);
    return static_cast<int>(count);
}

// plat::WriteFile: appends to lines all that is written to the dump file.
extern "C" int __wrap__ZN4plat9WriteFileElPKvjPjPv(plat::Handle file, const void* buf,
                                                   std::uint32_t len, std::uint32_t* done, void*) {
    fuzzio::check(file == dumphandle, "written to the dump file");
    lines.append(static_cast<const char*>(buf), len);
    if (done != nullptr)
        *done = len;
    return 1;
}

// Each stand-in has the type of the function it replaces, and the originals
// under the names --wrap gives them are kept, so that the link fails when a
// name is not wrapped.
extern "C" int __real__ZN4plat6_writeEiPKvj(int, const void*, unsigned);
static_assert(std::is_same_v<decltype(&plat::_write), decltype(&__wrap__ZN4plat6_writeEiPKvj)>,
              "stand-in for plat::_write");
extern "C" int __real__ZN4plat9WriteFileElPKvjPjPv(plat::Handle, const void*, std::uint32_t,
                                                   std::uint32_t*, void*);
static_assert(
    std::is_same_v<decltype(&plat::WriteFile), decltype(&__wrap__ZN4plat9WriteFileElPKvjPjPv)>,
    "stand-in for plat::WriteFile");
[[gnu::used]] void* const originals[] = {
    reinterpret_cast<void*>(&__real__ZN4plat6_writeEiPKvj),
    reinterpret_cast<void*>(&__real__ZN4plat9WriteFileElPKvjPjPv)};

namespace {

/// The properties of one rendering of input, held at buf, which handed back
/// pos and count (out of the fuzzer's coverage, as the other checks).
FUZZIO_NOTRACE void checkrun(const std::string& input, const char* buf, const char* pos,
                             std::int32_t count) {
    const size_t n = input.size();
    fuzzio::check(pos >= buf && pos <= buf + n, "position inside");
    fuzzio::check(count == buf + n - pos, "count to the end");
    fuzzio::check(std::memcmp(buf, input.data(), n) == 0, "pending output unchanged");
    fuzzio::check(written.find('\x1b') == std::string::npos, "no escape written");
    fuzzio::check(written.find('\0') == std::string::npos, "no zero written");
    fuzzio::check(rcvdcount == static_cast<std::int64_t>(written.size()), "count");
    // The written text is taken in order from before the handed-back tail.
    size_t j = 0;
    for (size_t i = 0; i < static_cast<size_t>(pos - buf) && j < written.size(); ++i)
        if (input[i] == written[j])
            ++j;
    fuzzio::check(j == written.size(), "text in order");
    // Each piece is dumped as it is written: the dump holds the written
    // bytes, each write starting a line of its own.
    fuzzio::checkdump(lines, written, 0, writes.data(), writes.size());
    // Without an escape before the first zero byte nothing changes.
    const size_t zero = input.find('\0');
    const size_t esc = input.find('\x1b');
    if (esc == std::string::npos || (zero != std::string::npos && zero < esc))
        fuzzio::check(pos == buf && written.empty(), "nothing to render");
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

    written.clear();
    writes.clear();
    lines.clear();
    rcvdcount = 0;
    char* pos = buf.get();
    std::int32_t count = static_cast<std::int32_t>(n);
    applyansi(&pos, &count);

    checkrun(input, buf.get(), pos, count);
    return 0;
}
