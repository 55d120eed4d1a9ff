// Telnet refusal: every option the peer asks for or offers is refused.
#include "pump/telnet.h"

#include <cstddef>
#include <cstring>

#include "platform/socket.h"
#include "run/state.h"

namespace {

constexpr unsigned char iac = 255;
constexpr unsigned char dont = 254;
constexpr unsigned char do_ = 253;
constexpr unsigned char wont = 252;
constexpr unsigned char will = 251;

// Refusals not yet taken by the socket. A block of 8192 bytes draws at most
// 8190 bytes of them; the pump receives no block while less room is left.
constexpr std::int32_t queuesize = 16384;
constexpr std::int32_t blockreplies = 8190;
char queue[queuesize];
std::int32_t queuestart = 0;
std::int32_t queueend = 0;

/// Makes room at the end of the queue for one refusal, when a caller scans
/// more than the pump receives: the queue moves down, and sends what it
/// must; what cannot be kept is dropped.
void makeroom() {
    if (queueend + 3 <= queuesize)
        return;
    if (queuestart > 0) {
        std::memmove(queue, queue + queuestart, static_cast<std::size_t>(queueend - queuestart));
        queueend -= queuestart;
        queuestart = 0;
    }
    if (queueend + 3 > queuesize && !telnetflush() && queueend + 3 > queuesize)
        queuestart = queueend = 0; // cannot be kept: dropped
}

} // namespace

std::int32_t telnetqueued() {
    return queueend - queuestart;
}

bool telnetroom() {
    return queuesize - telnetqueued() >= blockreplies;
}

bool telnetflush() {
    while (queueend > queuestart) {
        // Over TCP the queue goes out as one stream; over UDP each refusal
        // is a send, and so a datagram, of its own.
        const std::int32_t len = udpmode != 0 ? 3 : queueend - queuestart;
        int n = plat::sendnowait(netsock, queue + queuestart, len);
        if (n == plat::wouldwait)
            return false;
        if (n <= 0)
            break; // failed: what is queued is lost
        queuestart += n;
    }
    queuestart = queueend = 0;
    return true;
}

void answertelnet(const unsigned char* block, std::int32_t len) {
    std::int32_t i = 0;
    while (i < len) {
        if (block[i] != iac) {
            ++i;
            continue;
        }
        // A request cut by the end of the block (IAC as the last byte, or
        // IAC and verb without the option) is not answered: its option byte
        // is not known. The scan ends there; the bytes that complete it at
        // the start of the next block are taken as data.
        if (len - i < 2)
            break;
        const unsigned char verb = block[i + 1];
        if (verb < will || verb > dont) {
            // A doubled IAC, a sub-negotiation mark or another command:
            // passed over as a pair.
            i += 2;
            continue;
        }
        if (len - i < 3)
            break;
        telnetreply[0] = iac;
        telnetreply[1] = (verb == do_ || verb == dont) ? wont : dont;
        telnetreply[2] = block[i + 2];
        makeroom();
        std::memcpy(queue + queueend, telnetreply, 3);
        queueend += 3;
        i += 3;
    }
    telnetflush();
}
