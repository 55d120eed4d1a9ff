// What the Windows backend's files share, and only they: the system's last
// error number as the layer keeps it, the set-up of the runtime's standard
// streams, and what standard input is (console.cc), which the socket wait
// (socket.cc) asks.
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

/// Sets the runtime's standard streams up on the first call, and only then:
/// standard error in untranslated mode, so that messages end in "\n" alone,
/// as they are written. Every entry point that starts a run or prints
/// through the runtime calls it first; later calls do nothing.
void crtsetup();

/// What a read of standard input would do now: return at once, wait for
/// another program, or (a console) depend on a key press.
enum class InputKind { ready, waiting, console };

/// Asks standard input without waiting, by the kind of file it is (see
/// console.cc).
InputKind inputkind();

} // namespace plat
