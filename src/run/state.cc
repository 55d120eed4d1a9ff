// The run's process-wide state: the settings, counters, buffers and records
// every part of the program shares. Their start values are set in one place,
// resetstate, which start-up calls first; those of the options come from the
// option table.
#include "run/state.h"

#include "run/options.h"

std::uint16_t verbose;
std::uint16_t udpmode;
std::uint16_t listenmode;
std::uint16_t numeric;
std::uint16_t randomize;
std::uint16_t zeroio;
std::uint16_t telnet;
std::uint16_t ansi;
std::uint16_t hexdump;
std::uint16_t halfclose;

std::int32_t waitsecs;
std::int32_t interval;
std::int32_t parallel;
std::int32_t hopcount;
HostRecord** hops;
std::int32_t hopptr;
std::uint16_t hopptrs;
std::int32_t addrfamily;
std::uint16_t singlemode;
std::int32_t netsock;

plat::SockAddr* localsa;
plat::SockAddr* remotesa;
char* inbuf;
char* netbuf;
plat::SocketSet* masterset;
plat::SocketSet* readyset;
PortRecord* portrec;
std::int32_t* reuseval;

plat::Handle consoleout;
std::uint16_t defaultattr;
const char* dumpname;
char* dumpline;
plat::Handle dumpfile;
plat::TimeValue* waittime;
std::int64_t sentcount;
std::int64_t rcvdcount;
std::int32_t pendingin;
unsigned char telnetreply[3];
std::int32_t nnetfd;

void resetstate() {
    for (const Option& o : options) {
        if (o.counter != nullptr)
            *o.counter = static_cast<std::uint16_t>(o.start);
        if (o.number != nullptr)
            *o.number = o.start;
        if (o.text != nullptr)
            *o.text = nullptr;
    }

    hops = nullptr;
    hopptrs = 0;
    singlemode = 1;
    netsock = -1;

    consoleout = 0;
    defaultattr = 0;
    dumpline = nullptr;
    dumpfile = 0;
    waittime = nullptr;
    sentcount = 0;
    rcvdcount = 0;
    pendingin = 0;
    for (unsigned char& b : telnetreply)
        b = 0;
    nnetfd = 0;
}
