// Contracts of the Windows backend alone: what the layer changes in the
// runtime's own set-up.
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "contract.h"
#include "platform/console.h"

// Messages on standard error end in "\n" alone: the layer puts the
// descriptor in untranslated mode at the program's first call, which asks
// for the standard output handle.
CONTRACT(StandardError, UntranslatedFromTheFirstCall) {
    plat::GetStdHandle(plat::stdoutputhandle);
    CHECK_EQ(::_setmode(::_fileno(stderr), _O_BINARY), _O_BINARY);
}
