// Fuzzes the telnet refusal: blocks of any bytes, scanned one after another
// as the pump receives them, draw exactly one well-formed refusal per whole
// request of each block, in order, and nothing else; the scan never reads
// past a block and never changes it.
//
// The socket is a buffer in memory: the socket library's send is linked to
// the stand-in below in its place (the linker's --wrap, see CMakeLists.txt),
// so that a run costs no system call. The stand-in takes what it is given as
// a stream socket may (all of it, a part, or nothing for now), as the input
// decides; in UDP mode every send is a datagram of its own, taken whole,
// and holds whole refusals only.
#include <cstring>
#include <type_traits>

#include "fuzzio.h"
#include "platform/socket.h"
#include "pump/telnet.h"
#include "run/state.h"

namespace {

constexpr plat::SOCKET sock = 5;  // what netsock holds during the runs
constexpr size_t maxblock = 8192; // the largest block the pump scans
constexpr size_t maxdata = 24576; // three such blocks: enough to wrap the queue
constexpr int maxwaits = 3;       // refused sends in a row before one is taken

// The refusals drawn so far and what the socket took, in fixed buffers (a
// block draws fewer refusal bytes than it holds), so that a run allocates
// nothing per block.
char want[maxdata];
size_t wantlen = 0;
char sent[maxdata];
size_t sentlen = 0;
size_t sentchecked = 0; // of sent, the bytes already found in order
unsigned takestate = 0; // the stand-in's draw of how much a send takes, 0: all
int waits = 0;          // sends refused in a row
// Each block is scanned where it ends the buffer, so that a read past the
// block is a read past the buffer.
unsigned char* blockbuf = nullptr;

bool setup() {
    resetstate();
    netsock = sock;
    blockbuf = new unsigned char[maxblock];
    return true;
}

/// Adds the refusals that block b of n bytes must draw to want: each block
/// is scanned afresh.
FUZZIO_NOTRACE void expect(const unsigned char* b, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (b[i] != 255) {
            ++i;
            continue;
        }
        if (i + 1 >= n)
            break;
        const unsigned char verb = b[i + 1];
        if (verb < 251 || verb > 254) {
            i += 2;
            continue;
        }
        if (i + 2 >= n)
            break;
        want[wantlen++] = '\xff';
        want[wantlen++] = verb >= 253 ? '\xfc' : '\xfe';
        want[wantlen++] = static_cast<char>(b[i + 2]);
        i += 3;
    }
}

/// How much of len bytes the socket takes now: all, a part or nothing
/// (-1), drawn from takestate; a datagram is taken whole.
FUZZIO_NOTRACE int take(int len) {
    if (takestate == 0 || udpmode != 0)
        return len;
    takestate = takestate * 1103515245u + 12345u;
    const unsigned draw = takestate >> 16;
    if (draw % 4 == 0 && waits < maxwaits) {
        ++waits;
        return -1;
    }
    waits = 0;
    return draw % 4 == 1 ? 1 + static_cast<int>(draw / 4 % static_cast<unsigned>(len)) : len;
}

} // namespace

// plat::sendnowait: keeps in sent what the socket takes of each send.
extern "C" int __wrap__ZN4plat10sendnowaitEiPKci(plat::SOCKET s, const char* buf, int len) {
    fuzzio::check(s == sock, "sent on netsock");
    fuzzio::check(len > 0, "something to send");
    const int n = take(len);
    if (n < 0)
        return plat::wouldwait;
    fuzzio::check(udpmode == 0 || n % 3 == 0, "whole refusals in each datagram");
    fuzzio::check(sentlen + static_cast<size_t>(n) <= maxdata, "no more sent than drawn");
    std::memcpy(sent + sentlen, buf, static_cast<size_t>(n));
    sentlen += static_cast<size_t>(n);
    return n;
}

// The stand-in has the type of the function it replaces, and the original
// under the name --wrap gives it is kept, so that the link fails when the
// name is not wrapped.
extern "C" int __real__ZN4plat10sendnowaitEiPKci(plat::SOCKET, const char*, int);
static_assert(
    std::is_same_v<decltype(&plat::sendnowait), decltype(&__wrap__ZN4plat10sendnowaitEiPKci)>,
    "stand-in for plat::sendnowait");
[[gnu::used]] void* const originals[] = {
    reinterpret_cast<void*>(&__real__ZN4plat10sendnowaitEiPKci)};

namespace {

/// Sends what is queued until the queue is empty or, with untilroom, until it
/// has room for a block; the stand-in takes something at least every few
/// sends, so this ends. No wait leaves an error behind.
FUZZIO_NOTRACE void drain(bool untilroom) {
    for (int i = 0; i < 100000 && telnetqueued() > 0 && !(untilroom && telnetroom()); ++i) {
        telnetflush();
        fuzzio::check(plat::WSAGetLastError() == 0, "a wait leaves no error");
    }
    fuzzio::check(untilroom ? telnetroom() : telnetqueued() == 0, "the queue drains");
}

/// What has gone out and what is queued make exactly the refusals drawn so
/// far, in order (what went out before was checked before).
FUZZIO_NOTRACE void checksofar() {
    fuzzio::check(sentlen + static_cast<size_t>(telnetqueued()) == wantlen,
                  "every refusal sent or queued, no more");
    fuzzio::check(std::memcmp(sent + sentchecked, want + sentchecked, sentlen - sentchecked) == 0,
                  "refusals in order");
    sentchecked = sentlen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool ready = setup();
    fuzzio::check(ready, "setup");
    // 1 byte of mode (UDP when odd), 1 byte of block size (0: the largest),
    // 1 byte that draws how much each send takes (0: all), then the blocks.
    if (size < 4 || size - 3 > maxdata)
        return 0;
    udpmode = data[0] & 1;
    const size_t split = data[1] == 0 ? maxblock : data[1];
    takestate = data[2];
    waits = 0;
    const unsigned char* bytes = data + 3;
    const size_t n = size - 3;

    sentlen = sentchecked = wantlen = 0;
    plat::WSASetLastError(0);
    for (size_t at = 0; at < n;) {
        const size_t len = n - at < split ? n - at : split;
        // The pump receives a block only while the queue has room for its
        // refusals.
        drain(true);
        unsigned char* block = blockbuf + maxblock - len;
        std::memcpy(block, bytes + at, len);
        answertelnet(block, static_cast<std::int32_t>(len));
        fuzzio::check(std::memcmp(block, bytes + at, len) == 0, "block unchanged");
        fuzzio::check(plat::WSAGetLastError() == 0, "a wait leaves no error");
        expect(bytes + at, len);
        checksofar();
        at += len;
    }
    drain(false);
    checksofar();
    fuzzio::check(sentlen == wantlen, "replies");
    return 0;
}
