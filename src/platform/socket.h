// The socket library as the program uses it: Windows Sockets 1.1 over IPv4,
// one thread. Every call that fails leaves a Windows socket error code as the
// library's last error; successful calls leave it alone, and
// WSASetLastError(0) clears it.
#pragma once

#include <cstdint>

#include "platform/errcodes.h"

namespace plat {

using SOCKET = std::int32_t;
constexpr SOCKET invalidsocket = -1;
constexpr int socketerror = -1;

constexpr int afinet = 2;
constexpr int sockstream = 1;
constexpr int sockdgram = 2;
constexpr int ipprototcp = 6;
constexpr int ipprotoudp = 17;
constexpr int solsocket = 0xffff;
constexpr int soreuseaddr = 4;
constexpr int msgpeek = 2;
// getsockopt: the socket's pending error, such as a failed connect's reason;
// whether reading it clears it differs between stacks (Wine's keeps it).
constexpr int soerror = 0x1007;
// ioctlsocket commands: non-blocking mode on or off, bytes waiting.
constexpr long fionbio = static_cast<long>(0x8004667eu);
// shutdown's directions: receiving, sending (the peer then reads the end of
// the data, and later sends fail with SHUTDOWN), both.
constexpr int sdreceive = 0;
constexpr int sdsend = 1;
constexpr int sdboth = 2;
constexpr int fdsetsize = 64;
constexpr std::uint32_t inaddrnone = 0xffffffffu;

// The library's error codes (platform/errcodes.h). Callers test by value an
// interrupted wait (wsaeintr), a local port taken (wsaeacces, wsaeaddrinuse),
// a connect under way (wsaewouldblock) and a refused port (wsaeconnrefused),
// and set two themselves: a connect out of time (wsaetimedout) and one that
// failed without a reason (wsaeconnrefused). The POSIX
// backend gives the others for its own refusals and for failed host lookups,
// as the Windows library does itself.

/// An IPv4 socket address in the library's 16-byte layout; port and address
/// are in network byte order.
struct SocketAddress {
    std::uint16_t sin_family;
    std::uint16_t sin_port;
    std::uint32_t sin_addr;
    std::uint8_t sin_zero[8];
};
static_assert(sizeof(SocketAddress) == 16);

/// The set handed to select: a count and room for 64 handles.
struct SocketSet {
    std::uint32_t fd_count;
    SOCKET fd_array[fdsetsize];
};
static_assert(sizeof(SocketSet) == 260);

struct TimeValue {
    std::int32_t tv_sec;
    std::int32_t tv_usec;
};

struct WSAData {
    std::uint16_t wVersion;
    std::uint16_t wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    std::uint16_t iMaxSockets;
    std::uint16_t iMaxUdpDg;
};

/// A host entry; h_addr_list holds 4-byte addresses in network order and ends
/// with a null pointer.
struct HostEnt {
    char* h_name;
    char** h_aliases;
    std::int16_t h_addrtype;
    std::int16_t h_length;
    char** h_addr_list;
};

/// A service entry; s_port is in network byte order.
struct ServEnt {
    char* s_name;
    char** s_aliases;
    std::int16_t s_port;
    char* s_proto;
};

/// Starts the library; returns 0 and fills data, or an error code.
int WSAStartup(std::uint16_t version, WSAData* data);
/// Releases one start of the library; 0, or -1 when it was not started.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

/// A new socket handle, or invalidsocket.
SOCKET socket(int af, int type, int protocol);
/// A second handle for the same socket, never one of the standard
/// descriptors; invalidsocket on failure.
SOCKET dupsocket(SOCKET s);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
/// Reads a socket option (level solsocket: soerror) into
/// optval, an integer of *optlen bytes (at least 4); 0, or socketerror.
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
/// fionbio: *argp non-zero makes the socket non-blocking, 0 blocking again.
/// 0, or socketerror.
int ioctlsocket(SOCKET s, long cmd, std::uint32_t* argp);
int bind(SOCKET s, const SocketAddress* name, int namelen);
/// Connects; on a non-blocking TCP socket a connect that cannot complete at
/// once fails with wsaewouldblock and goes on: select reports it in the write
/// set when it succeeds, in the except set when it fails (getsockopt soerror
/// then gives the reason). A TCP connection whose local address and port are
/// its remote ones (the system's simultaneous open to itself) is no peer and
/// fails as refused. Connecting a datagram socket fixes its peer: from then
/// on only that sender's datagrams are received.
int connect(SOCKET s, const SocketAddress* name, int namelen);
/// Fails on a socket that was never bound, as the library does.
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, SocketAddress* addr, int* addrlen);
/// Waits until a handle of the read set can be read (or accepted on), one of
/// the write set can be sent on (or its connect succeeded), or one of the
/// except set has urgent data (or its connect failed), or the time-out
/// passes (null: no limit). Any set may be null; not all of them empty. The
/// first argument is ignored. Leaves in each set only its ready handles;
/// returns their count, 0 on time-out, socketerror on failure.
int select(int nfds, SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
           const TimeValue* timeout);
