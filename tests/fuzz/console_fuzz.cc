// Fuzzes the terminal line collector (_kbhit and gets over descriptor 0):
// whatever a terminal hands over, in pieces of any size, with Ctrl-D, calls
// that find nothing yet, interrupted calls and failed reads among them,
// comes out as lines of at most 8190 characters that hold every byte typed,
// in order, and nothing else; a line ends at its newline, at 8190
// characters (a newline right after such a line is its end), or where input
// ended; an end of input is handed on only once every byte before it has
// come out, and an end that the terminal reports once ends a part line or
// is handed on, not both; after _kbhit tells that a line is there, gets
// takes it without reading, and _kbhit itself reads only what a poll found.
// Whether a failed read (or one that finds nothing yet) ends input is the
// collector's choice: where it does, the same rules hold.
//
// Descriptor 0 is a stand-in in memory: the system's read and poll are
// linked to the stand-ins below in their place (the linker's --wrap, see
// CMakeLists.txt), which answer for descriptor 0 from the input and pass
// every other call on.
//
// The input is what is typed, with a few bytes that stand for what a
// terminal does rather than for characters:
//   4 (Ctrl-D)  hands over what is typed since the last hand-over; with
//               nothing typed since, a read finds the end of input (0);
//   2           hands over what is typed so far (a read ends there);
//   0           a call that finds nothing yet (a poll of 0, a read of
//               EAGAIN);
//   3           an interrupted call (EINTR);
//   5           a failed read (EIO).
// So no character typed is 0: gets hands a line over zero-terminated, and
// its caller takes it up to the first zero.
// A read takes at most what it asks for of a piece handed over; the rest
// stays for the next read. Once the input is used up, every read finds the
// end. The first byte draws how lines are asked for: 0 as the pump does
// (_kbhit, and gets once it tells of a line), otherwise gets also without
// asking first, which waits.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <type_traits>
#include <unistd.h>

#include "fuzzio.h"
#include "platform/console.h"
#include "platform/posix/internal.h"

namespace {

constexpr size_t maxinput = 20000; // room for lines longer than 8190
constexpr int linesize = 8192;     // what the pump gives gets
constexpr size_t linemax = 8190;   // characters of the longest line

enum class Kind { data, end, nothing, interrupt, failure };
struct Event {
    Kind kind;
    size_t at; // data: the piece typed[at, at + len)
    size_t len;
};

// The run's input, decoded into fixed buffers, so that a run allocates
// nothing.
bool active = false;  // descriptor 0 is the stand-in
char typed[maxinput]; // the characters typed in this run
size_t typedlen = 0;
Event events[maxinput + 1]; // what descriptor 0 answers, in order
size_t eventcount = 0;
size_t next = 0;      // the first event not used up
size_t taken = 0;     // of its piece, the bytes already read
size_t delivered = 0; // bytes of typed read so far
// [n]: the reads after n bytes that ended input (or failed), each of which
// may end one line or be handed on as the end of input
unsigned endsat[maxinput + 1];
bool askingkbhit = false; // inside _kbhit, which must never wait
bool pollready = false;   // the last poll of descriptor 0 found it ready
unsigned calls = 0;       // reads and polls of descriptor 0 in this run

bool setup() {
    // The collector serves descriptor 0 only while it is open.
    if (::fcntl(0, F_GETFD) == -1) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || (null != 0 && ::dup2(null, 0) != 0))
            return false;
    }
    return true;
}

