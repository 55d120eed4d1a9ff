// The console, the standard descriptors, the clock and the files over POSIX;
// standard input and output are read and written in streams.cc.
//
// The runtime's descriptors 0, 1 and 2 are kept apart from sockets: each is
// always held open at the system level (on /dev/null once the program closes
// it, or when it was started without it), so that the system never hands one
// of these numbers to a socket, while the layer remembers which of them the
// program may still use.
#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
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

// The attribute a terminal is taken to show at start, which stands for the
// terminal's own colours, and the one it shows now as far as this program
// set it (or has begun to: see owed).
constexpr std::uint16_t terminaldefault = 0x07;
volatile std::uint16_t shownattr = terminaldefault;
// The descriptor that the attributes were shown on last.
volatile sig_atomic_t shownfd = 1;
// The sequence of an attribute change made without waiting: owed[owedat,
// owedlen) is still to be written, ahead of the next bytes written without
// waiting (streams.cc). A handler of a signal, and a change that waits,
// write it first, so that what they write never lands before or inside it.
char owed[32];
volatile sig_atomic_t owedat = 0;
volatile sig_atomic_t owedlen = 0;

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

bool crtheld(int fd) {
    crtsetup();
    return fd >= 0 && fd < maxcrt && crtopen[fd];
}

bool usable(int fd) {
    if (!crtheld(fd)) {
        // The runtime refuses a descriptor it does not hold by errno alone:
        // no system call failed, so the system's last error is left as it
        // was (a failed receive before it keeps its number in the message).
        errno = EBADF;
        return false;
    }
    return true;
}

bool dropped(int fd) {
    return fd >= 0 && fd < maxcrt && crtdropped[fd];
}

int failsys(int err) {
    lastsyserror = static_cast<unsigned>(err);
    errno = err;
    return -1;
}

namespace {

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
constexpr CtrlSignal ctrlsignals[] = {{SIGINT, ctrlcevent},
                                      {SIGQUIT, ctrlbreakevent},
                                      {SIGHUP, ctrlcloseevent},
                                      {SIGTERM, ctrlshutdownevent}};

/// Takes sig as a process that does not catch it: the default action set
/// (the action it replaces into *was, unless null) and sig unblocked, then
/// raised. The set of sig alone, for blocking it again.
sigset_t raisedefault(int sig, struct sigaction* was) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, was);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    return only;
}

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
    raisedefault(sig, nullptr);
    errno = saved;
}

/// Takes sig into handler, with the console's signals held off while it
/// runs, unless the process was started ignoring sig.
void catchsignal(int sig, void (*handler)(int)) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
        return;
    struct sigaction act {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    for (const CtrlSignal& c : ctrlsignals)
        sigaddset(&act.sa_mask, c.sig);
    act.sa_flags = SA_RESTART;
    ::sigaction(sig, &act, nullptr);
}

/// Takes the console's signals into onctrlsignal, leaving alone those that
/// are ignored.
void catchctrlsignals() {
    for (const CtrlSignal& c : ctrlsignals)
        catchsignal(c.sig, onctrlsignal);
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

/// The sequence that shows attribute on a terminal, into seq (room for 16
/// bytes); its length. It resets to the terminal's own colours and then
/// names what differs from terminaldefault, which stands for them: the
/// foreground (bits 0-3), the background (bits 4-7), or neither.
size_t attrsequence(std::uint16_t attribute, char* seq) {
    // Built by hand: a control handler calls this from a signal handler.
    seq[0] = '\x1b';
    seq[1] = '[';
    seq[2] = '0';
    size_t len = 3;
    const int fg = attribute & 0x0f;
    const int bg = (attribute >> 4) & 0x0f;
    if (fg != (terminaldefault & 0x0f))
        len = putnumber(seq, len, ((fg & 8) ? 90 : 30) + colourindex(fg & 7));
    if (bg != ((terminaldefault >> 4) & 0x0f))
        len = putnumber(seq, len, ((bg & 8) ? 100 : 40) + colourindex(bg & 7));
    seq[len++] = 'm';
    return len;
}

/// Nothing is owed any more.
void clearowed() {
    owedlen = 0;
    owedat = 0;
}

} // namespace

bool payowed(int fd) {
    while (owedat < owedlen) {
        ssize_t n = writeonce(fd, owed + owedat, static_cast<size_t>(owedlen - owedat));
        if (n <= 0) {
            clearowed();
            return false;
        }
        owedat = owedat + static_cast<sig_atomic_t>(n);
    }
    clearowed();
    return true;
}

