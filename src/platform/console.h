// The console, the C runtime's standard descriptors, the clock, the
// pseudo-random generator, sleeping and the file calls of the dump file.
//
// Descriptors 0, 1 and 2 are the runtime's own and are kept apart from socket
// handles: once descriptor 0 is closed, reads from it fail at once, and no
// socket is ever reached through a descriptor.
#pragma once

#include <cstdint>

#include "platform/errcodes.h"

namespace plat {

using Handle = std::intptr_t;
constexpr Handle invalidhandle = -1;
constexpr std::uint32_t stdoutputhandle = static_cast<std::uint32_t>(-11);

constexpr int otext = 0x4000;
constexpr int obinary = 0x8000;

constexpr std::uint32_t genericwrite = 0x40000000u;
constexpr std::uint32_t filesharereadflag = 0x00000001u;
constexpr std::uint32_t createalways = 2;
constexpr std::uint32_t fileattributenormal = 0x80;

struct Coord {
    std::int16_t X;
    std::int16_t Y;
};

struct SmallRect {
    std::int16_t Left;
    std::int16_t Top;
    std::int16_t Right;
    std::int16_t Bottom;
};

struct ConsoleScreenBufferInfo {
    Coord dwSize;
    Coord dwCursorPosition;
    std::uint16_t wAttributes;
    SmallRect srWindow;
    Coord dwMaximumWindowSize;
};

/// The standard handle that which names (stdoutputhandle: output); 0 when
/// the process has none, invalidhandle when the call fails (which names no
/// standard handle).
Handle GetStdHandle(std::uint32_t which);
/// Non-zero, with the current text attribute, when the handle is a console.
int GetConsoleScreenBufferInfo(Handle console, ConsoleScreenBufferInfo* info);
/// Shows text in the colours of an attribute from here on; non-zero when the
/// handle is a console. On a terminal (POSIX) the attribute whose colours
/// the terminal showed at start (GetConsoleScreenBufferInfo's) stands for
/// the terminal's own colours: set again, it is the terminal's reset, and
/// an attribute that differs from it only in the foreground names only the
/// foreground (likewise the background).
int SetConsoleTextAttribute(Handle console, std::uint16_t attribute);
/// SetConsoleTextAttribute in order with what writenowait wrote before it,
/// without waiting: 1 when the change is made, wouldwait when it cannot be
/// made now (call it again, with the same attribute, once waitready shows
/// standard output writable), 0 when the handle is no console (nothing
/// changes). On a terminal (POSIX) the change is a sequence that goes out
/// ahead of the bytes of the next writenowait, in the same write (a
/// writenowait of no bytes sends it alone; a change not sent yet gives way
/// to the next); on Windows a console that the backend's thread writes has
/// the change made by that thread, after the write before it.
int setattrnowait(Handle console, std::uint16_t attribute);
/// Leaves the console; the process goes on without it. The standard
/// descriptors that were the console are dropped: each later write to one
/// is thrown away whole, as a write to the null device would be, and reads
/// of one fail as of a closed descriptor.
int FreeConsole();

// Console control events: an interrupt (Ctrl-C), a break (Ctrl-Break), the
// console closed, the system shutting down.
constexpr std::uint32_t ctrlcevent = 0;
constexpr std::uint32_t ctrlbreakevent = 1;
constexpr std::uint32_t ctrlcloseevent = 2;
constexpr std::uint32_t ctrlshutdownevent = 6;

/// A console control handler: called with the event; returns non-zero when it
/// has dealt with the event (the process goes on), 0 to pass it on to the
/// handler added before it and in the end to the default, which ends the
/// process as the event does. It may run at any moment between two
/// instructions of the program (on another thread, or interrupting it), so it
/// does nothing but calls that allow that (SetConsoleTextAttribute does).
using HandlerRoutine = int (*)(std::uint32_t ctrltype);
/// Adds (add non-zero) or removes a control handler; the last one added is
/// asked first. Non-zero on success. On a terminal the interrupt, quit,
/// hang-up and termination signals are the events ctrlcevent,
/// ctrlbreakevent, ctrlcloseevent and ctrlshutdownevent; a signal the
/// process was started ignoring, or that FreeConsole let go of, stays
/// ignored. (The terminal's stop, which a console does not have, shows the
/// terminal's own colours while the process is stopped, and the process's
/// again when it goes on.)
int SetConsoleCtrlHandler(HandlerRoutine handler, int add);

/// Non-zero when the descriptor is open and a console.
int _isatty(int fd);
/// Sets untranslated or text mode; returns the previous mode, -1 on failure.
int _setmode(int fd, int mode);
/// Non-zero when console input is waiting; never blocks. On a terminal
/// (POSIX) it takes what has been typed so far and is non-zero only once a
/// line can be had without waiting: its newline was typed, it fills 8190
/// characters, or input ended. On Windows the console is read by a thread
/// of the backend's, with the console's own line editing, and this is
/// non-zero once that read brought a whole line (or input ended).
int _kbhit();
/// Waits for one console line and stores it without its newline, zero
/// terminated, taking at most size - 2 characters; the rest of a longer line
/// stays waiting. Returns buf, or nullptr at end of input. On POSIX it does
/// not wait after _kbhit gave non-zero; on Windows the console's own line
/// editing has it wait for the end of the line.
char* gets(char* buf, int size);
/// True when standard input is ready to be read as waitready would find it
/// (waitinput), told without a wait: the descriptor is closed (the read
/// fails at once), a console line is already there, or (Windows) the input
/// is a disk file, a pipe with data waiting, or input that cannot be asked.
/// False when it cannot be told so; the caller then waits in waitready.
bool inputready();
/// Waits for input on descriptor 0; bytes read, 0 at end, -1 on error or when
/// the descriptor is closed.
int _read(int fd, void* buf, unsigned count);
/// Unbuffered write; the count written, -1 on failure (a descriptor that
/// FreeConsole dropped takes the whole count and throws it away). Like a write on
/// Windows it waits while the descriptor cannot take data, also when another
/// program sharing it made it non-blocking.
int _write(int fd, const void* buf, unsigned count);
/// Writes to standard output only what it takes without waiting: the count
/// written (a pipe or a terminal may take part), wouldwait when it takes
/// nothing now, -1 on failure. A colour change that setattrnowait made goes
/// out first; with a count of 0 only that, and 0 once it is out. Where the system cannot tell
/// beforehand (a console on Windows), and for other descriptors, it is _write. A pipe on Windows is
/// written by a thread of the backend's: a call hands it a copy of the bytes and answers wouldwait,
/// and the call after that write ended (waitready shows standard output writable), with the same
/// bytes, answers the count it took of them.
int writenowait(int fd, const void* buf, unsigned count);
/// Closes a standard descriptor; closing it again is harmless.
int _close(int fd);

/// Seconds since the epoch.
std::int64_t _time64(std::int64_t* out);
/// The runtime's time with milliseconds, in its layout.
struct TimeB64 {
    std::int64_t time;     // seconds since the epoch, as _time64 gives them
    std::uint16_t millitm; // milliseconds into that second
    std::int16_t timezone; // not filled in
    std::int16_t dstflag;  // not filled in
};
/// The time now, to the millisecond, on the clock of _time64.
void _ftime64(TimeB64* out);
/// The process's id: no other process running at the same time has it.
std::uint32_t GetCurrentProcessId();
/// A counter that runs far faster than the clock's milliseconds, from an
/// arbitrary start; non-zero with the count on success.
int QueryPerformanceCounter(std::int64_t* count);
/// The runtime's generator: values 0 to 32767.
void srand(unsigned seed);
int rand();
void Sleep(std::uint32_t milliseconds);

/// Opens a file; the handle, or invalidhandle.
Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t share, void* security,
                   std::uint32_t disposition, std::uint32_t flags, Handle templatefile);
/// Non-zero on success, with the count written (which may be short).
int WriteFile(Handle file, const void* buf, std::uint32_t len, std::uint32_t* written,
              void* overlapped);
int CloseHandle(Handle h);
/// The system's own error number of the last platform call that failed.
std::uint32_t GetLastError();
/// Sets the number GetLastError reports, as a caller puts back a failure
/// it reports later.
void SetLastError(std::uint32_t code);
/// Milliseconds since an arbitrary start, on a clock that is never set
/// back; it wraps after 2^32, so only differences of two readings count.
std::uint32_t GetTickCount();

} // namespace plat