/// Turns the input into the characters typed and the answers of
/// descriptor 0.
FUZZIO_NOTRACE void decode(const std::uint8_t* data, size_t size) {
    typedlen = eventcount = 0;
    size_t piece = 0; // where the piece not yet handed over starts
    for (size_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        if (c != 0 && (c < 2 || c > 5)) {
            typed[typedlen++] = static_cast<char>(c);
            continue;
        }
        // Every mark hands over what is typed since the last one.
        if (typedlen > piece)
            events[eventcount++] = {Kind::data, piece, typedlen - piece};
        else if (c == 4)
            events[eventcount++] = {Kind::end, 0, 0};
        piece = typedlen;
        if (c == 0)
            events[eventcount++] = {Kind::nothing, 0, 0};
        else if (c == 3)
            events[eventcount++] = {Kind::interrupt, 0, 0};
        else if (c == 5)
            events[eventcount++] = {Kind::failure, 0, 0};
    }
    if (typedlen > piece)
        events[eventcount++] = {Kind::data, piece, typedlen - piece};
    next = taken = delivered = 0;
    std::memset(endsat, 0, (typedlen + 1) * sizeof endsat[0]);
    calls = 0;
    pollready = false;
}

/// A read of descriptor 0 into buf of count bytes, as the terminal answers.
FUZZIO_NOTRACE ssize_t standinread(void* buf, size_t count) {
    ++calls;
    fuzzio::check(count > 0, "a read asks for something");
    fuzzio::check(!askingkbhit || pollready, "_kbhit reads only what is there");
    pollready = false;
    if (next == eventcount) {
        ++endsat[delivered];
        return 0;
    }
    const Event& e = events[next];
    switch (e.kind) {
    case Kind::data: {
        const size_t n = e.len - taken < count ? e.len - taken : count;
        std::memcpy(buf, typed + e.at + taken, n);
        taken += n;
        delivered += n;
        if (taken == e.len) {
            ++next;
            taken = 0;
        }
        return static_cast<ssize_t>(n);
    }
    case Kind::end:
        ++next;
        ++endsat[delivered];
        return 0;
    case Kind::nothing:
        // Only a descriptor made non-blocking by whoever shares it answers
        // so; the collector may take that for an end.
        ++next;
        ++endsat[delivered];
        errno = EAGAIN;
        return -1;
    case Kind::interrupt:
        ++next;
        errno = EINTR;
        return -1;
    case Kind::failure:
        ++next;
        ++endsat[delivered];
        errno = EIO;
        return -1;
    }
    return -1;
}

/// A poll of descriptor 0 alone: ready unless the next answer is "nothing
/// yet" (which a poll that waits passes over) or an interruption.
FUZZIO_NOTRACE int standinpoll(pollfd* p, int timeout) {
    ++calls;
    p->revents = 0;
    while (next < eventcount && events[next].kind == Kind::nothing) {
        if (timeout == 0) {
            ++next;
            return 0;
        }
        ++next;
    }
    if (next < eventcount && events[next].kind == Kind::interrupt) {
        ++next;
        errno = EINTR;
        return -1;
    }
    const bool failing = next < eventcount && events[next].kind == Kind::failure;
    p->revents = static_cast<short>((POLLIN | (failing ? POLLERR : 0)) & (p->events | POLLERR));
    pollready = true;
    return 1;
}

} // namespace

extern "C" {

ssize_t __real_read(int fd, void* buf, size_t count);
int __real_poll(pollfd* fds, nfds_t nfds, int timeout);

// read: descriptor 0 answers from the input during a run.
ssize_t __wrap_read(int fd, void* buf, size_t count) {
    if (!active || fd != 0)
        return __real_read(fd, buf, count);
    return standinread(buf, count);
}

// poll: so does a poll of descriptor 0 alone.
int __wrap_poll(pollfd* fds, nfds_t nfds, int timeout) {
    if (!active || nfds != 1 || fds == nullptr || fds[0].fd != 0)
        return __real_poll(fds, nfds, timeout);
    return standinpoll(fds, timeout);
}

} // extern "C"

// Each stand-in has the type of the function it replaces, and the originals
// under the names --wrap gives them are kept, so that the link fails when a
// name is not wrapped.
static_assert(std::is_same_v<decltype(&::read), decltype(&__wrap_read)> &&
                  std::is_same_v<decltype(&::read), decltype(&__real_read)>,
              "stand-in for read");
