// TEMPORARY: replaced by connect and scan mode.
#include "driver/scan.h"
#include "diag/diag.h"
void scanports(RunState*) { fatal("no destination"); }
void loadports(unsigned char*, std::uint16_t, std::uint16_t) {}
std::uint16_t pickport(unsigned char*) { return 0; }
std::int32_t udptest(std::int32_t) { return -1; }
