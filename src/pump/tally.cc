// Byte counting for the pump and the colour rendering.
#include "pump/tally.h"

#include "diag/diag.h"
#include "pump/dump.h"
#include "run/state.h"

void addcount(std::int64_t* counter, int n) {
    *counter += n;
}

void bookoutput(const char* bytes, std::int32_t count) {
    if (hexdump != 0) {
        if (dumpfile == 0)
            fatal("oprint called with no open fd?!");
        oprint(bytes, count);
    }
    addcount(&rcvdcount, count);
}
