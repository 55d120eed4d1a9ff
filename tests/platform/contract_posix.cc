// Contracts of the POSIX backend alone: how the system's error numbers
// become the socket library's codes, and what only this backend has: a
// receive that never waits, a send straight from a disk file, and the
// signals that stand for the console's events.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "contract.h"
#include "platform/console.h"
#include "platform/errcodes.h"
#include "platform/posix/internal.h"

CONTRACT(ErrorMapping, SystemErrorsBecomeSocketCodes) {
    struct Case {
        int err;
        int code;
    } cases[] = {
        {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},   {EINTR, 10004},      {ETIMEDOUT, 10060},
        {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065}, {ECONNRESET, 10054}, {EINVAL, 10022},
        {EBADF, 10009},        {ENOTSOCK, 10038},     {EAGAIN, 10035},     {EADDRNOTAVAIL, 10049},
        {EMFILE, 10024},       {EACCES, 10013},       {EPIPE, 10058},      {ENOTCONN, 10057},
        {EDOM, 10107},
    };
    for (const Case& c : cases)
        CHECK_EQ(plat::wsacodeforerrno(c.err), c.code);
}

// Every code that a system error becomes has a name for the messages, and
// stands for a system number that becomes that code again.
CONTRACT(ErrorMapping, EveryMappedCodeHasANameAndASystemNumber) {
    for (int err = 1; err < 200; ++err) {
        const int code = plat::wsacodeforerrno(err);
        if (code == plat::wsasyscallfailure)
            continue;
        bool named = false;
        for (const plat::ErrCode& e : plat::errcodes)
            named = named || e.code == code;
        CHECK(named);
        CHECK_EQ(plat::wsacodeforerrno(plat::errnoforwsacode(code)), code);
    }
}

CONTRACT(ErrorMapping, NameServiceFailures) {
    CHECK_EQ(plat::wsacodeforherrno(1), 11001);
    CHECK_EQ(plat::wsacodeforherrno(2), 11002);
    CHECK_EQ(plat::wsacodeforherrno(3), 11003);
    CHECK_EQ(plat::wsacodeforherrno(4), 11004);
}

// The Windows library has no receive that never waits (that backend always
// answers -1), so taking the waiting bytes and the end is this backend's
// alone. Datagram sockets never take it: their ordinary receive keeps other
// senders' datagrams out.
CONTRACT_STDIN_WITH(ReceiveWaiting, TakesWhatIsWaitingAndTheEnd, contract::nullin(),
                    contract::TcpPair, tcp) {
    const plat::SOCKET c = tcp.client, a = tcp.server;
    CHECK_EQ(plat::send(a, "data", 4, 0), 4);
    REQUIRE(contract::arrives(c));
    char buf[16];
    CHECK_EQ(plat::recvwaiting(c, buf, sizeof buf), 4);
    CHECK_EQ(std::string(buf, 4), "data");
    contract::closenow(&tcp.server);
    REQUIRE(contract::arrives(c));
    CHECK_EQ(plat::recvwaiting(c, buf, sizeof buf), 0);
    contract::closenow(&tcp.client);

    plat::SOCKET u = contract::udpsocket();
    plat::SocketAddress sa = contract::loopback(0);
    REQUIRE(plat::bind(u, &sa, sizeof sa) == 0);
    sa = contract::loopback(contract::boundport(u));
    REQUIRE(plat::connect(u, &sa, sizeof sa) == 0);
    CHECK_EQ(plat::send(u, "d", 1, 0), 1);
    REQUIRE(contract::arrives(u));
    CHECK_EQ(plat::recvwaiting(u, buf, sizeof buf), -1);
    CHECK_EQ(plat::recv(u, buf, sizeof buf, 0), 1);
    plat::closesocket(u);
}

namespace {

/// Puts a disk file holding text on descriptor 0 (the file itself is
/// already removed); false when that failed.
bool fileonstdin(const char* text) {
    const std::string path = contract::temppath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::fputs(text, f);
    std::fclose(f);
    int fd = ::open(path.c_str(), O_RDONLY);
    std::remove(path.c_str());
    const bool placed = fd >= 0 && ::dup2(fd, 0) == 0;
    if (fd > 0)
        ::close(fd);
    return placed;
}

} // namespace

