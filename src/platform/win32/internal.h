// What the Windows backend's files share, and only they: the system's last
// error number as the layer keeps it, the set-up of the runtime's standard
// streams and the state of its descriptors (console.cc), standard input and
// output (streams.cc, over the helper threads of helper.cc) as the
// descriptor calls of console.cc and the socket wait (wait.cc) use them, the
// socket that wakes that wait (wait.cc), the library's last error, which the
// lookups (resolve.cc) keep, and the layer's table of its sockets
// (socket.cc) with the guards on them (guard.cc), which the data calls
// (data.cc) and the wait use.
//
// The thread's own last error is overwritten by every Windows call that
// sets it, successful ones included (a read at the end of a pipe, a console
// query on a file). The layer keeps the number of the last platform call that
// failed, so that a message printed later shows the failure it reports.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/socket.h"

// The library's addresses (winsock.h).
struct sockaddr;
struct sockaddr_in;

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

/// Keeps the library's error of the call that has just failed; returns
/// result.
template <typename T> T failed(T result) {
    keepfailure();
    return result;
}

/// Records a failure the layer itself decides on; returns socketerror.
int failcode(int code);

/// The library's own handle (its SOCKET, which the layer's is not), and its
/// invalid handle.
using RawSocket = std::uintptr_t;
constexpr RawSocket rawinvalid = ~RawSocket{0};

/// The library's handle for a handle of the program's (the wake socket's
/// value is none of the program's: rawinvalid), and the program's for one
/// of the library's.
RawSocket rawsock(SOCKET s);
SOCKET ours(RawSocket s);

/// The library's view of an address of the program's.
const ::sockaddr* rawaddr(const SocketAddress* a);
::sockaddr* rawaddr(SocketAddress* a);

/// What the layer knows of one of its own sockets.
struct Known {
    RawSocket s;
    bool stream;      // a TCP socket
    bool nonblocking; // ioctlsocket fionbio turned on
    bool connected;   // a connection was made, begun or accepted on it
    bool connecting;  // a non-blocking connect whose end select has not seen
    bool placed;      // bound, or given an address by a connect
    int reuse;        // an address-reuse value not yet handed on, -1 for none
    // The guards: a connected datagram socket and its peer, or a TCP socket
    // whose non-blocking connect select found connected to itself (its
    // soerror is a refusal).
    bool guarded;
    bool selfrefused;
    SockAddr peer;
    int recverror; // an error a look at the queue found, for the next receive
};

/// The entry of one of the layer's sockets; null for a handle it does not
/// hold.
Known* findknown(RawSocket s);
/// The count of entries with a guard.
extern int nguarded;
/// True when select may find the end of a connect: a non-blocking connect
/// is under way, or a socket the layer cannot describe is about.
bool connectpending();
/// True when s is a TCP socket.
bool isstream(RawSocket s);

/// The socket's entry when a guard applies to it, else null (guard.cc).
Known* findguard(RawSocket s);
/// Puts a fresh guard on one of the layer's sockets; null for a handle it
/// does not hold.
Known* addguard(RawSocket s);
/// Takes the guard off a socket, if it has one.
void dropguard(RawSocket s);
/// True when a TCP socket's local address and port are its peer's.
bool selfconnected(RawSocket s);
/// True when a datagram from sender is not the guarded socket's peer's.
bool foreign(const Known* g, const SockAddr& sender);
/// True when two addresses name the same address and port.
bool sameendpoint(const SockAddr& a, const SockAddr& b);
/// Takes the datagram at the head of a socket's queue off unseen.
void dropdatagram(RawSocket s);
/// Adds to an empty read set the sockets of asked whose peer's host
/// refused a datagram; the count added.
int refusedpeers(SocketSet* readfds, const SocketSet& asked);
/// Moves connects found complete that met themselves from the write set to
/// the except set (each a set of 64 or, for the wide wait, of widesetsize);
/// every connect select found ended is under way no more. How the count of
/// ready handles changes.
int moveselfconnected(SocketSet* writefds, SocketSet* exceptfds);
int moveselfconnected(WideSocketSet* writefds, WideSocketSet* exceptfds);
/// Takes out of the read set the sockets that only other senders'
/// datagrams made readable; the count taken out.
int dropforeignready(SocketSet* readfds);

/// The wake socket (wait.cc), rawinvalid while there is none.
extern RawSocket wakesock;
/// Closes the wake socket, apart from a send of the helper's.
void closewake();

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
    bool writes = false;   // the writer of standard output, else the reader
    bool setsattr = false; // the writer's call sets the console's attribute attr
    std::uint16_t attr = 0;
    bool lost = false;
    HANDLE thread = nullptr;
    HANDLE start = nullptr;
    HANDLE done = nullptr;
    volatile LONG state = idle;
    // Non-zero while the program waits for the call's end in the socket
    // wait (watched) or on done (waiting): only then does the end wake it.
    volatile LONG watched = 0;
    volatile LONG waiting = 0;
    HANDLE handle = INVALID_HANDLE_VALUE; // what to read, write or set the attribute of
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
/// The answer of attrbywriter, and of the writes of standard output
/// (streams.cc), when the writer does not write that stream.
constexpr int nowriter = -3;
/// setattrnowait for the console that the writer writes (standard output):
/// the change handed to the writer, after its write before it (1 once it is
/// made, wouldwait while it is under way, 0 when it failed); nowriter for
/// any other handle.
int attrbywriter(HANDLE console, std::uint16_t attribute);

/// Makes ready what wakewaiter needs; called once before the helper starts.
void wakeprepare();
/// Wakes the socket wait (waitready), from any thread: its end of input's
/// wait is over. Does nothing while no wait can be woken so.
void wakewaiter();

} // namespace plat
