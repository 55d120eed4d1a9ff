// What the Windows backend's files share, and only they: the system's last
// error number as the layer keeps it, the set-up of the runtime's standard
// streams and the state of its descriptors (console.cc), standard input and
// output (streams.cc, over the helper threads of helper.cc) as the
// descriptor calls of console.cc and the socket wait (socket.cc) use them,
// the socket that wakes that wait, and the library's last error, which the
// lookups (resolve.cc) keep.
//
// The thread's own last error is overwritten by every Windows call that
// sets it, successful ones included (a read at the end of a pipe, a console
// query on a file). The layer keeps the number of the last platform call that
// failed, so that a message printed later shows the failure it reports.
#pragma once

#include <windows.h>

#include <cstdint>

namespace plat {

/// The system's error number of the last failing platform call, as
/// GetLastError reports it.
extern std::uint32_t lastsyserror;

/// Records the thread's last error as the one of a platform call that has
/// just failed.
void keepsyserror();

/// Keeps the library's error of the call that has just failed as the
/// layer's last error, and the thread's as the system's (socket.cc).
void keepfailure();

/// Sets the runtime's standard streams up on the first call, and only then:
/// standard error in untranslated mode, so that messages end in "\n" alone,
/// as they are written. Every entry point that starts a run or prints
/// through the runtime calls it first; later calls do nothing.
void crtsetup();

/// True once the program has closed descriptor 0 (console.cc).
bool inputclosed();

/// False, with the runtime's error set, for a standard descriptor the
/// program closed.
bool usable(int fd);

/// True for a standard descriptor that FreeConsole dropped: each write to
/// it is thrown away whole.
bool dropped(int fd);

/// The most a read of the program's takes at once (the pump's largest
/// block), the most standard input held, and a helper's most at a time.
constexpr DWORD readmost = 131072;

/// A helper thread of the standard streams (helper.cc): one read (or write)
/// at a time, asked for through start, its end told through done and state.
/// A helper that stays in a call that could not be called off (on a handle
/// that is gone) is lost: it is never asked again, and its stream is read
/// or written directly.
constexpr LONG idle = 0, busy = 1, ended = 2;
struct Helper {
    bool writes = false; // the writer of standard output, else the reader
    bool lost = false;
    HANDLE thread = nullptr;
    HANDLE start = nullptr;
    HANDLE done = nullptr;
    volatile LONG state = idle;
    // Non-zero while the program waits for the call's end in the socket
    // wait (watched) or on done (waiting): only then does the end wake it.
    volatile LONG watched = 0;
    volatile LONG waiting = 0;
    HANDLE handle = INVALID_HANDLE_VALUE; // what to read or write
    DWORD size = 0;
    int got = 0;     // bytes read or written, 0 at the end, -1 on failure
    DWORD error = 0; // the failure's error
    char buf[readmost];
};
/// One read as the runtime's _read makes it of a handle in untranslated
/// mode: the count, 0 at the end (a pipe whose writer has gone included), -1
/// on failure with *error set. Calls nothing of the runtime.
int systemread(HANDLE h, char* buf, DWORD size, DWORD* error);
/// The helper's state (idle, busy or ended) as its thread last set it.
LONG stateof(Helper& h);
/// True while the helper's call is under way.
bool underway(Helper& h);
/// Starts the helper's thread on first use; false when it cannot run.
bool helperready(Helper& h);
/// Hands the helper its call on handle, of size bytes of its buffer.
void handover(Helper& h, HANDLE handle, DWORD size);
/// Waits for the end of the helper's call under way.
void waitend(Helper& h);
/// Calls off the helper's call under way and drops its result; false when
/// it could not be called off (the helper is lost then).
bool calloff(Helper& h);

/// What a read of standard input would do now: return at once (ready), or
/// wait for the helper's read under way, whose end wakes the socket wait
/// (helper).
enum class InputKind { ready, helper };

/// Asks standard input without waiting; when a read of it would wait, hands
/// that read to the helper, unless it is under way already. Only while
/// descriptor 0 is open does it read.
InputKind inputkind();

/// Descriptor 0 was set to this runtime mode (text or untranslated).
void inputmode(int mode);
/// Before descriptor 0 is closed: a read of the helper's under way is
/// called off and what was held dropped. False when the read could not be
/// called off, so that the handle must stay open under it.
bool closinginput();
/// Before FreeConsole: the same for the console that goes.
void freeinginput();

/// Whether a write of standard output would wait for the writer's write
/// under way (helper) or not (ready).
InputKind outputkind();
/// True once after a call was handed to a helper (a read or a write just
/// begun, which may end at once).
bool handedover();
/// Before the socket wait waits for a helper's call to end (on): the end
/// of a call wakes the wait only while it is watched. Off after the wait.
void watchhelpers(bool on);
/// Before a write or close of descriptor 1 of the runtime's own: waits for
/// the writer's write under way (its result stays for the next writenowait).
void settleoutput();
/// Descriptor 1 was set to this runtime mode.
void outputmode(int mode);

/// Makes ready what wakewaiter needs; called once before the helper starts.
void wakeprepare();
/// Wakes the socket wait (waitready), from any thread: its end of input's
/// wait is over. Does nothing while no wait can be woken so.
void wakewaiter();

} // namespace plat