// The Windows library has no send from a file (that backend always answers
// nofilesend), so moving a disk file on standard input straight to the
// socket is this backend's alone. The contract puts the file on descriptor 0
// of its own process.
CONTRACT_STDIN_WITH(SendFromFile, MovesADiskFileOnStandardInput, contract::nullin(),
                    contract::TcpPair, tcp) {
    REQUIRE(fileonstdin("hello file"));

    const plat::SOCKET c = tcp.client, a = tcp.server;
    CHECK_EQ(plat::sendfromfile(c, 0), 0); // it can
    CHECK_EQ(plat::sendfromfile(c, 4), 4);
    CHECK_EQ(::lseek(0, 0, SEEK_CUR), 4); // the file's position moved with it
    CHECK_EQ(plat::sendfromfile(c, 100), 6);
    CHECK_EQ(plat::sendfromfile(c, 100), 0); // the end of the file
    char buf[16];
    int got = 0;
    for (int n = 1; got < 10 && n > 0; got += n)
        n = plat::recv(a, buf + got, sizeof buf - got, 0);
    CHECK_EQ(std::string(buf, got > 0 ? got : 0), "hello file");

    // Closed by the program, standard input is no file to send from.
    plat::_close(0);
    CHECK_EQ(plat::sendfromfile(c, 0), plat::nofilesend);
    plat::closesocket(a);
    plat::closesocket(c);
}

// A socket that takes nothing now makes the move from the file answer
// wouldwait, with the last error as it was and nothing moved.
CONTRACT_STDIN_WITH(SendFromFile, AFullSocketAnswersWouldWait, contract::nullin(),
                    contract::TcpPair, tcp) {
    REQUIRE(fileonstdin("hello file"));

    const plat::SOCKET c = tcp.client;
    std::uint32_t on = 1;
    REQUIRE(plat::ioctlsocket(c, plat::fionbio, &on) == 0);
    const std::string block(65536, 'x');
    int n = 0;
    for (int i = 0; i < 20000 && (n = plat::sendnowait(c, block.data(), 65536)) > 0; ++i) {
    }
    REQUIRE(n == plat::wouldwait);
    plat::WSASetLastError(plat::wsaeconnrefused);
    CHECK_EQ(plat::sendfromfile(c, 10), plat::wouldwait);
    CHECK_EQ(plat::WSAGetLastError(), plat::wsaeconnrefused);
    CHECK_EQ(::lseek(0, 0, SEEK_CUR), 0);
}

