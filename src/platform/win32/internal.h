// What the Windows backend's files share, and only they: the system's last
// error number as the layer keeps it, the set-up of the runtime's standard
// streams, standard input (streams.cc) as the runtime calls of console.cc and
// the socket wait (socket.cc) use it, the socket that wakes that wait, and
// the library's last error, which the lookups (resolve.cc) keep.
//
// The thread's own last error is overwritten by every Windows call that
// sets it, successful ones included (a read at the end of a pipe, a console
// query on a file). The layer keeps the number of the last platform call that
// failed, so that a message printed later shows the failure it reports.
#pragma once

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

/// What a read of standard input would do now: return at once (ready), or
/// wait for the helper's read under way, whose end wakes the socket wait
/// (helper).
enum class InputKind { ready, helper };

/// Asks standard input without waiting; when a read of it would wait, hands
/// that read to the helper, unless it is under way already. Only while
/// descriptor 0 is open does it read.
InputKind inputkind();

/// Descriptor 0 as _read, gets and _kbhit see it, once the caller has found
/// it open: input the helper read is handed out first.
int readinput(void* buf, unsigned count);
char* getsinput(char* buf, int size);
int kbhitinput();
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
/// helpedwrite's answer when standard output is not written by the writer.
constexpr int nohelp = -3;
/// writenowait on descriptor 1, once the caller has found it usable: a pipe
/// in untranslated mode is written by the writer (the count its write of
/// these bytes took, wouldwait while it is under way, -1 when it failed);
/// nohelp for anything else.
int helpedwrite(const void* buf, unsigned count);
/// Before a write or close of descriptor 1 of the runtime's own: waits for
/// the writer's write under way (its result stays for helpedwrite).
void settleoutput();
/// Descriptor 1 was set to this runtime mode.
void outputmode(int mode);

/// Makes ready what wakewaiter needs; called once before the helper starts.
void wakeprepare();
/// Wakes the socket wait (waitready), from any thread: its end of input's
/// wait is over. Does nothing while no wait can be woken so.
void wakewaiter();

} // namespace plat
