// The run's process-wide state: the settings, counters, buffers and records
// every part of the program shares, with their starting values.
#include "run/state.h"

std::uint16_t verbose = 0;
std::uint16_t udpmode = 0;
std::uint16_t listenmode = 0;
std::uint16_t numeric = 0;
std::uint16_t randomize = 0;
std::uint16_t zeroio = 0;
std::uint16_t telnet = 0;
std::uint16_t ansi = 0;
std::uint16_t hexdump = 0;

std::int32_t waitsecs = 0;
std::int32_t interval = 0;
std::int32_t hopcount = 0;
HostRecord** hops = nullptr;
std::int32_t hopptr = 4;
std::uint16_t singlemode = 1;
std::int32_t netsock = -1;

plat::SocketAddress* localsa = nullptr;
plat::SocketAddress* remotesa = nullptr;
char* inbuf = nullptr;
char* netbuf = nullptr;
plat::SocketSet* masterset = nullptr;
plat::SocketSet* readyset = nullptr;
PortRecord* portrec = nullptr;
std::int32_t* reuseval = nullptr;

plat::Handle consoleout = 0;
std::uint16_t defaultattr = 0;
const char* dumpname = nullptr;
char* dumpline = nullptr;
plat::Handle dumpfile = 0;
plat::TimeValue* waittime = nullptr;
std::int32_t sentcount = 0;
std::int32_t rcvdcount = 0;
std::int32_t pendingin = 0;
unsigned char telnetreply[3] = {0, 0, 0};
std::int32_t nnetfd = 0;
