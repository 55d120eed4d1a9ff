// The Windows socket error code that stands for a system error number.
#pragma once

namespace plat {

/// The socket library's code for errno value err (10107, "system call
/// failure", when there is no closer one).
int wsacodeforerrno(int err);

/// The system error number behind a socket library code: the first errno
/// value that maps to it, the name-service number for 11001 to 11004, 0 for
/// none.
int errnoforwsacode(int code);

/// The socket library's code for a name-service error (h_errno).
int wsacodeforherrno(int herr);

} // namespace plat

namespace plat {

/// The system's error number of the last failing platform call, as
/// GetLastError reports it.
extern unsigned lastsyserror;

/// True while the program has not closed descriptor 0.
bool stdinopen();

/// True when gets can hand out a line of what _kbhit already took from
/// standard input, without reading.
bool inputheld();

} // namespace plat