static_assert(std::is_same_v<decltype(&::poll), decltype(&__wrap_poll)> &&
                  std::is_same_v<decltype(&::poll), decltype(&__real_poll)>,
              "stand-in for poll");
[[gnu::used]] void* const originals[] = {reinterpret_cast<void*>(&__real_read),
                                         reinterpret_cast<void*>(&__real_poll)};

namespace {

// The lines checked so far against what was typed.
size_t accounted = 0;   // the bytes of typed accounted for
bool afterfull = false; // the last line filled 8190 characters

/// Checks one answer of gets, a line of len characters at line or the end
/// of input (null), given when delivered bytes had been read.
FUZZIO_NOTRACE void checkanswer(const char* line, size_t len) {
    size_t& i = accounted;
    // A newline right after a line of 8190 characters is its end, once it
    // has been read.
    if (afterfull && i < delivered) {
        if (typed[i] == '\n')
            ++i;
        afterfull = false;
    }
    if (line == nullptr) {
        fuzzio::check(i == delivered, "an end of input comes after every byte read");
        fuzzio::check(endsat[delivered] != 0, "an end of input where input ended");
        --endsat[delivered];
        return;
    }
    fuzzio::check(len <= linemax, "a line of 8190 characters at most");
    fuzzio::check(std::memchr(line, '\n', len) == nullptr, "a line without its newline");
    fuzzio::check(len <= typedlen - i && std::memcmp(typed + i, line, len) == 0,
                  "lines hold what was typed, in order");
    i += len;
    if (len == linemax)
        afterfull = true;
    else if (i < delivered && typed[i] == '\n')
        ++i; // the line's own end
    else {
        fuzzio::check(i == delivered && endsat[i] != 0,
                      "a line ends at its newline, at 8190 characters or where input ended");
        --endsat[i]; // an end of input that ends a line is no end of input
    }
}

/// Checks that every byte typed is accounted for at the end.
FUZZIO_NOTRACE void checkend() {
    if (afterfull && accounted < typedlen && typed[accounted] == '\n')
        ++accounted;
    fuzzio::check(delivered == typedlen, "every byte read");
    fuzzio::check(accounted == typedlen, "nothing lost at the end of input");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool ready = setup();
    fuzzio::check(ready, "setup");
    if (size < 1 || size > maxinput)
        return 0;
    unsigned draw = data[0];
    decode(data + 1, size - 1);
    accounted = 0;
    afterfull = false;
    static char* const buf = new char[linesize]; // exact size
    const size_t steps = 4 * (size + 4);

    active = true;
    bool ended = false;
    for (size_t step = 0; step < steps && !ended; ++step) {
        bool ask = true;
        if (draw != 0) {
            draw = draw * 1103515245u + 12345u;
            ask = (draw >> 16) % 3 != 0;
        }
        if (ask) {
            askingkbhit = true;
            const int hit = plat::_kbhit();
            askingkbhit = false;
            if (hit == 0)
                continue;
        }
        const unsigned asked = calls;
        char* got = plat::gets(buf, linesize);
        fuzzio::check(!ask || calls == asked, "gets takes a line _kbhit told of without reading");
        if (got == nullptr) {
            checkanswer(nullptr, 0);
            ended = next == eventcount;
            continue;
        }
        fuzzio::check(got == buf, "gets hands back its buffer");
        const void* zero = std::memchr(buf, 0, linesize);
        fuzzio::check(zero != nullptr, "the line zero-terminated in its buffer");
        checkanswer(buf, static_cast<size_t>(static_cast<const char*>(zero) - buf));
    }
    fuzzio::check(ended, "every line and the end handed out");
    checkend();

    // What a run leaves (a newline still to take after a line of 8190
    // characters) is taken up, so that the next run starts afresh.
    decode(reinterpret_cast<const std::uint8_t*>("\n\4"), 2);
    for (int i = 0; i < 3 && plat::gets(buf, linesize) != nullptr; ++i) {
    }
    fuzzio::check(!plat::inputheld(), "nothing held after a run");
    active = false;
    return 0;
}
