// The console, the C runtime's standard descriptors, the clock and the dump
// file over the Windows console API, the C runtime and the Windows file
// calls. Socket handles and the runtime's descriptors are apart by nature
// here, so nothing has to keep them apart.
//
// Beyond passing the calls through, the layer
// - puts standard error in untranslated mode on first use (crtsetup, which
//   GetStdHandle and WSAStartup call), so that messages end in "\n" alone,
//   as they are written;
// - finds once what standard input is, and tells the socket wait whether a
//   read of it would wait (inputkind);
// - remembers which standard descriptors the program closed, so that a
//   second close, and reads and writes after it, fail at once inside the
//   layer rather than reach the runtime with a descriptor it no longer has;
// - counts as a console only a descriptor that is one (the runtime's own test
//   also takes the null device and serial ports for one);
// - keeps the system's error number of the last call that failed (see
//   internal.h).
#include <windows.h>

#include <cerrno>
#include <conio.h>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <time.h>

#include "platform/console.h"
#include "platform/socket.h"
#include "platform/win32/internal.h"

namespace plat {

static_assert(sizeof(::CONSOLE_SCREEN_BUFFER_INFO) == sizeof(ConsoleScreenBufferInfo));
static_assert(offsetof(::CONSOLE_SCREEN_BUFFER_INFO, wAttributes) ==
              offsetof(ConsoleScreenBufferInfo, wAttributes));
static_assert(sizeof(Handle) == sizeof(HANDLE));
static_assert(STD_OUTPUT_HANDLE == stdoutputhandle);
static_assert(_O_TEXT == otext && _O_BINARY == obinary);
static_assert(GENERIC_WRITE == genericwrite && FILE_SHARE_READ == filesharereadflag);
static_assert(CREATE_ALWAYS == createalways && FILE_ATTRIBUTE_NORMAL == fileattributenormal);
static_assert(sizeof(__time64_t) == sizeof(std::int64_t));

std::uint32_t lastsyserror = 0;

void keepsyserror() {
    lastsyserror = static_cast<std::uint32_t>(::GetLastError());
}

namespace {

// Standard descriptors the program has closed.
bool stdclosed[3];
// Standard descriptors that were the console FreeConsole left: writes to
// them are thrown away, as writes to the null device would be.
bool stddropped[3];

// The rest of a console line longer than the last gets could take is still
// waiting in the input stream.
bool lineheld = false;

bool crtdone = false;

/// False, with the runtime's error set, for a standard descriptor the
/// program closed.
bool usable(int fd) {
    if (fd >= 0 && fd <= 2 && stdclosed[fd]) {
        errno = EBADF;
        lastsyserror = ERROR_INVALID_HANDLE;
        return false;
    }
    return true;
}

HANDLE raw(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

// What standard input is, found once: it cannot change during a run, but
// for the layer's own changes (FreeConsole, _close), which forget it.
enum class InputFile { unknown, none, pipe, console, other };
InputFile inputfile = InputFile::unknown;
HANDLE inputhandle = INVALID_HANDLE_VALUE;

InputFile inputfilenow() {
    if (inputfile != InputFile::unknown)
        return inputfile;
    inputhandle = reinterpret_cast<HANDLE>(::_get_osfhandle(0));
    DWORD mode;
    if (inputhandle == INVALID_HANDLE_VALUE)
        inputfile = InputFile::none;
    else if (::GetFileType(inputhandle) == FILE_TYPE_PIPE)
        inputfile = InputFile::pipe;
    else if (::GetFileType(inputhandle) == FILE_TYPE_CHAR && ::GetConsoleMode(inputhandle, &mode))
        inputfile = InputFile::console;
    else
        inputfile = InputFile::other;
    return inputfile;
}

} // namespace

void crtsetup() {
    if (crtdone)
        return;
    crtdone = true;
    // Messages are written as they are; the runtime would turn each "\n" of
    // standard error into "\r\n".
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

/// Asks standard input without waiting, by the kind of file it is: a disk
/// file is always ready; a pipe when bytes are waiting or its writer has
/// gone; the console is asked with _kbhit after the sockets' wait, so that
/// wait keeps its time-out. A pipe that cannot be asked (Wine's answer for a
/// pipe from the host system) and anything else count as ready, to be read
/// waiting, as they always were.
InputKind inputkind() {
    if (stdclosed[0])
        return InputKind::ready; // a read fails at once
    switch (inputfilenow()) {
    case InputFile::pipe: {
        DWORD avail = 0;
        if (::PeekNamedPipe(inputhandle, nullptr, 0, nullptr, &avail, nullptr) == 0) {
            // Ended or broken (the read says which), or unaskable: each stays
            // so, and the pipe is read as it comes from here on.
            inputfile = InputFile::other;
            return InputKind::ready;
        }
        return avail > 0 ? InputKind::ready : InputKind::waiting;
    }
    case InputFile::console:
        return InputKind::console;
    default:
        return InputKind::ready;
    }
}

bool inputready() {
    return inputkind() == InputKind::ready;
}

Handle GetStdHandle(std::uint32_t which) {
    crtsetup();
    HANDLE h = ::GetStdHandle(which);
    if (h == INVALID_HANDLE_VALUE) {
        keepsyserror();
        return invalidhandle;
    }
    return reinterpret_cast<Handle>(h);
}

int GetConsoleScreenBufferInfo(Handle console, ConsoleScreenBufferInfo* info) {
    ::CONSOLE_SCREEN_BUFFER_INFO csbi;
    if (::GetConsoleScreenBufferInfo(raw(console), &csbi) == 0) {
        keepsyserror();
        return 0;
    }
    std::memcpy(info, &csbi, sizeof csbi);
    return 1;
}

int SetConsoleTextAttribute(Handle console, std::uint16_t attribute) {
    if (::SetConsoleTextAttribute(raw(console), attribute) == 0) {
        keepsyserror();
        return 0;
    }
    return 1;
}

int FreeConsole() {
    bool console[3] = {};
    for (int fd = 0; fd <= 2; ++fd) {
        DWORD mode;
        HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
        console[fd] =
            !stdclosed[fd] && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
    }
    if (::FreeConsole() == 0) {
        keepsyserror();
        return 0;
    }
    // The console's handles are gone, and the system may hand their values
    // to the next handles it makes, sockets among them: the descriptors that
    // held them get the null device instead, before anything else is made,
    // so that no read, write or close through them reaches another handle.
    for (int fd = 0; fd <= 2; ++fd) {
        if (!console[fd])
            continue;
        int null = ::_open("NUL", fd == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
        if (null >= 0 && null != fd) {
            ::_dup2(null, fd);
            ::_close(null);
        }
        stddropped[fd] = true;
    }
    inputfile = InputFile::unknown;
    return 1;
}

namespace {

// The program's handlers, each behind one routine of the system's own
// calling convention.
constexpr int maxhandlers = 8;
HandlerRoutine handlers[maxhandlers];
volatile LONG handlercount = 0;

BOOL WINAPI onctrlevent(DWORD event) {
    for (LONG i = handlercount - 1; i >= 0; --i)
        if (handlers[i] != nullptr && handlers[i](event) != 0)
            return TRUE;
    return FALSE; // the system's default ends the process
}

} // namespace

int SetConsoleCtrlHandler(HandlerRoutine handler, int add) {
    if (handler == nullptr) {
        lastsyserror = ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (add != 0) {
        if (handlercount >= maxhandlers) {
            lastsyserror = ERROR_NOT_ENOUGH_MEMORY;
            return 0;
        }
        handlers[handlercount] = handler;
        handlercount = handlercount + 1;
        if (handlercount == 1 && ::SetConsoleCtrlHandler(onctrlevent, TRUE) == 0) {
            keepsyserror();
            handlercount = 0;
            return 0;
        }
        return 1;
    }
    for (LONG i = handlercount - 1; i >= 0; --i)
        if (handlers[i] == handler) {
            for (LONG j = i + 1; j < handlercount; ++j)
                handlers[j - 1] = handlers[j];
            handlercount = handlercount - 1;
            return 1;
        }
    lastsyserror = ERROR_INVALID_PARAMETER;
    return 0;
}

int _isatty(int fd) {
    if (!usable(fd) || ::_isatty(fd) == 0)
        return 0;
    DWORD mode;
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0 ? 1 : 0;
}

int _setmode(int fd, int mode) {
    if (!usable(fd))
        return -1;
    return ::_setmode(fd, mode);
}

int _kbhit() {
    if (lineheld)
        return 1;
    return ::_kbhit();
}

char* gets(char* buf, int size) {
    lineheld = false;
    if (!usable(0) || size < 2)
        return nullptr;
    // At most size - 2 characters: fgets stops one short of its count.
    if (std::fgets(buf, size - 1, stdin) == nullptr) {
        buf[0] = 0;
        return nullptr;
    }
    std::size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[len - 1] = 0;
        return buf;
    }
    if (static_cast<int>(len) == size - 2) {
        // The buffer is full: a line that ends right here is complete; any
        // other character begins what the next call returns.
        int c = std::getc(stdin);
        if (c != '\n' && c != EOF) {
            std::ungetc(c, stdin);
            lineheld = true;
        }
    }
    return buf;
}

int _read(int fd, void* buf, unsigned count) {
    if (!usable(fd))
        return -1;
    int n = ::_read(fd, buf, count);
    if (n < 0)
        keepsyserror();
    return n;
}

int _write(int fd, const void* buf, unsigned count) {
    if (fd >= 0 && fd <= 2 && stddropped[fd])
        return static_cast<int>(count & 0x7fffffffu); // thrown away, as written
    if (!usable(fd))
        return -1;
    int n = ::_write(fd, buf, count);
    if (n < 0)
        keepsyserror();
    return n;
}

int writenowait(int fd, const void* buf, unsigned count) {
    // Neither a console nor a pipe tells beforehand what a write takes.
    return _write(fd, buf, count);
}

int _close(int fd) {
    if (!usable(fd))
        return -1;
    if (fd >= 0 && fd <= 2)
        stdclosed[fd] = true;
    if (fd == 0)
        inputfile = InputFile::unknown;
    int rc = ::_close(fd);
    if (rc != 0)
        keepsyserror();
    return rc;
}

namespace {

/// The system's time in 100-nanosecond units since 1970, as the runtime's
/// clock reads it (without the runtime's own work around it).
std::int64_t systemticks() {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    const std::int64_t since1601 = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return since1601 - 116444736000000000ll;
}

} // namespace

std::int64_t _time64(std::int64_t* out) {
    const std::int64_t now = systemticks() / 10000000;
    if (out != nullptr)
        *out = now;
    return now;
}

void _ftime64(TimeB64* out) {
    const std::int64_t ticks = systemticks();
    *out = TimeB64{};
    out->time = ticks / 10000000;
    out->millitm = static_cast<std::uint16_t>(ticks % 10000000 / 10000);
}

std::uint32_t GetCurrentProcessId() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

int QueryPerformanceCounter(std::int64_t* count) {
    LARGE_INTEGER now;
    if (count == nullptr || ::QueryPerformanceCounter(&now) == 0)
        return 0;
    *count = static_cast<std::int64_t>(now.QuadPart);
    return 1;
}

void srand(unsigned seed) {
    ::srand(seed);
}

int rand() {
    return ::rand();
}

void Sleep(std::uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t share, void* security,
                   std::uint32_t disposition, std::uint32_t flags, Handle templatefile) {
    HANDLE h = ::CreateFileA(name, access, share, static_cast<LPSECURITY_ATTRIBUTES>(security),
                             disposition, flags, raw(templatefile));
    if (h == INVALID_HANDLE_VALUE) {
        keepsyserror();
        return invalidhandle;
    }
    return reinterpret_cast<Handle>(h);
}

int WriteFile(Handle file, const void* buf, std::uint32_t len, std::uint32_t* written,
              void* overlapped) {
    DWORD n = 0;
    BOOL ok = ::WriteFile(raw(file), buf, len, &n, static_cast<LPOVERLAPPED>(overlapped));
    if (written != nullptr)
        *written = n;
    if (ok == 0) {
        keepsyserror();
        return 0;
    }
    return 1;
}

int CloseHandle(Handle h) {
    if (::CloseHandle(raw(h)) == 0) {
        keepsyserror();
        return 0;
    }
    return 1;
}

std::uint32_t GetLastError() {
    return lastsyserror;
}

} // namespace plat
