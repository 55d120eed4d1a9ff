// Fuzzes the telnet refusal: any block draws exactly one well-formed
// refusal per whole request, in order, never reads past the block and never
// changes it.
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "fuzzio.h"
#include "platform/socket.h"
#include "pump/telnet.h"
#include "run/state.h"

namespace {

plat::SOCKET peer = -1;

bool setup() {
    resetstate();
    plat::WSAData wsa;
    if (plat::WSAStartup(0x0101, &wsa) != 0)
        return false;
    plat::SOCKET listener = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    plat::SocketAddress sa{};
    sa.sin_family = plat::afinet;
    sa.sin_addr = plat::inet_addr("127.0.0.1");
    int len = sizeof sa;
    if (plat::bind(listener, &sa, sizeof sa) != 0 || plat::getsockname(listener, &sa, &len) != 0 ||
        plat::listen(listener, 1) != 0)
        return false;
    netsock = plat::socket(plat::afinet, plat::sockstream, plat::ipprototcp);
    if (plat::connect(netsock, &sa, sizeof sa) != 0)
        return false;
    peer = plat::accept(listener, nullptr, nullptr);
    plat::closesocket(listener);
    return peer > 2;
}

/// The refusals a block must draw.
std::string expected(const std::string& b) {
    std::string out;
    size_t i = 0;
    while (i < b.size()) {
        if (static_cast<unsigned char>(b[i]) != 255) {
            ++i;
            continue;
        }
        if (i + 1 >= b.size())
            break;
        const unsigned char verb = static_cast<unsigned char>(b[i + 1]);
        if (verb < 251 || verb > 254) {
            i += 2;
            continue;
        }
        if (i + 2 >= b.size())
            break;
        out += '\xff';
        out += verb >= 253 ? '\xfc' : '\xfe';
        out += b[i + 2];
        i += 3;
    }
    return out;
}

/// What the peer has received, waiting up to five seconds for want bytes
/// (a loaded machine may hand loopback data on late, and the fuzzer's own
/// alarm signal may cut a wait short).
std::string received(size_t want) {
    std::string got;
    pollfd p{peer, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        char buf[4096];
        ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    // Anything more that is already there is a reply too many.
    while (::poll(&p, 1, 0) > 0) {
        char buf[4096];
        ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool ready = setup();
    fuzzio::check(ready, "setup");
    if (size == 0 || size > 8192)
        return 0;
    const std::string original(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned char> block(data, data + size); // exact size
    answertelnet(block.data(), static_cast<std::int32_t>(size));
    fuzzio::check(std::string(block.begin(), block.end()) == original, "block unchanged");
    const std::string want = expected(original);
    fuzzio::check(received(want.size()) == want, "replies");
    return 0;
}
