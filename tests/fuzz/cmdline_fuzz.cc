// Fuzzes the command line: the options read in order (the option parser
// included), the set-up after them and the host argument, up to where a mode
// would start. The input is the argument list, the arguments separated by
// zero bytes, after one byte whose lowest bit sets POSIXLY_CORRECT. A run
// either ends the way the program would (the usage text or a fatal message:
// status 1) or leaves settings that hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "diag/diag.h"
#include "driver/cmdline.h"
#include "driver/startup.h"
#include "fuzzio.h"
#include "net/host.h"
#include "platform/getopt.h"
#include "run/state.h"
#include "standins.h"

namespace {

constexpr std::size_t maxargs = 64;

// Kept outside the frames that an exit jumps out of.
RunState rs;
std::vector<char*> argv;

bool setup() {
    startup();
    return true;
}

/// Releases what a run made; every record lives until the process ends in
/// the program itself.
void release() {
    if (hops != nullptr)
        for (std::int32_t i = 0; i < hopcount && i < 10; ++i)
            std::free(hops[i]);
    std::free(hops);
    std::free(waittime);
    std::free(rs.portblock);
    std::free(rs.target);
    std::free(dumpline);
    if (dumpfile > 2)
        ::close(static_cast<int>(dumpfile));
    for (char* a : argv)
        std::free(a);
    argv.clear();
}

bool terminated(const char* text, std::size_t room) {
    return std::memchr(text, 0, room) != nullptr;
}

/// The settings left by a command line that was taken.
void checktaken(const std::set<char*>& given) {
    fuzzio::check(rs.nargs >= 0, "operand count");
    std::set<char*> seen;
    for (int i = 0; i < rs.nargs; ++i) {
        fuzzio::check(given.count(rs.args[i]) == 1, "operands are given arguments");
        fuzzio::check(seen.insert(rs.args[i]).second, "each operand once");
    }
    fuzzio::check(interval >= 0 && interval <= 65535, "interval in range");
    fuzzio::check(hopptr >= 4 && hopptr <= 28 && hopptr % 4 == 0, "hop pointer");
    fuzzio::check(hopcount >= 0 && hopcount <= 9, "hop count");
    fuzzio::check(hopcount == 0 || hops != nullptr, "hops kept");
    fuzzio::check((waitsecs != 0) == (waittime != nullptr), "wait time made");
    fuzzio::check(waittime == nullptr || waittime->tv_sec == waitsecs, "wait time held");
    fuzzio::check((randomize != 0) == (rs.portblock != nullptr), "port block");
    fuzzio::check(hexdump == 0 || (dumpfile > 2 && dumpline != nullptr), "dump file");
    fuzzio::check(rs.relisten == false || listenmode != 0, "-L listens");
    if (rs.hostarg != nullptr) {
        fuzzio::check(given.count(const_cast<char*>(rs.hostarg)) == 1, "host is an argument");
        fuzzio::check(rs.target != nullptr && rs.targetaddr == &rs.target->addrs[0], "target");
        fuzzio::check(terminated(rs.target->name, sizeof rs.target->name), "target name");
        for (const auto& d : rs.target->dotted)
            fuzzio::check(terminated(d, sizeof d), "target dotted");
    } else {
        fuzzio::check(rs.target == nullptr && rs.nargs == 0, "no host, no operands");
    }
    for (std::int32_t i = 0; i < hopcount; ++i)
        fuzzio::check(hops[i] != nullptr && terminated(hops[i]->name, sizeof hops[i]->name),
                      "hop record");
}

} // namespace

// Every allocation of a run is made with leak detection off (see below), so
// the fuzzer's own leak check, a scan of the whole heap after each run that
// freed less than it allocated, could never report anything and only made
// each such run slow: it is turned off, after any flags given.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char noleakcheck[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(noleakcheck);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    fuzzio::check(ready, "setup");
    if (size < 1 || size > 4096)
        return 0;
    if (data[0] & 1)
        ::setenv("POSIXLY_CORRECT", "1", 1);
    else
        ::unsetenv("POSIXLY_CORRECT");

    // Each argument in a buffer of its own exact size, so that reading past
    // one is caught.
    argv.push_back(static_cast<char*>(std::malloc(9)));
    std::memcpy(argv.back(), "sockmere", 9);
    std::set<char*> given;
    for (std::size_t at = 1; at <= size && argv.size() <= maxargs;) {
        const std::uint8_t* end =
            static_cast<const std::uint8_t*>(std::memchr(data + at, 0, size - at));
        const std::size_t len =
            end != nullptr ? static_cast<std::size_t>(end - data) - at : size - at;
        char* arg = static_cast<char*>(std::malloc(len + 1));
        std::memcpy(arg, data + at, len);
        arg[len] = 0;
        argv.push_back(arg);
        given.insert(arg);
        at += len + 1;
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    resetstate();
    rs = RunState{};
    plat::optind = 0;
    plat::WSASetLastError(0);
    // What a run allocates lives until the process ends in the program, and
    // an exit jumps past records still held only by the frames it leaves.
    __lsan_disable();
    standin::exitstatus = -1;
    standin::armed = true;
    if (setjmp(standin::escape) == 0) {
        readoptions(argc, argv.data(), &rs);
        setupoptions(&rs);
        hostargument(&rs);
        standin::armed = false;
        checktaken(given);
    } else {
        // --help and --version end with 0, once they are read.
        bool asked = false;
        for (char* a : given)
            asked = asked || std::strcmp(a, "--help") == 0 || std::strcmp(a, "--version") == 0;
        fuzzio::check(standin::exitstatus == 1 || (asked && standin::exitstatus == 0),
                      "the run ends with status 1");
    }
    standin::armed = false;
    argv.pop_back();
    release();
    __lsan_enable();
    return 0;
}
