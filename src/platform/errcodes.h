// The socket library's error codes, each number written once: the constants
// that the code names them by, and the table of the codes that have a short
// name, which messages show after a failed call (the names of the Windows
// Sockets constants without their leading WSAE or WSA, except that a refused
// connection reads "connection refused", and USERS and REMOTE end in a blank).
#pragma once

#include <cstdint>

namespace plat {

/// The answer of writenowait, sendnowait, recvnowait and sendfromfile when
/// the descriptor or socket takes or gives nothing now: a result, not an
/// error, and the last error stays as it was.
constexpr int wouldwait = -2;

constexpr int wsaeintr = 10004;
constexpr int wsaebadf = 10009;
constexpr int wsaeacces = 10013;
constexpr int wsaefault = 10014;
constexpr int wsaeinval = 10022;
constexpr int wsaemfile = 10024;
constexpr int wsaewouldblock = 10035;
constexpr int wsaeinprogress = 10036;
constexpr int wsaealready = 10037;
constexpr int wsaenotsock = 10038;
constexpr int wsaedestaddrreq = 10039;
constexpr int wsaemsgsize = 10040;
constexpr int wsaeprototype = 10041;
constexpr int wsaenoprotoopt = 10042;
constexpr int wsaeprotonosupport = 10043;
constexpr int wsaesocktnosupport = 10044;
constexpr int wsaeopnotsupp = 10045;
constexpr int wsaepfnosupport = 10046;
constexpr int wsaeafnosupport = 10047;
constexpr int wsaeaddrinuse = 10048;
constexpr int wsaeaddrnotavail = 10049;
constexpr int wsaenetdown = 10050;
constexpr int wsaenetunreach = 10051;
constexpr int wsaenetreset = 10052;
constexpr int wsaeconnaborted = 10053;
constexpr int wsaeconnreset = 10054;
constexpr int wsaenobufs = 10055;
constexpr int wsaeisconn = 10056;
constexpr int wsaenotconn = 10057;
constexpr int wsaeshutdown = 10058;
constexpr int wsaetoomanyrefs = 10059;
constexpr int wsaetimedout = 10060;
constexpr int wsaeconnrefused = 10061;
constexpr int wsaeloop = 10062;
constexpr int wsaenametoolong = 10063;
constexpr int wsaehostdown = 10064;
constexpr int wsaehostunreach = 10065;
constexpr int wsaenotempty = 10066;
constexpr int wsaeproclim = 10067;
constexpr int wsaeusers = 10068;
constexpr int wsaedquot = 10069;
constexpr int wsaestale = 10070;
constexpr int wsaeremote = 10071;
constexpr int wsasysnotready = 10091;
constexpr int wsavernotsupported = 10092;
constexpr int wsanotinitialised = 10093;
constexpr int wsaediscon = 10101;
// A system call failed for a reason no other code names; it has no short
// name.
constexpr int wsasyscallfailure = 10107;
// The name service's failures: no such host, a failure that may pass, one
// that will not, a name without an address.
constexpr int wsahostnotfound = 11001;
constexpr int wsatryagain = 11002;
constexpr int wsanorecovery = 11003;
constexpr int wsanodata = 11004;

/// A code and the short name that messages show it by.
struct ErrCode {
    std::int32_t code;
    const char* name;
};

constexpr ErrCode errcodes[] = {
    {wsaeintr, "INTR"},
    {wsaebadf, "BADF"},
    {wsaeacces, "ACCES"},
    {wsaefault, "FAULT"},
    {wsaeinval, "INVAL"},
    {wsaemfile, "MFILE"},
    {wsaewouldblock, "WOULDBLOCK"},
    {wsaeinprogress, "INPROGRESS"},
    {wsaealready, "ALREADY"},
    {wsaenotsock, "NOTSOCK"},
    {wsaedestaddrreq, "DESTADDRREQ"},
    {wsaemsgsize, "MSGSIZE"},
    {wsaeprototype, "PROTOTYPE"},
    {wsaenoprotoopt, "NOPROTOOPT"},
    {wsaeprotonosupport, "PROTONOSUPPORT"},
    {wsaesocktnosupport, "SOCKTNOSUPPORT"},
    {wsaeopnotsupp, "OPNOTSUPP"},
    {wsaepfnosupport, "PFNOSUPPORT"},
    {wsaeafnosupport, "AFNOSUPPORT"},
    {wsaeaddrinuse, "ADDRINUSE"},
    {wsaeaddrnotavail, "ADDRNOTAVAIL"},
    {wsaenetdown, "NETDOWN"},
    {wsaenetunreach, "NETUNREACH"},
    {wsaenetreset, "NETRESET"},
    {wsaeconnaborted, "CONNABORTED"},
    {wsaeconnreset, "CONNRESET"},
    {wsaenobufs, "NOBUFS"},
    {wsaeisconn, "ISCONN"},
    {wsaenotconn, "NOTCONN"},
    {wsaeshutdown, "SHUTDOWN"},
    {wsaetoomanyrefs, "TOOMANYREFS"},
    {wsaetimedout, "TIMEDOUT"},
    {wsaeconnrefused, "connection refused"},
    {wsaeloop, "LOOP"},
    {wsaenametoolong, "NAMETOOLONG"},
    {wsaehostdown, "HOSTDOWN"},
    {wsaehostunreach, "HOSTUNREACH"},
    {wsaenotempty, "NOTEMPTY"},
    {wsaeproclim, "PROCLIM"},
    {wsaeusers, "USERS "},
    {wsaedquot, "DQUOT"},
    {wsaestale, "STALE"},
    {wsaeremote, "REMOTE "},
    {wsasysnotready, "SYSNOTREADY"},
    {wsavernotsupported, "VERNOTSUPPORTED"},
    {wsanotinitialised, "NOTINITIALISED"},
    {wsaediscon, "DISCON"},
    {wsahostnotfound, "HOST_NOT_FOUND"},
    {wsatryagain, "TRY_AGAIN"},
    {wsanorecovery, "NO_RECOVERY"},
    {wsanodata, "NO_DATA"},
};

} // namespace plat
