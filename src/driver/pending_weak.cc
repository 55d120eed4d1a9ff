// TEMPORARY: stand-ins so the tree links while the real pieces land; each is
// compiled only while its real file is missing.
#include "diag/diag.h"
#include "net/host.h"
#include "net/port.h"
#include "pump/ansi.h"
#include "pump/dump.h"
#include "pump/telnet.h"
#ifndef HAVE_DUMP
void oprint(const char*, std::int32_t) {}
#endif
#ifndef HAVE_ANSI
void applyansi(char**, std::int32_t*) {}
#endif
#ifndef HAVE_TELNET
void answertelnet(const unsigned char*, std::int32_t) {}
#endif
#ifndef HAVE_PORT
std::uint16_t lookupport(const char*, std::uint16_t n) {
    return n;
}
#endif
#ifndef HAVE_HOST
HostRecord* gethostpoop(const char*, std::uint16_t) {
    fatal("gethostpoop fuxored");
}
int samehost(const HostRecord*, const plat::HostEnt*) {
    return 0;
}
#endif
