// Fuzzes the port arguments: one text looked up as a port (a number, its low
// 16 bits, or a service name) and read as a port argument of connect mode (a
// port or a range). The input is one byte of flags (bit 0: UDP, bit 1:
// numeric only), then the text. The lookup agrees with the number the text
// begins with, fills the port record with terminated texts, and the range
// reader either ends the run as the program would or gives two ends that
// are what the lookup gives for each part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/scan.h"
#include "driver/startup.h"
#include "fuzzio.h"
#include "net/port.h"
#include "run/state.h"
#include "standins.h"

namespace {

// Kept outside the frames that an exit jumps out of.
char* text = nullptr;
std::uint16_t low = 0, high = 0;

bool setup() {
    startup();
    return true;
}

/// What the lookup must give for a text: its leading number's low 16 bits,
/// or 0 when those are 0 and names are not looked up.
void checklookup(const char* t, std::uint16_t port) {
    fuzzio::check(std::memchr(portrec->name, 0, sizeof portrec->name) != nullptr, "name ends");
    // The leading number held to the signed 32-bit range, as strtoll (which
    // holds it to 64 bits) and a clamp give it.
    long long value = std::strtoll(t, nullptr, 10);
    value = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : value;
    const std::uint16_t number = static_cast<std::uint16_t>(value);
    if (number != 0)
        fuzzio::check(port == number, "a leading number is the port");
    else if (numeric != 0)
        fuzzio::check(port == 0, "no names under -n");
    if (port != 0) {
        fuzzio::check(portrec->number == port, "record number");
        fuzzio::check(std::string(portrec->digits) == std::to_string(port), "record digits");
        // Looking the number up again gives it back, whatever the name.
        fuzzio::check(lookupport(nullptr, port) == port, "number lookup");
    } else {
        fuzzio::check(std::string(portrec->name) == "?", "no name for no port");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    fuzzio::check(ready, "setup");
    if (size < 1 || size > 512)
        return 0;
    resetstate();
    udpmode = data[0] & 1;
    numeric = (data[0] >> 1) & 1;
    verbose = (data[0] >> 2) & 1;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string whole = input.substr(0, input.find('\0'));

    // The text in a buffer of its own exact size.
    text = static_cast<char*>(std::malloc(whole.size() + 1));
    std::memcpy(text, whole.c_str(), whole.size() + 1);
    checklookup(text, lookupport(text, 0));

    const std::size_t dash = whole.find('-');
    low = high = 0;
    standin::exitstatus = -1;
    standin::armed = true;
    if (setjmp(standin::escape) == 0) {
        portrange(text, &low, &high);
        standin::armed = false;
        fuzzio::check(low != 0, "a low end");
        if (dash == std::string::npos) {
            fuzzio::check(high == 0 && whole == text, "no range");
        } else {
            fuzzio::check(high != 0 && std::strlen(text) == dash, "the dash ends the low part");
            char* after = static_cast<char*>(std::malloc(whole.size() - dash));
            std::memcpy(after, whole.c_str() + dash + 1, whole.size() - dash);
            fuzzio::check(lookupport(after, 0) == high, "high end is the part after the dash");
            std::free(after);
        }
        fuzzio::check(lookupport(text, 0) == low, "low end is the part before");
    } else {
        standin::armed = false;
        fuzzio::check(standin::exitstatus == 1, "the run ends with status 1");
    }
    std::free(text);
    text = nullptr;
    return 0;
}
