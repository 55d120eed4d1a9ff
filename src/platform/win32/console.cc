// The console, the C runtime's standard descriptors, the clock and the dump
// file over the Windows console API, the C runtime and the Windows file
// calls. Socket handles and the runtime's descriptors are apart by nature
// here, so nothing has to keep them apart.
//
// Beyond passing the calls through, the layer
// - puts standard error in untranslated mode on first use (crtsetup, which
//   GetStdHandle and WSAStartup call), so that messages end in "\n" alone,
//   as they are written;
// - leaves standard input and output to streams.cc, which reads and writes
//   them so that the socket wait can wait on them;
// - remembers which standard descriptors the program closed, so that a
//   second close, and reads and writes after it, fail at once inside the
//   layer rather than reach the runtime with a descriptor it no longer has;
// - counts as a console only a descriptor that is one (the runtime's own test
//   also takes the null device and serial ports for one);
// - keeps the system's error number of the last call that failed (see
//   internal.h).
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <time.h>

#include "platform/console.h"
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

bool crtdone = false;

} // namespace

bool usable(int fd) {
    if (fd >= 0 && fd <= 2 && stdclosed[fd]) {
        // The runtime refuses a descriptor it has closed by errno alone, and
        // calls nothing of the system: its last error stays as it was.
        errno = EBADF;
        return false;
    }
    return true;
}

bool dropped(int fd) {
    return fd >= 0 && fd <= 2 && stddropped[fd];
}

namespace {

HANDLE raw(Handle h) {
    return reinterpret_cast<HANDLE>(h);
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

bool inputclosed() {
    return stdclosed[0];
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

int setattrnowait(Handle console, std::uint16_t attribute) {
    const int n = attrbywriter(raw(console), attribute);
    if (n != nowriter)
        return n;
    return SetConsoleTextAttribute(console, attribute);
}

int FreeConsole() {
    bool console[3] = {};
    for (int fd = 0; fd <= 2; ++fd) {
        DWORD mode;
        HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
        console[fd] =
            !stdclosed[fd] && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
    }
    if (console[0])
        freeinginput(); // no read stays on the console's handle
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
    int old = ::_setmode(fd, mode);
    if (fd == 0 && old != -1)
        inputmode(mode);
    if (fd == 1 && old != -1)
        outputmode(mode);
    return old;
}

int _close(int fd) {
    if (!usable(fd))
        return -1;
    if (fd == 1)
        settleoutput();
    if (fd >= 0 && fd <= 2)
        stdclosed[fd] = true;
    // A read that could not be called off keeps the handle: it stays open
    // under the closed descriptor, so that no other handle takes its value.
    if (fd == 0 && !closinginput())
        return 0;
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

void SetLastError(std::uint32_t code) {
    lastsyserror = code;
}

std::uint32_t GetTickCount() {
    return static_cast<std::uint32_t>(::GetTickCount());
}

} // namespace plat
