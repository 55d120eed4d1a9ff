// The program: start-up, the command line, then one mode.
#include <cerrno>

#include "driver/cmdline.h"
#include "driver/listen.h"
#include "driver/scan.h"
#include "driver/startup.h"
#include "run/state.h"

int main(int argc, char** argv) {
    startup();
    RunState rs{};
    readoptions(argc, argv, &rs);
    setupoptions(&rs);
    hostargument(&rs);
    errno = 0;
    if (listenmode != 0)
        listenloop(&rs);
    scanports(&rs);
}
