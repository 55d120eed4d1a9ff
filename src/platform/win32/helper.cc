// The helper threads of the Windows backend's standard streams: each makes
// one read or write (or, the writer, a change of the console's attribute,
// in order with its writes) at a time, for streams.cc, of a handle that may
// hold it (a console, a pipe), and at its end wakes whoever waits for it: a
// read or write of the program's, or the socket wait. Only this backend has them: on
// POSIX the system's wait takes the standard descriptors beside the
// sockets, so nothing is read or written on another thread.
//
// A helper calls nothing of the C runtime, so that a call under way at the
// process's exit holds no lock of the runtime's; the exit ends it with the
// process.
#include <windows.h>

#include "platform/win32/internal.h"

namespace plat {

namespace {

// A call was handed to a helper since the socket wait last asked.
bool fresh = false;

/// One write as the runtime's _write makes it in untranslated mode: the
/// count written, -1 on failure with *error set.
int systemwrite(HANDLE h, const char* buf, DWORD size, DWORD* error) {
    DWORD n = 0;
    if (::WriteFile(h, buf, size, &n, nullptr) != 0)
        return static_cast<int>(n);
    *error = ::GetLastError();
    return -1;
}

/// One change of a console's attribute: 1, or -1 on failure with *error
/// set.
int systemattr(HANDLE h, std::uint16_t attribute, DWORD* error) {
    if (::SetConsoleTextAttribute(h, attribute) != 0)
        return 1;
    *error = ::GetLastError();
    return -1;
}

/// The call a helper is handed, made: its count, 0 or -1 (*error set).
int helpercall(Helper* h, DWORD* error) {
    if (!h->writes)
        return systemread(h->handle, h->buf, h->size, error);
    if (h->setsattr)
        return systemattr(h->handle, h->attr, error);
    return systemwrite(h->handle, h->buf, h->size, error);
}

/// A helper's thread: makes each call it is handed, then tells its end.
DWORD WINAPI helpermain(void* arg) {
    Helper* h = static_cast<Helper*>(arg);
    for (;;) {
        ::WaitForSingleObject(h->start, INFINITE);
        DWORD error = 0;
        int n = helpercall(h, &error);
        h->got = n;
        h->error = error;
        ::InterlockedExchange(&h->state, ended);
        if (::InterlockedCompareExchange(&h->waiting, 0, 0) != 0)
            ::SetEvent(h->done);
        if (::InterlockedCompareExchange(&h->watched, 0, 0) != 0)
            wakewaiter();
    }
}

} // namespace

/// One read as the runtime's _read makes it of a handle in untranslated
/// mode: the count, 0 at the end (a pipe whose writer has gone included), -1
/// on failure with *error set. Calls nothing of the runtime.
int systemread(HANDLE h, char* buf, DWORD size, DWORD* error) {
    DWORD n = 0;
    if (::ReadFile(h, buf, size, &n, nullptr) != 0)
        return static_cast<int>(n);
    *error = ::GetLastError();
    return *error == ERROR_BROKEN_PIPE || *error == ERROR_HANDLE_EOF ? 0 : -1;
}

LONG stateof(Helper& h) {
    return ::InterlockedCompareExchange(&h.state, idle, idle);
}

/// True while the helper's call is under way.
bool underway(Helper& h) {
    return !h.lost && h.thread != nullptr && stateof(h) == busy;
}

/// Starts the helper's thread on first use; false when it cannot run.
bool helperready(Helper& h) {
    if (h.lost)
        return false;
    if (h.thread == nullptr) {
        wakeprepare();
        h.start = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
        h.done = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (h.start != nullptr && h.done != nullptr)
            h.thread = ::CreateThread(nullptr, 65536, helpermain, &h,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (h.thread == nullptr) {
            h.lost = true; // read or write directly from here on
            return false;
        }
    }
    return true;
}

/// Hands the helper its call on handle, of size bytes of its buffer.
void handover(Helper& h, HANDLE handle, DWORD size) {
    fresh = true;
    h.handle = handle;
    h.size = size;
    ::InterlockedExchange(&h.state, busy);
    ::SetEvent(h.start);
}

/// Waits for the end of the helper's call under way.
void waitend(Helper& h) {
    ::InterlockedExchange(&h.waiting, 1);
    while (underway(h))
        ::WaitForSingleObject(h.done, INFINITE);
    ::InterlockedExchange(&h.waiting, 0);
}

/// Calls off the helper's call under way and drops its result; false when
/// it could not be called off (the helper is lost then).
bool calloff(Helper& h) {
    if (h.lost || h.thread == nullptr || stateof(h) == idle)
        return !h.lost;
    using Cancel = BOOL(WINAPI*)(HANDLE);
    auto cancel = reinterpret_cast<Cancel>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "CancelSynchronousIo")));
    ::InterlockedExchange(&h.waiting, 1);
    for (int i = 0; i < 20 && stateof(h) == busy; ++i) {
        if (cancel != nullptr)
            cancel(h.thread);
        ::WaitForSingleObject(h.done, 10);
    }
    ::InterlockedExchange(&h.waiting, 0);
    if (stateof(h) == busy) {
        h.lost = true;
        return false;
    }
    ::InterlockedExchange(&h.state, idle);
    return true;
}

bool handedover() {
    bool was = fresh;
    fresh = false;
    return was;
}

} // namespace plat
