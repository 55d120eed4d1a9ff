// Messages on standard error: the verbose notices and the fatal exit, both
// ending in the socket library's pending error by name and numbers; and the
// allocator that ends the run when memory runs out.
#include "diag/diag.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/socket.h"
#include "run/state.h"

namespace {

struct ErrName {
    std::int32_t code;
    const char* name;
};

constexpr std::array<ErrName, 51> errnames{{
    {10004, "INTR"},           {10009, "BADF"},        {10013, "ACCES"},
    {10014, "FAULT"},          {10022, "INVAL"},       {10024, "MFILE"},
    {10035, "WOULDBLOCK"},     {10036, "INPROGRESS"},  {10037, "ALREADY"},
    {10038, "NOTSOCK"},        {10039, "DESTADDRREQ"}, {10040, "MSGSIZE"},
    {10041, "PROTOTYPE"},      {10042, "NOPROTOOPT"},  {10043, "PROTONOSUPPORT"},
    {10044, "SOCKTNOSUPPORT"}, {10045, "OPNOTSUPP"},   {10046, "PFNOSUPPORT"},
    {10047, "AFNOSUPPORT"},    {10048, "ADDRINUSE"},   {10049, "ADDRNOTAVAIL"},
    {10050, "NETDOWN"},        {10051, "NETUNREACH"},  {10052, "NETRESET"},
    {10053, "CONNABORTED"},    {10054, "CONNRESET"},   {10055, "NOBUFS"},
    {10056, "ISCONN"},         {10057, "NOTCONN"},     {10058, "SHUTDOWN"},
    {10059, "TOOMANYREFS"},    {10060, "TIMEDOUT"},    {10061, "connection refused"},
    {10062, "LOOP"},           {10063, "NAMETOOLONG"}, {10064, "HOSTDOWN"},
    {10065, "HOSTUNREACH"},    {10066, "NOTEMPTY"},    {10067, "PROCLIM"},
    {10068, "USERS "},         {10069, "DQUOT"},       {10070, "STALE"},
    {10071, "REMOTE "},        {10091, "SYSNOTREADY"}, {10092, "VERNOTSUPPORTED"},
    {10093, "NOTINITIALISED"}, {10101, "DISCON"},      {11001, "HOST_NOT_FOUND"},
    {11002, "TRY_AGAIN"},      {11003, "NO_RECOVERY"}, {11004, "NO_DATA"},
}};

void vnotify(const char* format, std::va_list args) {
    if (verbose == 0)
        return;
    std::vfprintf(stderr, format, args);
    if (plat::WSAGetLastError() == 0) {
        std::fputc('\n', stderr);
    } else {
        long syserr = static_cast<long>(plat::GetLastError());
        int code = plat::WSAGetLastError();
        std::fprintf(stderr, ": %s (%d:%ld)\n", errname(code), code, syserr);
    }
    std::fflush(stderr);
}

} // namespace

const char* errname(std::int32_t code) {
    for (const ErrName& e : errnames)
        if (e.code == code)
            return e.name;
    return "unknown socket error";
}

void notify(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vnotify(format, args);
    va_end(args);
}

void fatal(const char* format, ...) {
    verbose = 1;
    std::va_list args;
    va_start(args, format);
    vnotify(format, args);
    va_end(args);
    plat::closesock(netsock);
    plat::Sleep(1000);
    std::exit(1);
}

void* Hmalloc(std::int32_t size) {
    std::int32_t rounded = static_cast<std::int32_t>((static_cast<std::uint32_t>(size) + 4u) & ~3u);
    // Zero-filled by the allocator, which leaves the pages of a large block
    // untouched, and so out of the resident size, until they are used.
    void* p = std::calloc(1, static_cast<std::size_t>(static_cast<std::uint32_t>(rounded)));
    if (p == nullptr)
        fatal("Hmalloc %d failed", rounded);
    return p;
}