/// Non-zero when s is in the set.
int WSAFDIsSet(SOCKET s, const SocketSet* set);
/// The room of a wide set: the most sockets one wide wait is given. A
/// Windows program declares the size of the sets it hands the library (64
/// unless it says otherwise); this one declares this size for the wait of
/// its parallel scan.
constexpr int widesetsize = 1024;
/// A set of the same layout as SocketSet, with room for widesetsize handles.
struct WideSocketSet {
    std::uint32_t fd_count;
    SOCKET fd_array[widesetsize];
};
/// select over wide sets, without a read set: waits until a handle of the
/// write set can be sent on (or its non-blocking connect succeeded) or one
/// of the except set has urgent data (or its connect failed: getsockopt
/// soerror then gives the reason), or the time-out passes (null: no
/// limit). Either set may be null, not both empty. Leaves in each set only
/// its ready handles and returns their count, 0 on time-out, socketerror on
/// failure (wsaeinval for a set over its room).
int selectwide(WideSocketSet* writefds, WideSocketSet* exceptfds, const TimeValue* timeout);
/// How many sockets the program may still have open at once beside those
/// it has: on POSIX what the descriptor limit leaves of it, on Windows the
/// room of a wide set; at least 0.
int socketroom();

/// True when the socket is a member of the set (the library's own test).
bool setholds(const SocketSet* set, std::int32_t sock);
/// Appends the socket unless the set holds it already or is full.
void setadd(SocketSet* set, std::int32_t sock);
/// Takes the socket out of the set, closing the gap; others stay in order.
void setremove(SocketSet* set, std::int32_t sock);
// What waitready is asked to watch besides sockets, and finds ready.
constexpr int waitinput = 1;  // standard input readable
constexpr int waitoutput = 2; // standard output writable
/// The pump's one wait: like select on the read and write sets, and, as *io
/// asks, on standard input becoming readable (waitinput: data waiting, or
/// its end; a descriptor 0 the program closed always is, as reading it
/// fails at once) and standard output becoming writable (waitoutput; where
/// the system cannot tell, it always is, and a write may wait). Ends as
/// soon as something asked for is ready, or after the time-out (null: no
/// limit); either set may be null or empty. Leaves in each set only its
/// ready sockets and returns their count (standard input and output are
/// never counted), 0 when none is ready, socketerror on failure; *io
/// becomes the bits of what is ready of what it asked.
///
/// Where standard input cannot be waited on with the sockets (a console, a
/// pipe or a device on Windows), a thread of the backend's makes the one
/// read that would wait, and its end ends the wait; so does the end of a
/// write of standard output to a pipe that such a thread makes
/// (writenowait).
int waitready(SocketSet* readfds, SocketSet* writefds, const TimeValue* timeout, int* io);
/// Sends; on a non-blocking socket (ioctlsocket fionbio) it takes only what
/// the socket takes at once, and one that takes nothing fails with
/// wsaewouldblock.
int send(SOCKET s, const char* buf, int len, int flags);
/// Receives; on a connected datagram socket whose peer's host refused a
/// datagram sent to it, the next receive fails with CONNRESET (10054), and
/// select shows the socket ready for it, so that no receive waits for data
/// that will not come.
int recv(SOCKET s, char* buf, int len, int flags);
/// send with no flags, except that where the socket takes nothing now
/// (send fails with wsaewouldblock) it answers wouldwait and leaves the last
/// error as it was; a real failure is socketerror, as for send.
int sendnowait(SOCKET s, const char* buf, int len);
/// recv with no flags, except that where nothing is waiting on a
/// non-blocking socket it answers wouldwait and leaves the last error as it
/// was; a real failure is socketerror, as for recv.
int recvnowait(SOCKET s, char* buf, int len);
/// Receives from a stream socket only what is already waiting, never waiting
/// itself: the byte count, 0 at the end of the data, -1 when nothing is
/// waiting, the receive failed or the backend has no such receive (the caller
/// then waits and receives as usual). Leaves the last error as it was.
int recvwaiting(SOCKET s, char* buf, int len);
int recvfrom(SOCKET s, char* buf, int len, int flags, SocketAddress* from, int* fromlen);
/// sendfromfile's answer when it cannot move the data.
constexpr int nofilesend = -3;
/// Moves up to count bytes of standard input, when it is a disk file,
/// straight to a stream socket, without a copy through the program: the
/// count moved (the file's position advances by it), 0 at the end of the
/// file, wouldwait when the socket takes nothing now (the last error left
/// as it was), socketerror when the socket failed (the last error says why,
/// as for send), or nofilesend when standard input is no disk file or this
/// backend cannot move data so (nothing moved; read and send instead, from
/// the file's position, which is where the data moved so far ends). Once
/// the system refused to move a file so, every later call answers
/// nofilesend. A count of 0 only asks: 0 when data can be moved so.
int sendfromfile(SOCKET s, int count);
int getsockname(SOCKET s, SocketAddress* name, int* namelen);
/// Shuts down one direction of a connection, or both (sdreceive, sdsend,
/// sdboth); 0, or socketerror: NOTCONN for a stream socket never connected or
/// a listener, INVAL for another how, NOTSOCK for no socket.
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
/// Shuts a socket down in both directions and closes it; the results are not
/// looked at (for a socket already closed both calls fail).
inline void shutandclose(SOCKET s) {
    shutdown(s, sdboth);
    closesocket(s);
}

/// Looks a name up; the entry stays valid until the next lookup call.
HostEnt* gethostbyname(const char* name);
HostEnt* gethostbyaddr(const char* addr, int len, int type);
ServEnt* getservbyname(const char* name, const char* proto);
ServEnt* getservbyport(int port, const char* proto);
/// The address in network order, or inaddrnone.
std::uint32_t inet_addr(const char* text);
/// Dotted text of an address in network order; valid until the next call.
char* inet_ntoa(std::uint32_t addr);
std::uint16_t htons(std::uint16_t v);
std::uint16_t ntohs(std::uint16_t v);

} // namespace plat
