// Telnet refusal: every option the peer asks for or offers is refused.
#include "pump/telnet.h"

#include "platform/socket.h"
#include "run/state.h"

namespace {

constexpr unsigned char iac = 255;
constexpr unsigned char dont = 254;
constexpr unsigned char do_ = 253;
constexpr unsigned char wont = 252;
constexpr unsigned char will = 251;

} // namespace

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
        plat::send(netsock, reinterpret_cast<const char*>(telnetreply), 3, 0);
        i += 3;
    }
}
