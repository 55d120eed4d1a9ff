// The system's error numbers and the socket library's error codes, both
// ways, and the codes of the name service's failures (h_errno): the POSIX
// backend reports every failure by the library's code. Only this backend
// needs the table: on Windows the library's codes are the system's own.
#include "platform/posix/internal.h"

#include <cerrno>
#include <netdb.h>

#include "platform/socket.h"

namespace plat {

namespace {

struct ErrPair {
    int err;
    int code;
};

// Each code by the errno value that stands for it; the first value of a code
// is the one that errnoforwsacode gives.
constexpr ErrPair errtable[] = {
    {EINTR, wsaeintr},
    {EBADF, wsaebadf},
    {EACCES, wsaeacces},
    {EPERM, wsaeacces},
    {EFAULT, wsaefault},
    {EINVAL, wsaeinval},
    {EMFILE, wsaemfile},
    {ENFILE, wsaemfile},
    {EAGAIN, wsaewouldblock},
    {EINPROGRESS, wsaeinprogress},
    {EALREADY, wsaealready},
    {ENOTSOCK, wsaenotsock},
    {EDESTADDRREQ, wsaedestaddrreq},
    {EMSGSIZE, wsaemsgsize},
    {EPROTOTYPE, wsaeprototype},
    {ENOPROTOOPT, wsaenoprotoopt},
    {EPROTONOSUPPORT, wsaeprotonosupport},
    {ESOCKTNOSUPPORT, wsaesocktnosupport},
    {EOPNOTSUPP, wsaeopnotsupp},
    {EPFNOSUPPORT, wsaepfnosupport},
    {EAFNOSUPPORT, wsaeafnosupport},
    {EADDRINUSE, wsaeaddrinuse},
    {EADDRNOTAVAIL, wsaeaddrnotavail},
    {ENETDOWN, wsaenetdown},
    {ENETUNREACH, wsaenetunreach},
    {ENETRESET, wsaenetreset},
    {ECONNABORTED, wsaeconnaborted},
    {ECONNRESET, wsaeconnreset},
    {ENOBUFS, wsaenobufs},
    {ENOMEM, wsaenobufs},
    {EISCONN, wsaeisconn},
    {ENOTCONN, wsaenotconn},
    {ESHUTDOWN, wsaeshutdown},
    {EPIPE, wsaeshutdown},
    {ETOOMANYREFS, wsaetoomanyrefs},
    {ETIMEDOUT, wsaetimedout},
    {ECONNREFUSED, wsaeconnrefused},
    {ELOOP, wsaeloop},
    {ENAMETOOLONG, wsaenametoolong},
    {EHOSTDOWN, wsaehostdown},
    {EHOSTUNREACH, wsaehostunreach},
    {ENOTEMPTY, wsaenotempty},
    {EUSERS, wsaeusers},
    {EDQUOT, wsaedquot},
    {ESTALE, wsaestale},
    {EREMOTE, wsaeremote},
};

} // namespace

int wsacodeforerrno(int err) {
    for (const ErrPair& p : errtable)
        if (p.err == err)
            return p.code;
    return wsasyscallfailure;
}

int errnoforwsacode(int code) {
    if (code >= wsahostnotfound && code <= wsanodata)
        return code - wsahostnotfound + HOST_NOT_FOUND;
    for (const ErrPair& p : errtable)
        if (p.code == code)
            return p.err;
    return 0;
}

int wsacodeforherrno(int herr) {
    switch (herr) {
    case HOST_NOT_FOUND:
        return wsahostnotfound;
    case TRY_AGAIN:
        return wsatryagain;
    case NO_RECOVERY:
        return wsanorecovery;
    case NO_DATA:
        return wsanodata;
    default:
        return wsanorecovery;
    }
}

} // namespace plat
