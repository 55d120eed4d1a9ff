// Messages on standard error: the verbose notices and the fatal exit, both
// ending in the socket library's pending error by name and numbers; and the
// allocator that ends the run when memory runs out.
#include "diag/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/socket.h"
#include "run/state.h"

namespace {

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
    for (const plat::ErrCode& e : plat::errcodes)
        if (e.code == code)
            return e.name;
    return "unknown socket error";
}

Reason lastreason() {
    return Reason{plat::WSAGetLastError(), plat::GetLastError()};
}

void putback(const Reason& r) {
    plat::WSASetLastError(r.code);
    plat::SetLastError(r.system);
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
    plat::shutandclose(netsock);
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
