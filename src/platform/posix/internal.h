// What the POSIX backend's files share, and only they: the mapping between
// the system's error numbers and the socket library's codes (errmap.cc), the
// state of the standard descriptors and the system's last error number
// (console.cc), the writes of standard output (streams.cc), and the
// library's start and last error (socket.cc), which the lookups (resolve.cc)
// use.
#pragma once

#include <sys/types.h>

namespace plat {

/// The socket library's code for errno value err (wsasyscallfailure when
/// there is no closer one).
int wsacodeforerrno(int err);

/// The system error number behind a socket library code: the first errno
/// value that maps to it, the name-service number for wsahostnotfound to
/// wsanodata, 0 for none.
int errnoforwsacode(int code);

/// The socket library's code for a name-service error (h_errno).
int wsacodeforherrno(int herr);

/// Records code as the library's last error and err as the system's error
/// number beside it (the errno value that stands for the code, or 0 for
/// none); returns socketerror.
int failcode(int code, int err);

/// True while the library is started; otherwise records "not initialised".
bool started();

/// The system's error number of the last failing platform call, as
/// GetLastError reports it.
extern unsigned lastsyserror;

/// Records errno value err as the failure of the last platform call (for
/// GetLastError, and in errno); returns -1.
int failsys(int err);

/// True when the program may use standard descriptor fd: one of 0, 1 and 2
/// that it has not closed and FreeConsole has not dropped.
bool crtheld(int fd);

/// crtheld, but false with EBADF recorded as the failure when it may not.
bool usable(int fd);

/// True for a standard descriptor that FreeConsole dropped: each write to
/// it is thrown away whole.
bool dropped(int fd);

/// One write as a blocking descriptor does it: interrupted writes are
/// restarted, and a write that would block waits until the descriptor can
/// take data, then is made once more; what write returns.
ssize_t writeonce(int fd, const void* buf, size_t count);

/// Takes over the standard descriptors on the first call, and only then:
/// notes which of 0, 1 and 2 the process was started with and holds each
/// missing one open on the null device, so that no socket or file ever gets
/// one of their numbers, and lets a write to a closed pipe or socket fail
/// instead of ending the process. Every entry point that uses descriptors
/// calls it before anything else; later calls do nothing.
void crtsetup();

/// True while the program has not closed descriptor 0.
bool stdinopen();

/// True when gets can hand out a line of what _kbhit already took from
/// standard input, without reading.
bool inputheld();

} // namespace plat
