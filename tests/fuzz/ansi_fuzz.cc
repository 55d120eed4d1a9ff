// Fuzzes the colour rendering: any pending output and default attribute,
// with a standard output that takes every write whole, or one that takes a
// few bytes at a time and now and then nothing (wouldwait), and changes of
// attribute that now and then cannot be made yet. The text it writes holds
// no escape or zero byte, comes from the pending output in order, is counted
// and dumped exactly; what it hands back is the tail of the pending output;
// nothing is read outside it; and however standard output takes it, the
// calls that render the block write the same text and make the same
// changes, in the same order, as one call that never has to wait.
//
// Standard output, the console and the dump file are kept in memory: the
// calls on them are linked to the stand-ins below in their place (the
// linker's --wrap, see CMakeLists.txt), so that a run costs no system call.
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "diag/diag.h"
#include "fuzzio.h"
#include "platform/console.h"
#include "platform/errcodes.h"
#include "pump/ansi.h"
#include "pump/dump.h"
#include "run/state.h"

namespace {

constexpr plat::Handle dumphandle = 7; // what dumpfile holds during the runs

std::string written;        // everything written to standard output in this run
std::vector<size_t> writes; // the size of each of those writes, in order
std::string lines;          // everything written to the dump file in this run
std::string shown;          // the text written and, as ESC and the attribute, each change
// How standard output takes writes: 0 whole; otherwise at most take bytes,
// and every other call (and every other change of attribute) nothing.
unsigned take = 0;
bool refuse = false; // the next call takes nothing

bool setup() {
    resetstate();
    dumpline = static_cast<char*>(Hmalloc(dumplinesize));
    dumpfile = dumphandle;
    hexdump = 1;
    consoleout = 1;
    return true;
}

} // namespace

/// True when the call is to take nothing, as the pace asks.
FUZZIO_NOTRACE bool refused() {
    if (take == 0)
        return false;
    refuse = !refuse;
    return !refuse;
}

// plat::writenowait: appends to written what standard output takes.
extern "C" int __wrap__ZN4plat11writenowaitEiPKvj(int fd, const void* buf, unsigned count) {
    fuzzio::check(fd == 1, "written to standard output");
    if (refused())
        return plat::wouldwait;
    if (count == 0)
        return 0; // what the console is owed goes out
    if (take != 0 && count > take)
        count = take;
    written.append(static_cast<const char*>(buf), count);
    shown.append(static_cast<const char*>(buf), count);
    writes.push_back(count);
    return static_cast<int>(count);
}

// plat::setattrnowait: notes the change in shown.
extern "C" int __wrap__ZN4plat13setattrnowaitElt(plat::Handle console, std::uint16_t attr) {
    fuzzio::check(console == 1, "the console");
    if (refused())
        return plat::wouldwait;
    shown += '\x1b';
    shown.append(reinterpret_cast<const char*>(&attr), 2);
    return 1;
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
extern "C" int __real__ZN4plat11writenowaitEiPKvj(int, const void*, unsigned);
static_assert(
    std::is_same_v<decltype(&plat::writenowait), decltype(&__wrap__ZN4plat11writenowaitEiPKvj)>,
    "stand-in for plat::writenowait");
extern "C" int __real__ZN4plat13setattrnowaitElt(plat::Handle, std::uint16_t);
static_assert(
    std::is_same_v<decltype(&plat::setattrnowait), decltype(&__wrap__ZN4plat13setattrnowaitElt)>,
    "stand-in for plat::setattrnowait");
extern "C" int __real__ZN4plat9WriteFileElPKvjPjPv(plat::Handle, const void*, std::uint32_t,
                                                   std::uint32_t*, void*);
static_assert(
    std::is_same_v<decltype(&plat::WriteFile), decltype(&__wrap__ZN4plat9WriteFileElPKvjPjPv)>,
    "stand-in for plat::WriteFile");
[[gnu::used]] void* const originals[] = {
    reinterpret_cast<void*>(&__real__ZN4plat11writenowaitEiPKvj),
    reinterpret_cast<void*>(&__real__ZN4plat13setattrnowaitElt),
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

namespace {

/// Renders the block in buf (n bytes) as the pump does, calling again while
/// standard output would wait, with output taken as pace asks; what the
/// last call answered, and the tail it handed back in *pos and *count.
int renderall(char* buf, size_t n, unsigned pace, char** pos, std::int32_t* count) {
    written.clear();
    writes.clear();
    lines.clear();
    shown.clear();
    rcvdcount = 0;
    take = pace;
    refuse = false;
    AnsiBlock block;
    ansistart(&block, true);
    *pos = buf;
    *count = static_cast<std::int32_t>(n);
    int rc = plat::wouldwait;
    for (size_t i = 0; i < 4 * n + 8 && rc == plat::wouldwait; ++i)
        rc = applyansi(&block, pos, count);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool ready = setup();
    fuzzio::check(ready, "setup");
    // 2 bytes of default attribute, 1 of pace (0: output never waits; else
    // at most pace & 15, plus 1, bytes a write), then the pending output.
    if (size < 3 || size > 8203)
        return 0;
    std::memcpy(&defaultattr, data, 2);
    const unsigned pace = data[2] == 0 ? 0 : (data[2] & 15u) + 1;
    const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);
    const size_t n = input.size();
    std::unique_ptr<char[]> buf(new char[n]); // exact size
    std::memcpy(buf.get(), input.data(), n);

    char* pos;
    std::int32_t count;
    fuzzio::check(renderall(buf.get(), n, 0, &pos, &count) == ansitail, "rendered at once");
    checkrun(input, buf.get(), pos, count);
    if (pace == 0)
        return 0;
    const std::string once = shown;
    const char* const oncepos = pos;
    fuzzio::check(renderall(buf.get(), n, pace, &pos, &count) == ansitail, "rendered in parts");
    checkrun(input, buf.get(), pos, count);
    fuzzio::check(shown == once && pos == oncepos, "the same in parts as at once");
    return 0;
}
