// Contracts of the POSIX backend alone: how the system's error numbers
// become the socket library's codes.
#include <cerrno>

#include "contract.h"
#include "platform/posix/errmap.h"

CONTRACT(ErrorMapping, SystemErrorsBecomeSocketCodes) {
    struct Case {
        int err;
        int code;
    } cases[] = {
        {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},   {EINTR, 10004},      {ETIMEDOUT, 10060},
        {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065}, {ECONNRESET, 10054}, {EINVAL, 10022},
        {EBADF, 10009},        {ENOTSOCK, 10038},     {EAGAIN, 10035},     {EADDRNOTAVAIL, 10049},
        {EMFILE, 10024},       {EACCES, 10013},       {EPIPE, 10058},      {ENOTCONN, 10057},
        {EDOM, 10107},
    };
    for (const Case& c : cases)
        CHECK_EQ(plat::wsacodeforerrno(c.err), c.code);
}

CONTRACT(ErrorMapping, NameServiceFailures) {
    CHECK_EQ(plat::wsacodeforherrno(1), 11001);
    CHECK_EQ(plat::wsacodeforherrno(2), 11002);
    CHECK_EQ(plat::wsacodeforherrno(3), 11003);
    CHECK_EQ(plat::wsacodeforherrno(4), 11004);
}
