// Standard input and output of the Windows backend: descriptor 0 as _read,
// gets and _kbhit see it, descriptor 1 as _write and writenowait write it,
// and what the socket wait learns of both (inputkind, outputkind).
//
// A disk file is read directly, as the runtime reads it. Anything else (a
// console, a pipe, a character device) may hold a read for another program or
// for a key press, and the sockets library cannot wait on it together with
// the sockets, as the system's wait does on POSIX. Such a read is handed to a
// helper thread of the layer's own (helper.cc), which performs it and then
// wakes the socket wait through a socket of the layer's own (wakewaiter). The
// helper reads only when the program asks for input (the wait asked for
// input, _kbhit on a console, or a read that has to wait anyway), one read
// at a time and no larger than the program's own reads, so nothing is taken
// from standard input before the program wants it. What the read brought is
// held here until the program takes it; a read of the program's own that
// finds the helper's read still under way waits for its end, as a direct
// read would wait.
//
// Standard output, when it is a pipe or a console, is written the same way:
// a write that may wait is handed to a second helper, which writes a copy
// of the bytes (translated as the runtime translates them in text mode),
// and the wait (asked for standard output) holds the wake socket until that
// write ends; the next write call of the program's takes its result. The
// changes of the console's attribute are made by that helper too, each in
// order after the write before it.
//
// A pipe that can be asked how many bytes wait in it (on Windows, though
// not a pipe that Wine hands over from the host system) is read directly
// while it holds any. The console is read with its own line editing: the
// helper's read ends when a line is complete.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "platform/console.h"
#include "platform/heldinput.h"
#include "platform/win32/internal.h"

