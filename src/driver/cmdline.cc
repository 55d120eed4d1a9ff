// The command line: options read in order, the usage text, the set-up that
// follows the options and the host argument.
#include "driver/cmdline.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "net/host.h"
#include "net/port.h"
#include "platform/console.h"
#include "platform/getopt.h"
#include "platform/socket.h"
#include "pump/dump.h"
#include "run/options.h"

namespace {

constexpr int maxhops = 10;
constexpr std::int32_t portblocksize = 65536;

HostRecord* localrecord = nullptr; // the record of the last -s

/// The usage text: each entry one message, then the line that ends it.
constexpr const char* usagetexts[] = {
    "Sockmere for Windows v2.3.41\n"
    "connect to somewhere:\tsockmere [-options] hostname port[s] [ports] ... \n"
    "listen for inbound:\tsockmere -l -p port [options] [hostname] [port]\n"
    "options:",
    "\t-d\t\tdetach from console, background mode",
    "\t-g gateway\tsource-routing hop point[s], up to 8\n"
    "\t-G num\t\tsource-routing pointer: 4, 8, 12, ...\n"
    "\t-h\t\tthis cruft\n"
    "\t-i secs\t\tdelay interval for lines sent, ports scanned\n"
    "\t-l\t\tlisten mode, for inbound connects\n"
    "\t-L\t\tlisten harder, re-listen on socket close\n"
    "\t-n\t\tnumeric-only IP addresses, no DNS\n"
    "\t-o file\t\thex dump of traffic\n"
    "\t-p port\t\tlocal port number\n"
    "\t-r\t\trandomize local and remote ports\n"
    "\t-s addr\t\tlocal source address",
    "\t-t\t\tanswer TELNET negotiation",
    "\t-u\t\tUDP mode\n"
    "\t-v\t\tverbose [use twice to be more verbose]\n"
    "\t-w secs\t\ttimeout for connects and final net reads\n"
    "\t-x\t\thandle ansi escape codes\n"
    "\t-z\t\tzero-I/O mode [used for scanning]",
};
constexpr const char* usageend = "port numbers can be individual or ranges: m-n [inclusive]";

/// Writes text as it is (no newline added) to standard output, whole (a
/// failed write ends it).
void writeout(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        int n = plat::_write(1, text, static_cast<unsigned>(left));
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

/// Puts standard output in untranslated mode unless it is a console, as the
/// pump does, so that a file or pipe gets the lines as they are.
void rawoutput() {
    if (plat::_isatty(1) == 0)
        plat::_setmode(1, plat::obinary);
}

/// The usage text, then the long options' block, on standard output; ends
/// the run with status 0.
[[noreturn]] void longhelp() {
    rawoutput();
    for (const char* text : usagetexts) {
        writeout(text);
        writeout("\n");
    }
    writeout(usageend);
    writeout("\nlong options [--name value or --name=value]:\n");
    for (const Option& o : options) {
        if (o.help == nullptr)
            continue;
        writeout(o.help);
        writeout("\n");
    }
    std::exit(0);
}

/// The name and version on standard output; ends the run with status 0.
[[noreturn]] void version() {
    rawoutput();
    writeout("sockmere " SOCKMERE_VERSION "\n");
    std::exit(0);
}

/// Takes a -g gateway: looked up and kept in hops, nine at most.
void addhop(const char* gateway) {
    if (hopcount > 8)
        fatal("too many -g hops");
    if (hops == nullptr)
        hops = static_cast<HostRecord**>(Hmalloc(maxhops * sizeof(HostRecord*)));
    hops[hopcount] = gethostpoop(gateway, numeric);
    ++hopcount;
}

/// Takes a -G pointer: one of 4, 8, ..., 28.
void sethopptr(const char* text) {
    hopptr = readnumber(text);
    ++hopptrs;
    if (hopptr < 4 || hopptr > 28 || hopptr % 4 != 0)
        fatal("invalid hop pointer %d, must be multiple of 4 <= 28", hopptr);
}

/// Takes a -i interval: the low 16 bits of the number, which must not be 0.
void setinterval(const char* text) {
    std::uint16_t secs = static_cast<std::uint16_t>(readnumber(text));
    if (secs == 0)
        fatal("invalid interval time %s", text);
    interval = secs;
}

/// Takes a -w time-out: any non-zero number of seconds (beyond the 32-bit
/// range, the nearest end of it).
void setwait(const char* text) {
    waitsecs = readnumber(text);
    if (waitsecs == 0)
        fatal("invalid wait-time %s", text);
    std::free(waittime); // a later -w replaces an earlier one
    waittime = static_cast<plat::TimeValue*>(Hmalloc(sizeof(plat::TimeValue)));
    waittime->tv_sec = waitsecs;
    waittime->tv_usec = 0;
}

/// Takes a -s local address: the first address of its record.
void setlocal(const char* text, RunState* rs) {
    HostRecord* record = gethostpoop(text, numeric);
    std::free(localrecord); // a later -s replaces an earlier one
    localrecord = record;
    rs->localaddr = &record->addrs[0];
}

/// Takes a -p local port: one that lookupport finds.
void setlocalport(const char* text, RunState* rs) {
    rs->localport = lookupport(text, 0);
    if (rs->localport == 0)
        fatal("invalid local port %s", text);
}

/// Takes --ipv6: IPv6 addresses only, which needs the system's address
/// lookups.
void setipv6() {
    if (!plat::addrlookups())
        fatal("--ipv6: no IPv6 here: the system's ws2_32.dll has no getaddrinfo");
    addrfamily = plat::afinet6;
}

/// Takes a --parallel count: a number from 1 to 1024, digits only.
void setparallel(const char* text) {
    const std::int32_t n = readnumber(text);
    bool digits = text[0] != 0;
    for (const char* p = text; *p != 0; ++p)
        digits = digits && *p >= '0' && *p <= '9';
    if (!digits || n < 1 || n > plat::widesetsize)
        fatal("invalid parallel count %s", text);
    parallel = n;
}

/// The row of letter in the option table, or none.
const Option* findoption(int letter) {
    for (const Option& o : options)
        if (o.letter == letter)
            return &o;
    return nullptr;
}

/// Takes the option of row o with its argument arg (none for an option
/// without one): raises its counter, keeps its text, then reads it.
void takeoption(const Option& o, const char* arg, RunState* rs) {
    if (o.counter != nullptr)
        ++*o.counter;
    if (o.text != nullptr)
        *o.text = arg;
    switch (o.reading) {
    case Reading::count:
        return;
    case Reading::refuse:
        fatal("all-A-records NIY");
    case Reading::detach:
        plat::FreeConsole();
        return;
    case Reading::hop:
        addhop(arg);
        return;
    case Reading::hopptr:
        sethopptr(arg);
        return;
    case Reading::help:
        usage(); // leaves errno as it is
    case Reading::interval:
        setinterval(arg);
        return;
    case Reading::relisten:
        rs->relisten = true;
        return;
    case Reading::localport:
        setlocalport(arg, rs);
        return;
    case Reading::localaddr:
        setlocal(arg, rs);
        return;
    case Reading::wait:
        setwait(arg);
        return;
    case Reading::ipv4:
        addrfamily = plat::afinet;
        return;
    case Reading::ipv6:
        setipv6();
        return;
    case Reading::longhelp:
        longhelp();
    case Reading::version:
        version();
    case Reading::parallel:
        setparallel(arg);
        return;
    }
}

} // namespace

void usage() {
    verbose = 1;
    for (const char* text : usagetexts)
        notify("%s", text);
    fatal("%s", usageend);
}

void readoptions(int argc, char** argv, RunState* rs) {
    int got;
    while ((got = plat::getoptlong(argc, argv, optionstring.data(), longnames.data(),
                                   static_cast<int>(longnames.size()))) != -1) {
        const Option* o =
            got >= plat::longoption ? &options[longrows[got - plat::longoption]] : findoption(got);
        if (o == nullptr) {
            errno = 0; // an unknown option
            usage();
        }
        takeoption(*o, plat::optarg, rs);
    }
    rs->args = argv + plat::optind;
    rs->nargs = argc - plat::optind;
}

namespace {

/// The generator's seed: the clock in whole seconds mixed with the process
/// id and a clock far finer than seconds, so that runs started in the same
/// second draw different ports.
unsigned randomseed() {
    std::int64_t ticks = 0;
    plat::QueryPerformanceCounter(&ticks);
    std::uint64_t x = static_cast<std::uint64_t>(plat::_time64(nullptr));
    x ^= static_cast<std::uint64_t>(plat::GetCurrentProcessId()) << 32;
    x ^= static_cast<std::uint64_t>(ticks) * 0x9e3779b97f4a7c15ull;
    // Every bit of the seed depends on every bit of the three.
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return static_cast<unsigned>(x ^ (x >> 31));
}

} // namespace

void setupoptions(RunState* rs) {
    if (parallel != 0 && interval != 0)
        fatal("--parallel cannot go with -i, which paces one port after another");
    if (randomize != 0) {
        plat::srand(randomseed());
        rs->portblock = static_cast<unsigned char*>(Hmalloc(portblocksize));
    }
    if (hexdump != 0) {
        plat::Handle file =
            plat::CreateFileA(dumpname, plat::genericwrite, plat::filesharereadflag, nullptr,
                              plat::createalways, plat::fileattributenormal, 0);
        if (file == plat::invalidhandle)
            fatal("can't open %s", dumpname);
        dumpfile = file;
        dumpline = static_cast<char*>(Hmalloc(dumplinesize));
    }
}

void hostargument(RunState* rs) {
    if (rs->nargs <= 0)
        return;
    rs->hostarg = rs->args[0];
    // A name is looked up for the family of --ipv4 or --ipv6, else for the
    // family of the -s address, if any.
    rs->hostfamily = addrfamily;
    if (rs->hostfamily == 0 && rs->localaddr != nullptr)
        rs->hostfamily = plat::familyof(*rs->localaddr);
    rs->target = gethostpoop(rs->hostarg, numeric, rs->hostfamily);
    rs->targetaddr = &rs->target->addrs[0];
    ++rs->args;
    --rs->nargs;
}
