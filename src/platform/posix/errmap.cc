// The system's error numbers and the socket library's error codes, both
// ways, and the codes of the name service's failures (h_errno): the POSIX
// backend reports every failure by the library's code.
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

constexpr ErrPair errtable[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EAGAIN, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {EPIPE, 10058},        {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
    {EUSERS, 10068},       {EDQUOT, 10069},          {ESTALE, 10070},
    {EREMOTE, 10071},
};

constexpr int wsasyscallfailure = 10107;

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
