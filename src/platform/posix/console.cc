// The console, standard descriptors, clock and files over POSIX.
//
// The runtime's descriptors 0, 1 and 2 are kept apart from sockets: each is
// always held open at the system level (on /dev/null once the program closes
// it, or when it was started without it), so that the system never hands one
// of these numbers to a socket, while the layer remembers which of them the
// program may still use.
#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/internal.h"

namespace plat {

unsigned lastsyserror = 0;

namespace {

// The runtime's descriptors: the three standard ones, the only ones the
// layer hands out.
constexpr int maxcrt = 3;
bool crtopen[maxcrt];
int crtmode[maxcrt];
// Standard descriptors that were the terminal FreeConsole let go of: writes
// to them are thrown away, as writes to a null device would be.
bool crtdropped[maxcrt];

// The attribute a terminal is taken to show by default, and the one it shows
// now as far as this program set it.
constexpr std::uint16_t terminaldefault = 0x07;
std::uint16_t shownattr = terminaldefault;

// Standard input read ahead of gets: what has arrived of the line being
// typed, and any bytes after its end. A line is handed out once its newline
// is here, once it fills the room of a line (linemax characters), or at the
// end of the input. dropnewline: a line that filled that room has been handed
// out, and a newline that comes right after it is its end.
constexpr int linemax = 8190;
char heldin[8192];
int heldcount = 0;
bool heldend = false;
bool dropnewline = false;

// What standard output is, for writes that never wait: a plain file (or
// anything else, written as _write does); a pipe or terminal written through
// a description of the layer's own that it opened non-blocking (ownout, -1
// for none) once it proved it to be the same object, so that the
// description that other programs share keeps its mode; a pipe or terminal
// that cannot be opened so, written only once it has room; or a socket.
// outdev, outino and outrdev name the file it was found for.
enum class OutKind { unknown, plain, own, roomfirst, socket };
OutKind outkind = OutKind::unknown;
dev_t outdev = 0;
ino_t outino = 0;
dev_t outrdev = 0;
bool outtty = false;
int ownout = -1;

unsigned long randstate = 1;

/// Puts /dev/null on fd so that the system cannot reuse the number.
void holdopen(int fd) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    if (null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
}

} // namespace

void crtsetup() {
    static bool done = false;
    if (done)
        return;
    done = true;
    for (int fd = 0; fd <= 2; ++fd) {
        crtopen[fd] = ::fcntl(fd, F_GETFD) != -1;
        crtmode[fd] = otext;
        if (!crtopen[fd])
            holdopen(fd);
    }
    // A write to a closed pipe or socket fails with an error, as it does
    // there; it never ends the process.
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

/// True when the program may use standard descriptor fd.
bool crtheld(int fd) {
    crtsetup();
    return fd >= 0 && fd < maxcrt && crtopen[fd];
}

bool iscrt(int fd) {
    if (!crtheld(fd)) {
        lastsyserror = EBADF;
        errno = EBADF;
        return false;
    }
    return true;
}

int fail(int err) {
    lastsyserror = static_cast<unsigned>(err);
    errno = err;
    return -1;
}

/// True when the handle is a console (a terminal on standard output or
/// standard error).
bool isconsole(Handle h) {
    return (h == 1 || h == 2) && crtheld(static_cast<int>(h)) && ::isatty(static_cast<int>(h));
}

/// The terminal colour number of the attribute's three colour bits.
int colourindex(int bits) {
    return ((bits & 4) ? 1 : 0) | ((bits & 2) ? 2 : 0) | ((bits & 1) ? 4 : 0);
}

/// Appends ';' and the decimal digits of value (0 to 999) at seq + len;
/// returns the new length.
size_t putnumber(char* seq, size_t len, int value) {
    seq[len++] = ';';
    if (value >= 100)
        seq[len++] = static_cast<char>('0' + value / 100);
    if (value >= 10)
        seq[len++] = static_cast<char>('0' + value / 10 % 10);
    seq[len++] = static_cast<char>('0' + value % 10);
    return len;
}

// The console control handlers, the last added asked first, and the signals
// that stand for the console's events.
constexpr int maxhandlers = 8;
HandlerRoutine handlers[maxhandlers];
volatile sig_atomic_t handlercount = 0;

struct CtrlSignal {
    int sig;
    std::uint32_t event;
};
constexpr CtrlSignal ctrlsignals[] = {
    {SIGINT, ctrlcevent}, {SIGHUP, ctrlcloseevent}, {SIGTERM, ctrlshutdownevent}};

/// The signal handler: asks the control handlers; when none of them deals
/// with the event, the signal ends the process as it would have without
/// them.
void onctrlsignal(int sig) {
    const int saved = errno;
    std::uint32_t event = ctrlcevent;
    for (const CtrlSignal& c : ctrlsignals)
        if (c.sig == sig)
            event = c.event;
    for (int i = handlercount - 1; i >= 0; --i)
        if (handlers[i] != nullptr && handlers[i](event) != 0) {
            errno = saved;
            return;
        }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    errno = saved;
}

/// Takes the console's signals into onctrlsignal, leaving alone those that
/// are ignored.
void catchctrlsignals() {
    for (const CtrlSignal& c : ctrlsignals) {
        struct sigaction old {};
        if (::sigaction(c.sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction act {};
        act.sa_handler = onctrlsignal;
        sigemptyset(&act.sa_mask);
        for (const CtrlSignal& other : ctrlsignals)
            sigaddset(&act.sa_mask, other.sig);
        act.sa_flags = SA_RESTART;
        ::sigaction(c.sig, &act, nullptr);
    }
}

/// Waits until fd, set non-blocking by whoever shares it, can take data
/// again; false when waiting failed.
bool waitwritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do
        rc = ::poll(&p, 1, -1);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

/// One write as a blocking descriptor does it: interrupted writes are
/// restarted, and a write that would block waits until the descriptor can
/// take data, then is made once more.
ssize_t writeonce(int fd, const void* buf, size_t count) {
    ssize_t n;
    do
        n = ::write(fd, buf, count);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitwritable(fd)) {
        do
            n = ::write(fd, buf, count);
        while (n < 0 && errno == EINTR);
    }
    return n;
}

int writeall(int fd, const char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = writeonce(fd, buf + done, len - done);
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

Handle GetStdHandle(std::uint32_t which) {
    int fd = which == static_cast<std::uint32_t>(-10)   ? 0
             : which == static_cast<std::uint32_t>(-11) ? 1
             : which == static_cast<std::uint32_t>(-12) ? 2
                                                        : -1;
    if (fd < 0) {
        fail(EINVAL);
        return invalidhandle;
    }
    return crtheld(fd) ? fd : 0;
}

int GetConsoleScreenBufferInfo(Handle console, ConsoleScreenBufferInfo* info) {
    if (info == nullptr || !isconsole(console)) {
        fail(ENOTTY);
        return 0;
    }
    *info = ConsoleScreenBufferInfo{};
    winsize ws{};
    if (::ioctl(static_cast<int>(console), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        info->dwSize = {static_cast<std::int16_t>(ws.ws_col), static_cast<std::int16_t>(ws.ws_row)};
        info->srWindow = {0, 0, static_cast<std::int16_t>(ws.ws_col - 1),
                          static_cast<std::int16_t>(ws.ws_row - 1)};
        info->dwMaximumWindowSize = info->dwSize;
    }
    info->wAttributes = shownattr;
    return 1;
}

int SetConsoleTextAttribute(Handle console, std::uint16_t attribute) {
    if (!isconsole(console)) {
        fail(ENOTTY);
        return 0;
    }
    attribute &= 0xff;
    if (attribute == shownattr)
        return 1;
    // Built by hand: a control handler calls this from a signal handler.
    char seq[32] = "\x1b[0";
    size_t len = 3;
    if (attribute != terminaldefault) {
        int fg = ((attribute & 0x08) ? 90 : 30) + colourindex(attribute & 7);
        int bg = ((attribute & 0x80) ? 100 : 40) + colourindex((attribute >> 4) & 7);
        len = putnumber(seq, len, fg);
        len = putnumber(seq, len, bg);
    }
    // The console's own colours are the terminal's defaults, "\x1b[0m".
    seq[len++] = 'm';
    if (writeall(static_cast<int>(console), seq, len) != 0) {
        fail(errno);
        return 0;
    }
    shownattr = attribute;
    return 1;
}

int FreeConsole() {
    // Leave the controlling terminal, so that closing it does not end the
    // run, and let go of the standard streams that were that terminal.
    crtsetup();
    std::signal(SIGHUP, SIG_IGN);
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty >= 0) {
        ::ioctl(tty, TIOCNOTTY);
        ::close(tty);
    }
    for (int fd = 0; fd <= 2; ++fd)
        if (crtopen[fd] && ::isatty(fd)) {
            holdopen(fd);
            crtopen[fd] = false;
            crtdropped[fd] = true;
        }
    return 1;
}

namespace {

/// Puts handler last in the list, catching the signals with the first one;
/// false when the list is full.
bool addhandler(HandlerRoutine handler) {
    if (handlercount >= maxhandlers)
        return false;
    handlers[handlercount] = handler;
    handlercount = handlercount + 1;
    if (handlercount == 1)
        catchctrlsignals();
    return true;
}

/// Takes the last added entry of handler out of the list; false when it is
/// not in it.
bool removehandler(HandlerRoutine handler) {
    for (int i = handlercount - 1; i >= 0; --i)
        if (handlers[i] == handler) {
            for (int j = i + 1; j < handlercount; ++j)
                handlers[j - 1] = handlers[j];
            handlercount = handlercount - 1;
            return true;
        }
    return false;
}

} // namespace

int SetConsoleCtrlHandler(HandlerRoutine handler, int add) {
    if (handler == nullptr) {
        fail(EINVAL);
        return 0;
    }
    // The signals stay blocked while the list changes.
    sigset_t block, old;
    sigemptyset(&block);
    for (const CtrlSignal& c : ctrlsignals)
        sigaddset(&block, c.sig);
    ::sigprocmask(SIG_BLOCK, &block, &old);
    const bool ok = add != 0 ? addhandler(handler) : removehandler(handler);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!ok)
        fail(EINVAL);
    return ok ? 1 : 0;
}

bool stdinopen() {
    return crtheld(0);
}

int _isatty(int fd) {
    if (!crtheld(fd))
        return 0;
    return ::isatty(fd) ? 1 : 0;
}

int _setmode(int fd, int mode) {
    if (!iscrt(fd))
        return -1;
    if (mode != otext && mode != obinary)
        return fail(EINVAL);
    int old = crtmode[fd];
    crtmode[fd] = mode;
    return old;
}

namespace {

/// After a read of fd failed with err: true when a read that waits goes on,
/// after an interrupted call or, on a description that another program made
/// non-blocking, once input is there.
bool readagain(int fd, int err) {
    if (err == EINTR)
        return true;
    if (err != EAGAIN && err != EWOULDBLOCK)
        return false;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do
        rc = ::poll(&p, 1, -1);
    while (rc < 0 && errno == EINTR);
    errno = err;
    return rc > 0;
}

/// Takes a newline that ends a line already handed out for filling its room.
void dropheldnewline() {
    if (dropnewline && heldcount > 0) {
        if (heldin[0] == '\n') {
            std::memmove(heldin, heldin + 1, static_cast<size_t>(heldcount - 1));
            --heldcount;
        }
        dropnewline = false;
    }
}

/// Characters of the next line held (up to room), *complete when it may be
/// handed out now: its newline is held, it fills room, or input ended.
int heldline(int room, bool* complete) {
    dropheldnewline();
    const void* nl =
        heldcount > 0 ? std::memchr(heldin, '\n', static_cast<size_t>(heldcount)) : nullptr;
    int len = nl != nullptr ? static_cast<int>(static_cast<const char*>(nl) - heldin) : heldcount;
    *complete = nl != nullptr || len >= room || heldend;
    return len < room ? len : room;
}

/// Reads once what standard input has, into the held bytes; waits only
/// when wait is true. False when nothing came (none there, or an error);
/// the end of input sets heldend, and so does a read that fails for any
/// other reason than that nothing is there yet or a signal came (a terminal
/// that refuses a background reader fails every read, and waiting for it
/// would never end).
bool readheld(bool wait) {
    if (heldcount >= static_cast<int>(sizeof heldin) || heldend)
        return false;
    if (!wait) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return false;
    }
    ssize_t n;
    for (;;) {
        n = ::read(0, heldin + heldcount, sizeof heldin - static_cast<size_t>(heldcount));
        if (n >= 0 || !wait || !readagain(0, errno))
            break;
    }
    if (n < 0) {
        lastsyserror = static_cast<unsigned>(errno);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            heldend = true;
        return false;
    }
    if (n == 0)
        heldend = true;
    heldcount += static_cast<int>(n);
    return n > 0;
}

} // namespace

bool inputheld() {
    if (!crtheld(0))
        return false;
    bool complete;
    heldline(linemax, &complete);
    return complete;
}

bool inputready() {
    return !crtheld(0) || inputheld();
}

int _kbhit() {
    if (!crtheld(0))
        return 0;
    if (inputheld())
        return 1;
    readheld(false);
    return inputheld() ? 1 : 0;
}

char* gets(char* buf, int size) {
    if (!iscrt(0) || size < 2)
        return nullptr;
    const int room = size - 2; // leaves space for the caller's newline and the terminator
    bool complete;
    int len = heldline(room, &complete);
    while (!complete) {
        readheld(true);
        len = heldline(room, &complete);
    }
    if (len == 0 && heldend && heldcount == 0) {
        heldend = false;
        buf[0] = 0;
        return nullptr;
    }
    std::memcpy(buf, heldin, static_cast<size_t>(len));
    buf[len] = 0;
    int used = len;
    if (used < heldcount && heldin[used] == '\n')
        ++used; // the line's own end
    else if (len == room)
        dropnewline = true; // a newline still to come ends this line
    std::memmove(heldin, heldin + used, static_cast<size_t>(heldcount - used));
    heldcount -= used;
    // An end of input after part of a line ends that line; what is typed
    // later is read anew.
    if (heldcount == 0)
        heldend = false;
    return buf;
}

int _read(int fd, void* buf, unsigned count) {
    if (!iscrt(fd))
        return -1;
    ssize_t n;
    do
        n = ::read(fd, buf, count);
    while (n < 0 && readagain(fd, errno));
    if (n < 0)
        return fail(errno);
    return static_cast<int>(n);
}

int _write(int fd, const void* buf, unsigned count) {
    if (fd >= 0 && fd < maxcrt && crtdropped[fd])
        return static_cast<int>(count & 0x7fffffffu); // thrown away, as written
    if (!iscrt(fd))
        return -1;
    ssize_t n = writeonce(fd, buf, count);
    if (n < 0)
        return fail(errno);
    return static_cast<int>(n);
}

namespace {

/// True when a and b are one object: the same inode of the same file
/// system, of the same type, and for a device the same device number.
bool sameobject(const struct stat& a, const struct stat& b) {
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino ||
        (a.st_mode & S_IFMT) != (b.st_mode & S_IFMT))
        return false;
    return !(S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) || a.st_rdev == b.st_rdev;
}

/// True when opening the terminal on descriptor 1 again would reach another
/// object than the one it names: the master of a pseudo-terminal (opening
/// it makes a new pair), and the nodes that stand for a terminal chosen at
/// open time (/dev/tty, /dev/console, /dev/ptmx) or the old masters.
bool reopensanew(const struct stat& st) {
    constexpr unsigned ttyauxmajor = 5; // /dev/tty, /dev/console, /dev/ptmx
    constexpr unsigned oldmastermajor = 2;
    const unsigned group = major(st.st_rdev);
    if (group == ttyauxmajor || group == oldmastermajor)
        return true;
    unsigned number;
    return ::ioctl(1, TIOCGPTN, &number) == 0;
}

/// A description of standard output of the layer's own, non-blocking,
/// once it is proved to be the object that descriptor 1 names; -1 when it
/// cannot be opened or proved so.
int openown(const struct stat& st) {
    const int flags = ::fcntl(1, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return -1; // a write through descriptor 1 fails, and so must this one
    int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat mine;
    if (::fstat(fd, &mine) != 0 || !sameobject(st, mine)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// What standard output is now. For a pipe or a terminal the layer opens a
/// description of it of its own, without waiting (ownout); that is made
/// anew when descriptor 1 has come to name another file. A pipe or terminal
/// that cannot be opened so is written once it has room.
OutKind outnow() {
    struct stat st;
    if (::fstat(1, &st) != 0)
        return OutKind::plain;
    if (outkind != OutKind::unknown && st.st_dev == outdev && st.st_ino == outino &&
        st.st_rdev == outrdev)
        return outkind;
    if (ownout >= 0)
        ::close(ownout);
    ownout = -1;
    outdev = st.st_dev;
    outino = st.st_ino;
    outrdev = st.st_rdev;
    outtty = false;
    if (S_ISSOCK(st.st_mode)) {
        outkind = OutKind::socket;
    } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(1))) {
        outtty = !S_ISFIFO(st.st_mode);
        if (!outtty || !reopensanew(st))
            ownout = openown(st);
        outkind = ownout >= 0 ? OutKind::own : OutKind::roomfirst;
    } else {
        outkind = OutKind::plain;
    }
    return outkind;
}

} // namespace

int writenowait(int fd, const void* buf, unsigned count) {
    if (fd != 1 || !crtheld(1))
        return _write(fd, buf, count);
    ssize_t n;
    switch (outnow()) {
    case OutKind::socket:
        do
            n = ::send(1, buf, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        break;
    case OutKind::own:
        do
            n = ::write(ownout, buf, count);
        while (n < 0 && errno == EINTR);
        break;
    case OutKind::roomfirst: {
        // A pipe with room for a write at all has room for a page, so a
        // write of that much never waits. A terminal with room takes a
        // short write at once, or soon, as its reader goes on.
        pollfd p{1, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0)
            return wouldwait; // full (a reader gone shows, and the write fails)
        const unsigned most = outtty ? 256 : 4096;
        do
            n = ::write(1, buf, count < most ? count : most);
        while (n < 0 && errno == EINTR);
        break;
    }
    default:
        return _write(fd, buf, count);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return wouldwait;
    if (n < 0)
        return fail(errno);
    return static_cast<int>(n);
}

int _close(int fd) {
    if (!iscrt(fd))
        return -1;
    crtopen[fd] = false;
    holdopen(fd); // releases the file and keeps the number out of reach
    return 0;
}

std::int64_t _time64(std::int64_t* out) {
    // The clock that _ftime64 reads too, so that both agree on every second.
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::int64_t now = static_cast<std::int64_t>(ts.tv_sec);
    if (out != nullptr)
        *out = now;
    return now;
}

void _ftime64(TimeB64* out) {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    *out = TimeB64{};
    out->time = static_cast<std::int64_t>(ts.tv_sec);
    out->millitm = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

std::uint32_t GetCurrentProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

int QueryPerformanceCounter(std::int64_t* count) {
    // Nanoseconds of the clock that is never set back.
    timespec ts;
    if (count == nullptr || ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    *count = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return 1;
}

// The runtime's linear congruential generator, values 0 to 32767.
void srand(unsigned seed) {
    randstate = seed;
}

int rand() {
    randstate = (randstate * 214013u + 2531011u) & 0xffffffffu;
    return static_cast<int>((randstate >> 16) & 0x7fff);
}

void Sleep(std::uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t share, void* security,
                   std::uint32_t disposition, std::uint32_t flags, Handle templatefile) {
    (void)share;
    (void)security;
    (void)flags;
    crtsetup(); // the file never gets a standard descriptor's number
    if (name == nullptr || access != genericwrite || disposition != createalways ||
        templatefile != 0) {
        fail(EINVAL);
        return invalidhandle;
    }
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail(errno);
        return invalidhandle;
    }
    return fd;
}

int WriteFile(Handle file, const void* buf, std::uint32_t len, std::uint32_t* written,
              void* overlapped) {
    (void)overlapped;
    if (written != nullptr)
        *written = 0;
    if (file <= 2) {
        fail(EBADF);
        return 0;
    }
    ssize_t n;
    do
        n = ::write(static_cast<int>(file), buf, len);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail(errno);
        return 0;
    }
    if (written != nullptr)
        *written = static_cast<std::uint32_t>(n);
    return 1;
}

int CloseHandle(Handle h) {
    if (h <= 2) {
        fail(EBADF);
        return 0;
    }
    if (::close(static_cast<int>(h)) != 0) {
        fail(errno);
        return 0;
    }
    return 1;
}

std::uint32_t GetLastError() {
    return lastsyserror;
}

} // namespace plat