namespace plat {

namespace {

// How long a write handed to the writer is waited for before the call
// answers wouldwait (milliseconds).
constexpr DWORD writebrief = 2;
// A read of standard input by the helper is never smaller than this, the
// pump's ordinary block, so that a first small read does not set the size.
constexpr DWORD readleast = 8192;
// The longest console line handed out whole: what gets takes with the
// pump's buffer of 8192 (8192 less the newline and the zero).
constexpr DWORD linemax = 8190;

// What standard input is, found once; the layer's own changes (FreeConsole,
// _close) forget it.
enum class Source { unknown, none, disk, pipe, console, other };
Source source = Source::unknown;
HANDLE inhandle = INVALID_HANDLE_VALUE;
bool peekable = true; // a pipe that PeekNamedPipe answers for

// Input read and not yet handed out (see heldinput.h); heldfail: the read
// after it failed with this error.
char heldbytes[readmost];
HeldInput held{heldbytes, readmost, 0, 0, false, false};
DWORD heldfail = 0;
bool textmode = true; // descriptor 0 in the runtime's text mode
DWORD lastcount = 0;  // the count of the program's last _read

Helper reader;
Helper writer; // its writes set on first use

Source sourcenow() {
    if (source != Source::unknown)
        return source;
    inhandle = reinterpret_cast<HANDLE>(::_get_osfhandle(0));
    DWORD mode;
    const DWORD type =
        inhandle == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : ::GetFileType(inhandle);
    if (inhandle == INVALID_HANDLE_VALUE)
        source = Source::none;
    else if (type == FILE_TYPE_DISK)
        source = Source::disk;
    else if (type == FILE_TYPE_PIPE)
        source = Source::pipe;
    else if (type == FILE_TYPE_CHAR && ::GetConsoleMode(inhandle, &mode) != 0)
        source = Source::console;
    else
        source = Source::other;
    return source;
}

/// Makes the n bytes read to the end of the held input part of it; in text
/// mode as the runtime's translation has them: "\r\n" as "\n", and a Ctrl-Z
/// ends the input there.
void addheld(DWORD n) {
    const DWORD from = held.at + held.len;
    DWORD w = from; // where the next byte kept goes
    for (DWORD i = 0; i < n; ++i) {
        char c = held.bytes[from + i];
        if (textmode && c == 0x1a) {
            held.end = true;
            break;
        }
        if (textmode && c == '\n' && w > held.at && held.bytes[w - 1] == '\r')
            --w;
        held.bytes[w++] = c;
    }
    held.len = w - held.at;
}

/// Takes what a read brought (n bytes at p, the end, or a failure) into the
/// held input.
void takeresult(const char* p, int n, DWORD error) {
    if (n > 0) {
        DWORD room = heldroom(held);
        DWORD take = static_cast<DWORD>(n) < room ? static_cast<DWORD>(n) : room;
        std::memcpy(held.bytes + held.len, p, take);
        addheld(take);
    } else if (n == 0) {
        held.end = true;
    } else {
        heldfail = error != 0 ? error : ERROR_READ_FAULT;
    }
}

/// Takes the result of the reader's read once it has ended.
void collect() {
    if (reader.lost || stateof(reader) != ended)
        return;
    takeresult(reader.buf, reader.got, reader.error);
    ::InterlockedExchange(&reader.state, idle);
}

/// Waits for the end of the reader's read under way, and takes it.
void waitreader() {
    waitend(reader);
    collect();
}

/// The size of the next read: a line's room for the console, else what the
/// program read at a time so far (at least readleast), within what may be
/// held.
DWORD readsize() {
    DWORD room = readmost - held.len;
    DWORD want = source == Source::console ? readleast
                 : lastcount < readleast   ? readleast
                                           : lastcount;
    return want < room ? want : room;
}

/// Hands a read to the reader, unless one is under way; false when no
/// read can be handed over.
bool startread() {
    if (!helperready(reader))
        return false;
    if (stateof(reader) != idle)
        return true;
    DWORD size = readsize();
    if (size == 0)
        return false;
    handover(reader, inhandle, size);
    return true;
}

/// Reads once on this thread, into the held input.
void directread() {
    DWORD size = readsize();
    if (size == 0 || heldroom(held) < size)
        return;
    char* at = held.bytes + held.len;
    int n;
    DWORD error = 0;
    if (source == Source::disk || source == Source::none) {
        // As the runtime reads a file, with its own translation.
        n = ::_read(0, at, size);
        if (n > 0) {
            held.len += static_cast<DWORD>(n);
            return;
        }
        error = ::GetLastError();
        if (n < 0 && error == 0)
            error = ERROR_INVALID_HANDLE;
    } else {
        n = systemread(inhandle, at, size, &error);
        if (n > 0) {
            addheld(static_cast<DWORD>(n));
            return;
        }
    }
    takeresult(at, n, error);
}

/// True when held input makes a console line: its newline came, it fills
/// the longest line, or the input ended.
bool linecomplete() {
    if (held.end || heldfail != 0 || held.len >= linemax)
        return true;
    return held.len > 0 && std::memchr(held.bytes + held.at, '\n', held.len) != nullptr;
}

/// True when a read returns at once without the system: something is held.
bool heldready() {
    collect();
    if (source == Source::console)
        return linecomplete();
    return held.len > 0 || held.end || heldfail != 0;
}

/// Settles the reader before descriptor 0 goes: a read under way is called
/// off and its result dropped, with all that was held. False when the read
/// could not be called off (it stays on the handle, which must then stay
/// open).
bool settlereader() {
    held.at = held.len = 0;
    held.end = held.dropnewline = false;
    heldfail = 0;
    source = Source::unknown;
    return calloff(reader);
}

} // namespace

InputKind inputkind() {
    if (inputclosed())
        return InputKind::ready; // a read fails at once
    switch (sourcenow()) {
    case Source::none:
    case Source::disk:
        return InputKind::ready;
    default:
        break;
    }
    if (heldready())
        return InputKind::ready;
    if (underway(reader))
        return InputKind::helper;
    if (source == Source::pipe && peekable) {
        DWORD avail = 0;
        if (::PeekNamedPipe(inhandle, nullptr, 0, nullptr, &avail, nullptr) != 0) {
            if (avail > 0)
                return InputKind::ready; // a read takes it without waiting
        } else if (::GetLastError() == ERROR_BROKEN_PIPE) {
            return InputKind::ready; // ended: a read says so at once
        } else {
            peekable = false; // a pipe that cannot be asked stays so
        }
    }
    // A read that cannot be handed over is made waiting, as it comes.
    return startread() ? InputKind::helper : InputKind::ready;
}

bool inputready() {
    return inputkind() == InputKind::ready;
}

namespace {

/// Descriptor 0 as _read sees it, once the caller has found it open: input
/// the helper read is handed out first.
int readinput(void* buf, unsigned count) {
    lastcount = count < readmost ? count : readmost;
    sourcenow();
    for (;;) {
        collect();
        if (heldfail != 0) {
            lastsyserror = heldfail;
            errno = heldfail == ERROR_ACCESS_DENIED ? EBADF : EIO;
            heldfail = 0;
            return -1;
        }
        if (held.len > 0) {
            DWORD n = count < held.len ? count : held.len;
            std::memcpy(buf, held.bytes + held.at, n);
            held.at += n;
            held.len -= n;
            if (held.len == 0)
                held.at = 0;
            return static_cast<int>(n);
        }
        if (held.end) {
            held.end = false;
            return 0;
        }
        if (count == 0)
            return 0;
        if (underway(reader)) {
            waitreader();
            continue;
        }
        if (source == Source::disk || source == Source::none) {
            // As the runtime reads a file, with its own translation.
            int n = ::_read(0, buf, count);
            if (n < 0)
                keepsyserror();
            return n;
        }
        directread();
    }
}

} // namespace

int _read(int fd, void* buf, unsigned count) {
    if (!usable(fd))
        return -1;
    if (fd == 0)
        return readinput(buf, count);
    int n = ::_read(fd, buf, count);
    if (n < 0)
        keepsyserror();
    return n;
}

char* gets(char* buf, int size) {
    if (!usable(0) || size < 2)
        return nullptr;
    const DWORD room = static_cast<DWORD>(size - 2);
    sourcenow();
    bool complete = false;
    DWORD len = 0;
    for (;;) {
        collect();
        if (heldfail != 0) {
            lastsyserror = heldfail;
            heldfail = 0;
            held.end = true; // a failed read ends the line, as the end of input does
        }
        len = heldline(held, room, &complete);
        if (complete)
            break;
        if (underway(reader))
            waitreader();
        else
            directread();
    }
    return handline(held, buf, len, room);
}

int _kbhit() {
    if (!usable(0))
        return 0;
    sourcenow();
    collect();
    if (linecomplete())
        return 1;
    // The console is read by the helper, so that a line typed meanwhile
    // shows here once it is complete.
    if (source == Source::console)
        startread();
    return 0;
}

void inputmode(int mode) {
    textmode = (mode & _O_BINARY) == 0;
}

bool closinginput() {
    return settlereader();
}

void freeinginput() {
    settlereader();
}

namespace {

// What standard output is, found once: a pipe or a console is written by
// the writer, anything else directly.
enum class Sink { unknown, pipe, console, other };
Sink sink = Sink::unknown;
HANDLE outhandle = INVALID_HANDLE_VALUE;
bool outtext = true; // descriptor 1 in the runtime's text mode
DWORD outtaken = 0;  // the caller's bytes that the writer's write stands for

Sink sinknow() {
    if (sink != Sink::unknown)
        return sink;
    outhandle = reinterpret_cast<HANDLE>(::_get_osfhandle(1));
    const DWORD type =
        outhandle == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : ::GetFileType(outhandle);
    DWORD mode;
    if (type == FILE_TYPE_PIPE)
        sink = Sink::pipe;
    else if (type == FILE_TYPE_CHAR && ::GetConsoleMode(outhandle, &mode) != 0)
        sink = Sink::console;
    else
        sink = Sink::other;
    return sink;
}

} // namespace

InputKind outputkind() {
    return underway(writer) ? InputKind::helper : InputKind::ready;
}

void watchhelpers(bool on) {
    ::InterlockedExchange(&reader.watched, on ? 1 : 0);
    ::InterlockedExchange(&writer.watched, on ? 1 : 0);
}

void settleoutput() {
    waitend(writer);
}

void outputmode(int mode) {
    outtext = (mode & _O_BINARY) == 0;
}

namespace {

/// Copies into the writer's buffer what of count bytes at buf it holds, in
/// text mode as the runtime's translation writes them (each "\n" as
/// "\r\n"); the writer's size becomes the bytes to write, outtaken the
/// bytes of buf they stand for.
void copyout(const char* buf, unsigned count) {
    DWORD w = 0, i = 0;
    for (; i < count && w < readmost; ++i) {
        if (outtext && buf[i] == '\n') {
            if (w + 2 > readmost)
                break;
            writer.buf[w++] = '\r';
        }
        writer.buf[w++] = buf[i];
    }
    writer.size = w;
    outtaken = i;
}

/// Takes the result of the writer's write that has ended, which wrote the
/// bytes of the call before: the count of those bytes it took, -1 when it
/// failed (with the last error and errno set). The writer is idle again
/// after it.
int takewritten() {
    ::InterlockedExchange(&writer.state, idle);
    if (writer.got < 0) {
        lastsyserror = writer.error;
        errno = writer.error == ERROR_BROKEN_PIPE || writer.error == ERROR_NO_DATA ? EPIPE : EIO;
        return -1;
    }
    const DWORD got = static_cast<DWORD>(writer.got);
    if (got >= writer.size)
        return static_cast<int>(outtaken);
    // Short: each "\n" written counts once, and so does a "\r" put before
    // a "\n" that was not written.
    DWORD taken = got;
    for (DWORD k = 0; k < got; ++k)
        if (outtext && writer.buf[k] == '\n')
            --taken;
    if (outtext && got > 0 && writer.buf[got - 1] == '\r' && writer.buf[got] == '\n')
        --taken;
    return static_cast<int>(taken);
}

/// Waits writebrief for the writer's call just handed over: a pipe with
/// room, a console that goes on, or a reader that keeps up ends it at once.
/// True when it has ended.
bool endsbriefly() {
    ::InterlockedExchange(&writer.waiting, 1);
    if (stateof(writer) == busy)
        ::WaitForSingleObject(writer.done, writebrief);
    ::InterlockedExchange(&writer.waiting, 0);
    return stateof(writer) == ended;
}

/// True when standard output is written by the writer: a pipe or a
/// console, while the writer runs.
bool bywriter() {
    return !writer.lost && sinknow() != Sink::other;
}

/// Starts the writer, when it has not run yet, and hands it the call its
/// fields were set up for (size bytes of its buffer to write, or a change
/// of attribute), waiting writebrief for its end: 0 when it has ended (the
/// caller's next look takes its result), wouldwait while it is under way,
/// nowriter when the writer cannot run.
int towriter(DWORD size) {
    writer.writes = true;
    if (!helperready(writer))
        return nowriter;
    handover(writer, outhandle, size);
    return endsbriefly() ? 0 : wouldwait;
}

/// writenowait on descriptor 1, once the caller has found it usable: a pipe
/// or a console is written by the writer (the count its write of these
/// bytes took, wouldwait while it is under way, -1 when it failed); nowriter
/// for anything else.
int helpedwrite(const void* buf, unsigned count) {
    if (!bywriter())
        return nowriter;
    const LONG state = stateof(writer);
    if (state == busy)
        return wouldwait;
    if (state == ended && !writer.setsattr)
        return takewritten(); // the write handed over at the call before, of these same bytes
    ::InterlockedExchange(&writer.state, idle); // a change of attribute nobody asked after
    if (count == 0)
        return 0;
    // The writer writes a copy: the caller's bytes stay the caller's.
    writer.setsattr = false;
    copyout(static_cast<const char*>(buf), count);
    // The count comes back here when the write ends at once, and the write
    // holds nothing back when it does not.
    const int n = towriter(writer.size);
    return n != 0 ? n : helpedwrite(buf, count);
}

} // namespace

int attrbywriter(HANDLE console, std::uint16_t attribute) {
    if (dropped(1) || !usable(1) || !bywriter() || sink != Sink::console || console != outhandle)
        return nowriter;
    const LONG state = stateof(writer);
    if (state == busy)
        return wouldwait;
    if (state == ended) {
        ::InterlockedExchange(&writer.state, idle);
        if (writer.setsattr) {
            // The change handed over at the call before.
            if (writer.got >= 0)
                return 1;
            lastsyserror = writer.error;
            return 0;
        }
        // A write whose count nobody took: it was made, before this change.
    }
    writer.setsattr = true;
    writer.attr = attribute;
    const int n = towriter(0);
    return n != 0 ? n : attrbywriter(console, attribute);
}

int _write(int fd, const void* buf, unsigned count) {
    if (dropped(fd))
        return static_cast<int>(count & 0x7fffffffu); // thrown away, as written
    if (!usable(fd))
        return -1;
    if (fd == 1)
        settleoutput(); // in order after a write of the writer's
    int n = ::_write(fd, buf, count);
    if (n < 0)
        keepsyserror();
    return n;
}

int writenowait(int fd, const void* buf, unsigned count) {
    // A pipe or a console does not tell beforehand what a write takes (a
    // console's output may be paused): one that may wait is handed to the
    // writer. A file is written directly.
    if (fd == 1 && !dropped(1) && usable(1)) {
        int n = helpedwrite(buf, count);
        if (n != nowriter)
            return n;
    }
    return _write(fd, buf, count);
}

} // namespace plat