namespace {

/// The terminal's stop: the terminal shows its own colours while the
/// process is stopped, and the ones the program set once it goes on.
void onstop(int sig) {
    const int saved = errno;
    const int fd = shownfd;
    const std::uint16_t shown = shownattr;
    payowed(fd);
    if (shown != terminaldefault)
        writeall(fd, "\x1b[0m", 4);
    // Stops here as the signal stops a process that does not catch it (a
    // process of an orphaned group is not stopped), and goes on here.
    struct sigaction mine {};
    const sigset_t only = raisedefault(sig, &mine);
    ::sigprocmask(SIG_BLOCK, &only, nullptr);
    ::sigaction(sig, &mine, nullptr);
    if (shown != terminaldefault) {
        char seq[16];
        writeall(fd, seq, attrsequence(shown, seq));
    }
    errno = saved;
}

/// Takes the terminal's stop into onstop, once, when colours other than the
/// terminal's own are first shown; a stop the process was started ignoring
/// stays ignored.
void catchstop() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // Nothing that restores the colours comes between the two halves.
    catchsignal(SIGTSTP, onstop);
}

/// Notes that attribute is shown on fd from here on (once the owed bytes
/// are written).
void noteshown(int fd, std::uint16_t attribute) {
    shownattr = attribute;
    shownfd = fd;
    if (attribute != terminaldefault)
        catchstop();
}

} // namespace

Handle GetStdHandle(std::uint32_t which) {
    int fd = which == static_cast<std::uint32_t>(-10)   ? 0
             : which == static_cast<std::uint32_t>(-11) ? 1
             : which == static_cast<std::uint32_t>(-12) ? 2
                                                        : -1;
    if (fd < 0) {
        failsys(EINVAL);
        return invalidhandle;
    }
    return crtheld(fd) ? fd : 0;
}

int GetConsoleScreenBufferInfo(Handle console, ConsoleScreenBufferInfo* info) {
    if (info == nullptr || !isconsole(console)) {
        failsys(ENOTTY);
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
        failsys(ENOTTY);
        return 0;
    }
    const int fd = static_cast<int>(console);
    attribute &= 0xff;
    if (!payowed(fd)) {
        failsys(errno);
        return 0;
    }
    if (attribute == shownattr)
        return 1;
    char seq[16];
    if (writeall(fd, seq, attrsequence(attribute, seq)) != 0) {
        failsys(errno);
        return 0;
    }
    noteshown(fd, attribute);
    return 1;
}

const char* owedrest(size_t* len) {
    const sig_atomic_t at = owedat, end = owedlen;
    *len = at < end ? static_cast<size_t>(end - at) : 0;
    return owed + at;
}

void owedpaid(size_t n) {
    if (n == 0)
        return;
    owedat = owedat + static_cast<sig_atomic_t>(n);
    if (owedat >= owedlen)
        clearowed();
}

void owedlost() {
    clearowed();
}

int setattrnowait(Handle console, std::uint16_t attribute) {
    if (!isconsole(console)) {
        failsys(ENOTTY);
        return 0;
    }
    if (console != 1)
        return SetConsoleTextAttribute(console, attribute);
    attribute &= 0xff;
    if (owedat > 0) {
        // A sequence begun goes out whole first.
        const int n = writenowait(1, owed, 0);
        if (n != 0)
            return n == wouldwait ? wouldwait : 0;
    }
    if (attribute == shownattr)
        return 1;
    // Noted first: a handler that comes before the bytes are owed shows
    // this attribute itself, and the bytes then only show it again. A
    // sequence owed and not begun gives way: each one sets the whole
    // attribute.
    noteshown(1, attribute);
    clearowed();
    const size_t len = attrsequence(attribute, owed);
    owedlen = static_cast<sig_atomic_t>(len);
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
        failsys(EINVAL);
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
        failsys(EINVAL);
    return ok ? 1 : 0;
}

bool inputclosed() {
    return !crtheld(0);
}

int _isatty(int fd) {
    if (!crtheld(fd))
        return 0;
    return ::isatty(fd) ? 1 : 0;
}

int _setmode(int fd, int mode) {
    if (!usable(fd))
        return -1;
    if (mode != otext && mode != obinary) {
        errno = EINVAL; // the runtime's own refusal: no system call failed
        return -1;
    }
    int old = crtmode[fd];
    crtmode[fd] = mode;
    return old;
}

int _close(int fd) {
    if (!usable(fd))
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
        failsys(EINVAL);
        return invalidhandle;
    }
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        failsys(errno);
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
        failsys(EBADF);
        return 0;
    }
    ssize_t n;
    do
        n = ::write(static_cast<int>(file), buf, len);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        failsys(errno);
        return 0;
    }
    if (written != nullptr)
        *written = static_cast<std::uint32_t>(n);
    return 1;
}

int CloseHandle(Handle h) {
    if (h <= 2) {
        failsys(EBADF);
        return 0;
    }
    if (::close(static_cast<int>(h)) != 0) {
        failsys(errno);
        return 0;
    }
    return 1;
}

std::uint32_t GetLastError() {
    return lastsyserror;
}

void SetLastError(std::uint32_t code) {
    lastsyserror = code;
}

std::uint32_t GetTickCount() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
    return static_cast<std::uint32_t>(ms);
}

} // namespace plat
