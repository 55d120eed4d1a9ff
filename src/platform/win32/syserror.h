// The system's error number as the layer reports it on Windows.
//
// The thread's own last error is overwritten by every Windows call that
// sets it, successful ones included (a read at the end of a pipe, a console
// query on a file). The layer keeps the number of the last platform call that
// failed, so that a message printed later shows the failure it reports.
#pragma once

#include <cstdint>

namespace plat {

/// The system's error number of the last failing platform call, as
/// GetLastError reports it.
extern std::uint32_t lastsyserror;

/// Records the thread's last error as the one of a platform call that has
/// just failed.
void keepsyserror();

} // namespace plat
