// The state of the run: settings, counters and the long-lived buffers.
#pragma once

#include <cstdint>

#include "platform/console.h"
#include "platform/socket.h"

// Records the state points to; their makers own their layout.
struct HostRecord;
struct PortRecord;

// Option counters: each repetition of an option adds 1; non-zero means on.
extern std::uint16_t verbose;
extern std::uint16_t udpmode;
extern std::uint16_t listenmode;
extern std::uint16_t numeric;
extern std::uint16_t randomize;
extern std::uint16_t zeroio;
extern std::uint16_t telnet;
extern std::uint16_t ansi;
extern std::uint16_t hexdump;
extern std::uint16_t halfclose; // --half-close: end the sending direction at the end of input

// -w time-out in seconds, 0 for none: the idle limit of a connection and the
// limit of each TCP connect. It may be negative: then no connect is bounded
// and the UDP probe makes no pause, but a connection ends at the first wait
// that finds nothing ready.
extern std::int32_t waitsecs;
extern std::int32_t interval;    // -i delay in seconds, 0 for none
extern std::int32_t parallel;    // --parallel: connects of a -z scan at once, 0 for one
extern std::int32_t hopcount;    // -g gateways accepted
extern HostRecord** hops;        // the -g gateways, room for 10
extern std::int32_t hopptr;      // -G pointer
extern std::uint16_t singlemode; // 1 while a single port is served
extern std::int32_t netsock;     // the current network socket, 0 or less for none

// Buffers created at start, absent before; resetstate leaves them alone.
extern plat::SocketAddress* localsa;
extern plat::SocketAddress* remotesa;
extern char* inbuf;  // inbufsize bytes of standard input
extern char* netbuf; // netbufsize bytes received
extern plat::SocketSet* masterset;
extern plat::SocketSet* readyset;
extern PortRecord* portrec;
extern std::int32_t* reuseval;

extern plat::Handle consoleout;      // standard output handle, 0 for none
extern std::uint16_t defaultattr;    // console attribute at start, 0 if unknown
extern const char* dumpname;         // -o path until the file is created
extern char* dumpline;               // dumplinesize bytes of dump lines
extern plat::Handle dumpfile;        // dump file, 0 when none
extern plat::TimeValue* waittime;    // -w limit, absent without -w
extern std::int64_t sentcount;       // bytes sent over the whole run
extern std::int64_t rcvdcount;       // bytes written to standard output
extern std::int32_t pendingin;       // standard input carried to later ports
extern unsigned char telnetreply[3]; // one telnet refusal
extern std::int32_t nnetfd;          // the socket being set up

/// Sets every setting, counter, handle and record of the run to its value at
/// the start of a run. What a run made (hops, waittime, dumpline, the dump
/// file) is dropped, not released. The buffers created at start keep their
/// place and content: start-up makes them and cleanup releases them.
void resetstate();

constexpr std::int32_t bufsize = 8192;
/// Room in inbuf: standard input for one TCP port from a file or a pipe is
/// read in blocks this large; every other input in blocks of bufsize. At
/// this size the block is mapped apart from the heap, and its pages count
/// toward the resident size only once input has used them.
constexpr std::int32_t inbufsize = 131072;
/// Room in netbuf: a TCP connection whose received blocks nobody looks at
/// block by block (no -t, -x or -o) receives up to this much at once; every
/// other receive takes at most bufsize. Allocated like inbuf, its pages
/// count toward the resident size only once a large block has used them.
constexpr std::int32_t netbufsize = 131072;

/// The run state that main hands to the mode it runs; RunState{} holds the
/// start values.
struct RunState {
    bool relisten = false;
    std::uint16_t localport = 0;
    const std::uint32_t* localaddr = nullptr;
    HostRecord* target = nullptr;
    const std::uint32_t* targetaddr = nullptr;
    unsigned char* portblock = nullptr;
    const char* hostarg = nullptr; // the host argument's text, for later listen cycles
    char** args = nullptr;         // positional arguments after the host argument
    int nargs = 0;
};