// Standard output written without waiting: a pipe nobody reads takes what
// it has room for, then nothing (wouldwait), and takes more once it is
// read; a disk file takes everything. The description that standard output
// shares with other programs keeps its blocking mode.
CONTRACT_STDIN(WriteNoWait, APipeTakesWhatItHasRoomForAndAFileTakesAll, contract::nullin()) {
    int fds[2];
    REQUIRE(::pipe(fds) == 0);
    int saved = ::dup(1);
    REQUIRE(saved >= 0 && ::dup2(fds[1], 1) == 1);
    const std::string block(100000, 'p');
    int n = 0;
    long total = 0;
    for (int i = 0; i < 1000 && (n = plat::writenowait(1, block.data(), 100000)) > 0; ++i)
        total += n;
    CHECK_EQ(n, plat::wouldwait);
    CHECK_GT(total, 0);
    CHECK_EQ(::fcntl(1, F_GETFL) & O_NONBLOCK, 0);
    char buf[65536];
    long drained = 0;
    for (ssize_t r; drained < total && (r = ::read(fds[0], buf, sizeof buf)) > 0;)
        drained += r;
    CHECK_EQ(drained, total);
    CHECK_GT(plat::writenowait(1, "more", 4), 0);

    const std::string path = contract::temppath();
    int f = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    std::remove(path.c_str());
    REQUIRE(f >= 0 && ::dup2(f, 1) == 1);
    ::close(f);
    CHECK_EQ(plat::writenowait(1, block.data(), 100000), 100000);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Standard output a terminal, either side of it: what is written without
// waiting reaches the other side of that same terminal. (Opening a
// terminal's master again would make a new terminal, unrelated to it.)
CONTRACT_STDIN(WriteNoWait, ATerminalOnEitherSideGetsItOnThatTerminal, contract::nullin()) {
    int saved = ::dup(1);
    REQUIRE(saved >= 0);
    for (bool tomaster : {false, true}) {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        REQUIRE(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
        int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        REQUIRE(slave >= 0);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        REQUIRE(::dup2(tomaster ? master : slave, 1) == 1);
        const std::string text = tomaster ? "through the master\n" : "through the slave\n";
        int n = 0;
        for (int i = 0;
             i < 100 && (n = plat::writenowait(1, text.data(), text.size())) == plat::wouldwait;
             ++i)
            ::usleep(10000);
        CHECK_EQ(n, static_cast<int>(text.size()));
        ::dup2(saved, 1);
        const int other = tomaster ? slave : master;
        std::string got;
        char buf[64];
        for (int i = 0; i < 100 && got.size() < text.size(); ++i) {
            pollfd p{other, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            ssize_t r = ::read(other, buf, sizeof buf);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        CHECK_EQ(got, text);
        ::close(slave);
        ::close(master);
    }
    ::close(saved);
}

namespace {

/// A new pseudo-terminal: its master, its slave in *slave; -1 when none.
int newpty(int* slave) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return -1;
    *slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    return *slave < 0 ? -1 : master;
}

/// Descriptor 1 on a new raw pseudo-terminal; the master, or -1.
int ptystdout() {
    int slave = -1;
    int master = newpty(&slave);
    if (master < 0)
        return -1;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::dup2(slave, 1);
    ::close(slave);
    return master;
}

/// What the terminal was sent that its master has not read yet: at least
/// want bytes (waiting up to 20 s for them), then what follows at once.
std::string sent(int master, size_t want = 0) {
    std::string got;
    char buf[65536];
    for (int i = 0; i < 2000; ++i) {
        pollfd p{master, POLLIN, 0};
        const bool more = got.size() < want;
        if (::poll(&p, 1, more ? 10 : 100) <= 0) {
            if (more)
                continue;
            break;
        }
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

} // namespace

// On a terminal the attribute it showed at start stands for its own
// colours: an attribute is a reset to them, then the foreground and the
// background where they differ from those of the start attribute; the
// start attribute again is the reset alone, and an attribute shown already
// is not sent again.
CONTRACT_STDIN(ConsoleColours, ATerminalIsSentWhatDiffersFromItsOwnColours, contract::nullin()) {
    int saved = ::dup(1);
    REQUIRE(saved >= 0);
    int master = ptystdout();
    REQUIRE(master >= 0);
    plat::ConsoleScreenBufferInfo info{};
    CHECK_NE(plat::GetConsoleScreenBufferInfo(1, &info), 0);
    CHECK_EQ(plat::SetConsoleTextAttribute(1, info.wAttributes), 1);
    sent(master);
    struct Case {
        std::uint16_t attr;
        const char* seq;
    } cases[] = {
        {0x04, "\x1b[0;31m"},
        {0x0c, "\x1b[0;91m"},
        {0x0c, ""},
        {0x17, "\x1b[0;44m"},
        {0x1e, "\x1b[0;93;44m"},
        {0x70, "\x1b[0;30;47m"},
        {0xf0, "\x1b[0;30;107m"},
        {0x87, "\x1b[0;100m"},
        {0x0f, "\x1b[0;97m"},
        {0x07, "\x1b[0m"},
        {0x0107, ""},
        {0x4a, "\x1b[0;92;41m"},
    };
    for (const Case& c : cases) {
        CHECK_EQ(plat::SetConsoleTextAttribute(1, c.attr), 1);
        CHECK_EQ(sent(master), c.seq);
    }

    // Made without waiting, a change goes out ahead of the next bytes
    // written, in the same write; one not sent yet gives way to the next.
    // Full, the terminal takes nothing more until it is read (but for what
    // its own draining makes room for at once: the change in part, or with
    // the byte after it); then the rest, whole and in order. A write of nothing sends a
    // change on its own. The checks come once standard output is no longer
    // the full terminal, which a failure's report would wait on.
    const std::string block(65536, 'f');
    long filled = 0;
    int n;
    for (int i = 0; i < 1000 && (n = plat::writenowait(1, block.data(), 65536)) > 0; ++i)
        filled += n;
    const int whenfull = n;
    const int attr1 = plat::setattrnowait(1, 0x04);
    const int attr2 = plat::setattrnowait(1, 0x02);
    const int refused = plat::writenowait(1, "g", 1);
    std::string got = sent(master, static_cast<size_t>(filled));
    n = refused;
    for (int i = 0; i < 1000 && n == plat::wouldwait; ++i) {
        n = plat::writenowait(1, "g", 1);
        if (n == plat::wouldwait)
            ::usleep(10000);
    }
    got += sent(master);
    const int attr3 = plat::setattrnowait(1, 0x07);
    const int nothing = plat::writenowait(1, "", 0);
    const std::string reset = sent(master);
    CHECK_EQ(plat::SetConsoleTextAttribute(1, 0x07), 1);
    ::dup2(saved, 1);
    ::close(saved);
    CHECK_EQ(whenfull, plat::wouldwait);
    CHECK_EQ(attr1, 1);
    CHECK_EQ(attr2, 1);
    CHECK(refused == plat::wouldwait || refused == 1);
    CHECK_EQ(n, 1);
    CHECK(got == std::string(static_cast<size_t>(filled), 'f') + "\x1b[0;32mg");
    CHECK_EQ(attr3, 1);
    CHECK_EQ(nothing, 0);
    CHECK_EQ(reset, "\x1b[0m");
    ::close(master);
}

namespace {

/// Descriptor 0 on a new pseudo-terminal, echo off, canonical or not; the
/// master, or -1.
int ptystdin(bool canonical) {
    int slave = -1;
    int master = newpty(&slave);
    if (master < 0)
        return -1;
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (!canonical) {
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    ::tcsetattr(slave, TCSANOW, &t);
    ::dup2(slave, 0);
    ::close(slave);
    return master;
}

/// Types text on the terminal and gives it time to arrive.
void type(int master, const char* text) {
    ssize_t n = ::write(master, text, std::strlen(text));
    (void)n;
    ::usleep(100000);
}

} // namespace

// A terminal line is taken as it is typed: _kbhit never waits, and tells of
// a line only once it has ended (Enter, or Ctrl-D after a part); gets then
// hands it out without waiting. Two lines typed at once come one after the
// other, and the second shows in waitready as input ready.
CONTRACT_STDIN_WITH(ConsoleInput, ALineIsTakenAsItIsTypedAndHandedOutWhenItEnds, contract::nullin(),
                    contract::Started, lib) {
    for (bool canonical : {false, true}) {
        int master = ptystdin(canonical);
        REQUIRE(master >= 0);
        type(master, canonical ? "abc\x04" : "abc");
        CHECK_EQ(plat::_kbhit(), 0);
        type(master, "def\n");
        CHECK_NE(plat::_kbhit(), 0);
        char buf[64];
        CHECK(plat::gets(buf, sizeof buf) == buf);
        CHECK_EQ(std::string(buf), "abcdef");
        type(master, "one\ntwo\n");
        CHECK_NE(plat::_kbhit(), 0);
        CHECK(plat::gets(buf, sizeof buf) == buf);
        CHECK_EQ(std::string(buf), "one");
        plat::SOCKET l = contract::listener();
        plat::SocketSet set{};
        contract::fill(set, {l});
        const plat::TimeValue limit{5, 0};
        int io = plat::waitinput;
        CHECK_EQ(plat::waitready(&set, nullptr, &limit, &io), 0);
        CHECK_EQ(io, plat::waitinput);
        CHECK(plat::gets(buf, sizeof buf) == buf);
        CHECK_EQ(std::string(buf), "two");
        CHECK_EQ(plat::_kbhit(), 0);
        plat::closesocket(l);
        ::close(master);
    }
}

namespace {

// What the handlers saw: a letter for each (p passes the event on, d deals
// with it) and the event's number.
char seen[32];
volatile std::sig_atomic_t nseen = 0;

void note(char who, std::uint32_t event) {
    if (nseen + 2 <= static_cast<int>(sizeof seen)) {
        seen[nseen] = who;
        seen[nseen + 1] = static_cast<char>('0' + event);
        nseen = nseen + 2;
    }
}

int dealer(std::uint32_t event) {
    note('d', event);
    return 1;
}

int passer(std::uint32_t event) {
    note('p', event);
    return 0;
}

/// Raises sig; what the handlers saw of it.
std::string raised(int sig) {
    nseen = 0;
    std::raise(sig);
    return std::string(seen, static_cast<std::size_t>(nseen));
}

} // namespace

// A console event cannot be raised safely in the Windows runner (under Wine
// it would reach the whole console group), so the events as signals are
// checked on this backend alone: the interrupt, quit, hang-up and
// termination signals reach the handlers, the last added first, until one deals with
// the event; a signal ignored before the first handler came stays ignored.
CONTRACT_STDIN(ControlHandlers, SignalsAreTheConsoleEventsLastAddedAskedFirst, contract::nullin()) {
    REQUIRE(plat::SetConsoleCtrlHandler(dealer, 1) != 0);
    REQUIRE(plat::SetConsoleCtrlHandler(passer, 1) != 0);
    struct Case {
        int sig;
        const char* seen;
    } cases[] = {{SIGINT, "p0d0"}, {SIGQUIT, "p1d1"}, {SIGHUP, "p2d2"}, {SIGTERM, "p6d6"}};
    for (const Case& c : cases)
        CHECK_EQ(raised(c.sig), c.seen);

    CHECK_NE(plat::SetConsoleCtrlHandler(passer, 0), 0);
    CHECK_NE(plat::SetConsoleCtrlHandler(dealer, 0), 0);
    std::signal(SIGHUP, SIG_IGN);
    REQUIRE(plat::SetConsoleCtrlHandler(dealer, 1) != 0);
    CHECK_EQ(raised(SIGHUP), "");
    CHECK_EQ(raised(SIGINT), "d0");
    CHECK_NE(plat::SetConsoleCtrlHandler(dealer, 0), 0);
}
