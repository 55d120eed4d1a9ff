// Contracts of the Windows backend alone: what the layer changes in the
// runtime's own set-up.
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "contract.h"

// Messages on standard error end in "\n" alone: the layer puts the
// descriptor in untranslated mode from the start.
CONTRACT(StandardError, StartsUntranslated) {
    CHECK_EQ(::_setmode(::_fileno(stderr), _O_BINARY), _O_BINARY);
}
