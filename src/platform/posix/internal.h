// What the POSIX backend's files share, and only they: the mapping between
// the system's error numbers and the socket library's codes (errmap.cc), the
// state of the standard descriptors and the system's last error number
// (console.cc), the writes of standard output (streams.cc), the library's
// start and last error and its table of sockets (socket.cc), which the
// lookups (resolve.cc), the data calls (data.cc), the wait (wait.cc) and the
// guards (guard.cc) use, and the guards themselves.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "platform/socket.h"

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

/// Records errno value err as the last error; returns socketerror.
int failerrno(int err);

/// What the library knows of one of its handles.
struct Known {
    bool open;             // created here and not closed: a socket to the callers
    bool dgram;            // a datagram socket
    bool v6;               // an IPv6 socket
    bool listening;        // listen succeeded on it
    bool nonblocking;      // ioctlsocket fionbio turned on
    bool connecting;       // a non-blocking connect not yet found complete
    bool haspeer;          // a datagram socket connected to peer
    int pendingerror;      // the library's code of a finished connect's failure
    sockaddr_storage peer; // a datagram socket's peer
    bool reset;            // the peer reset the connection
    bool shutsend;         // the program shut down its sending side
    bool connected;        // a stream connection was made or begun on it
    int recverror;         // errno of a pending error a look at the queue took off
    bool placed;           // bound, or given an address by a connect
    int reuse;             // an address-reuse value not yet handed on, -1 for none
};

/// Hands an address-reuse value socket s was given to the system, now that
/// the socket takes an address (socket.cc).
void placeknown(SOCKET s);

/// What the library knows of socket s, one of its own.
Known& info(SOCKET s);

/// True when s names an open socket of the library; otherwise records
/// "not a socket".
bool issock(SOCKET s);

/// True when the library is started and s names an open socket of its
/// own; records nothing.
bool ownsock(SOCKET s);

/// Records errno value err from a call on socket s (a reset is remembered);
/// returns socketerror.
int failsock(SOCKET s, int err);

/// Records errno value err from a receive on socket s (a refused datagram
/// is a reset); returns socketerror.
int failrecv(SOCKET s, int err);

/// Writes a library address as the system's to *out (IPv6 when its family
/// says so, otherwise IPv4), its length to *outlen.
void addrtoposix(const SocketAddress* in, sockaddr_storage* out, socklen_t* outlen);

/// Writes a system address as the library's to out (unless null) and its
/// length to *outlen (unless null).
void fromposix(const sockaddr_storage& in, SocketAddress* out, int* outlen);

/// True when an address of socket s's family fits in addr (null: none is
/// asked for); otherwise records the fault.
bool addrroom(SOCKET s, SocketAddress* addr, int* addrlen);

/// True when two system addresses name the same address and port.
bool sameendpoint(const sockaddr_storage& a, const sockaddr_storage& b);

/// True when a TCP socket is connected to itself (guard.cc).
bool selfconnected(int fd);

/// Undoes a connection of a socket to itself, leaving it as a refused
/// connect leaves it.
void dropself(int fd);

/// True when a datagram from sender must not reach connected datagram
/// socket s: it is another sender's.
bool foreign(SOCKET s, const sockaddr_storage& sender);

/// Takes the datagram at the head of socket s's queue off unseen, without
/// waiting.
void dropdatagram(SOCKET s);

/// Drops other senders' datagrams at the head of connected datagram socket
/// s's queue; true when a datagram of the peer, or an error, is then there.
bool peerwaiting(SOCKET s);

/// Settles a non-blocking connect the system reports finished (a connection
/// to itself taken as refused); true when it succeeded.
bool finishconnect(SOCKET s);

/// The system's error number of the last failing platform call, as
/// GetLastError reports it.
extern unsigned lastsyserror;

/// Records errno value err as the failure of the last platform call (for
/// GetLastError, and in errno); returns -1.
int failsys(int err);

/// True when the program may use standard descriptor fd: one of 0, 1 and 2
/// that it has not closed and FreeConsole has not dropped.
bool crtheld(int fd);

/// crtheld, but false with EBADF in errno when it may not (the system's
/// last error is left alone, as the runtime leaves it).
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

/// The bytes of a colour sequence that setattrnowait owes to standard
/// output, which go out before the next bytes written without waiting
/// (console.cc); *len of them (0: none) at the result.
const char* owedrest(size_t* len);
/// Writes what is owed of a colour sequence begun without waiting to fd,
/// waiting as a write does, until all of it is out; nothing is owed after
/// it. False when a write failed (errno says why, as the write left it).
bool payowed(int fd);
/// n of the owed bytes were written.
void owedpaid(size_t n);
/// Writing the owed bytes failed: they are dropped.
void owedlost();

/// True once the program has closed descriptor 0 (console.cc).
bool inputclosed();

/// True when gets can hand out a line of what _kbhit already took from
/// standard input, without reading.
bool inputheld();

} // namespace plat
