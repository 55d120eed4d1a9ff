// TEMPORARY: replaced by listen mode.
#include "driver/listen.h"
#include "diag/diag.h"
std::int32_t awaitpeer(const std::uint32_t*, std::uint16_t, const std::uint32_t*, std::uint16_t) { return -1; }
void listenloop(RunState*) { fatal("no connection"); }
