// Standard input and output of the POSIX backend: descriptor 0 as _read,
// gets and _kbhit see it, descriptor 1 as _write and writenowait write it,
// and what the socket wait learns of standard input (inputheld).
//
// The system's wait takes the standard descriptors beside the sockets, so
// every read and write is made on the caller's thread. A terminal's line is
// collected from what _kbhit finds there without waiting, until gets can
// hand it out whole; a write that must not wait goes through a description
// of standard output of the layer's own, so that the one other programs
// share keeps its mode, and carries ahead of its bytes the sequence of a
// colour change made since (console.cc's setattrnowait).
#include "platform/console.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/heldinput.h"
#include "platform/posix/internal.h"

namespace plat {

namespace {

// Standard input read ahead of gets (see heldinput.h); a line is handed out
// whole up to linemax characters, what _kbhit waits for.
constexpr std::uint32_t linemax = 8190;
char heldbytes[8192];
HeldInput held{heldbytes, sizeof heldbytes, 0, 0, false, false};

// What standard output is, for writes that never wait: a plain file (or
// anything else, written as _write does); a pipe or terminal written through
// a description of the layer's own that it opened non-blocking (ownout, -1
// for none) once it proved it to be the same object, so that the
// description that other programs share keeps its mode; a pipe or terminal
// that cannot be opened so, written only once it has room; or a socket.
// outdev, outino and outrdev name the file it was found for.
enum class OutKind { unknown, plain, own, roomfirst, socket };
OutKind outkind = OutKind::unknown;
dev_t outdev = 0;
ino_t outino = 0;
dev_t outrdev = 0;
bool outtty = false;
int ownout = -1;

/// Waits until fd, set non-blocking by whoever shares it, can take data
/// again; false when waiting failed.
bool waitwritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do
        rc = ::poll(&p, 1, -1);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

} // namespace

ssize_t writeonce(int fd, const void* buf, size_t count) {
    ssize_t n;
    do
        n = ::write(fd, buf, count);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitwritable(fd)) {
        do
            n = ::write(fd, buf, count);
        while (n < 0 && errno == EINTR);
    }
    return n;
}

namespace {

/// After a read of fd failed with err: true when a read that waits goes on,
/// after an interrupted call or, on a description that another program made
/// non-blocking, once input is there.
bool readagain(int fd, int err) {
    if (err == EINTR)
        return true;
    if (err != EAGAIN && err != EWOULDBLOCK)
        return false;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do
        rc = ::poll(&p, 1, -1);
    while (rc < 0 && errno == EINTR);
    errno = err;
    return rc > 0;
}

/// Reads once what standard input has, into the held bytes; waits only
/// when wait is true. False when nothing came (none there, or an error);
/// the end of input sets held.end, and so does a read that fails for any
/// other reason than that nothing is there yet or a signal came (a terminal
/// that refuses a background reader fails every read, and waiting for it
/// would never end).
bool readheld(bool wait) {
    const std::uint32_t room = heldroom(held);
    if (room == 0 || held.end)
        return false;
    if (!wait) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return false;
    }
    ssize_t n;
    for (;;) {
        n = ::read(0, held.bytes + held.len, room);
        if (n >= 0 || !wait || !readagain(0, errno))
            break;
    }
    if (n < 0) {
        lastsyserror = static_cast<unsigned>(errno);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            held.end = true;
        return false;
    }
    if (n == 0)
        held.end = true;
    held.len += static_cast<std::uint32_t>(n);
    return n > 0;
}

} // namespace

bool inputheld() {
    if (!crtheld(0))
        return false;
    bool complete;
    heldline(held, linemax, &complete);
    return complete;
}

bool inputready() {
    return !crtheld(0) || inputheld();
}

int _kbhit() {
    if (!crtheld(0))
        return 0;
    if (inputheld())
        return 1;
    readheld(false);
    return inputheld() ? 1 : 0;
}

char* gets(char* buf, int size) {
    if (!usable(0) || size < 2)
        return nullptr;
    // Leaves space for the caller's newline and the terminator.
    const std::uint32_t room = static_cast<std::uint32_t>(size - 2);
    bool complete;
    std::uint32_t len = heldline(held, room, &complete);
    while (!complete) {
        readheld(true);
        len = heldline(held, room, &complete);
    }
    return handline(held, buf, len, room);
}

int _read(int fd, void* buf, unsigned count) {
    if (!usable(fd))
        return -1;
    ssize_t n;
    do
        n = ::read(fd, buf, count);
    while (n < 0 && readagain(fd, errno));
    if (n < 0)
        return failsys(errno);
    return static_cast<int>(n);
}

int _write(int fd, const void* buf, unsigned count) {
    if (dropped(fd))
        return static_cast<int>(count & 0x7fffffffu); // thrown away, as written
    if (!usable(fd))
        return -1;
    ssize_t n = writeonce(fd, buf, count);
    if (n < 0)
        return failsys(errno);
    return static_cast<int>(n);
}

namespace {

/// True when a and b are one object: the same inode of the same file
/// system, of the same type, and for a device the same device number.
bool sameobject(const struct stat& a, const struct stat& b) {
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino ||
        (a.st_mode & S_IFMT) != (b.st_mode & S_IFMT))
        return false;
    return !(S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) || a.st_rdev == b.st_rdev;
}

/// True when opening the terminal on descriptor 1 again would reach another
/// object than the one it names: the master of a pseudo-terminal (opening
/// it makes a new pair), and the nodes that stand for a terminal chosen at
/// open time (/dev/tty, /dev/console, /dev/ptmx) or the old masters.
bool reopensanew(const struct stat& st) {
    constexpr unsigned ttyauxmajor = 5; // /dev/tty, /dev/console, /dev/ptmx
    constexpr unsigned oldmastermajor = 2;
    const unsigned group = major(st.st_rdev);
    if (group == ttyauxmajor || group == oldmastermajor)
        return true;
    unsigned number;
    return ::ioctl(1, TIOCGPTN, &number) == 0;
}

/// A description of standard output of the layer's own, non-blocking,
/// once it is proved to be the object that descriptor 1 names; -1 when it
/// cannot be opened or proved so.
int openown(const struct stat& st) {
    const int flags = ::fcntl(1, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return -1; // a write through descriptor 1 fails, and so must this one
    int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat mine;
    if (::fstat(fd, &mine) != 0 || !sameobject(st, mine)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// What standard output is now. For a pipe or a terminal the layer opens a
/// description of it of its own, without waiting (ownout); that is made
/// anew when descriptor 1 has come to name another file. A pipe or terminal
/// that cannot be opened so is written once it has room.
OutKind outnow() {
    struct stat st;
    if (::fstat(1, &st) != 0)
        return OutKind::plain;
    if (outkind != OutKind::unknown && st.st_dev == outdev && st.st_ino == outino &&
        st.st_rdev == outrdev)
        return outkind;
    if (ownout >= 0)
        ::close(ownout);
    ownout = -1;
    outdev = st.st_dev;
    outino = st.st_ino;
    outrdev = st.st_rdev;
    outtty = false;
    if (S_ISSOCK(st.st_mode)) {
        outkind = OutKind::socket;
    } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(1))) {
        outtty = !S_ISFIFO(st.st_mode);
        if (!outtty || !reopensanew(st))
            ownout = openown(st);
        outkind = ownout >= 0 ? OutKind::own : OutKind::roomfirst;
    } else {
        outkind = OutKind::plain;
    }
    return outkind;
}

} // namespace

namespace {

/// One write of a pipe or terminal that the layer could not open a
/// description of, once it has room: a pipe with room for a write at all
/// has room for a page, so a write of that much never waits; a terminal with
/// room takes a short write at once, or soon, as its reader goes on.
ssize_t writeroomfirst(iovec (&io)[2]) {
    pollfd p{1, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) {
        errno = EAGAIN; // full (a reader gone shows, and the write fails)
        return -1;
    }
    size_t most = outtty ? 256 : 4096;
    for (iovec& v : io) {
        v.iov_len = v.iov_len < most ? v.iov_len : most;
        most -= v.iov_len;
    }
    ssize_t n;
    do
        n = ::writev(1, io, 2);
    while (n < 0 && errno == EINTR);
    return n;
}

/// One write of standard output without waiting, as its kind is written,
/// of the bytes of io (the owed bytes of a colour sequence, then the
/// caller's); what the system call returned, with errno set.
ssize_t writekind(OutKind kind, iovec (&io)[2]) {
    if (kind == OutKind::roomfirst)
        return writeroomfirst(io);
    ssize_t n;
    if (kind == OutKind::socket) {
        msghdr m{};
        m.msg_iov = io;
        m.msg_iovlen = 2;
        do
            n = ::sendmsg(1, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    do
        n = ::writev(ownout, io, 2);
    while (n < 0 && errno == EINTR);
    return n;
}

/// writenowait on standard output as plain files are written, waiting:
/// all the owed bytes, then the caller's.
int writeplain(const void* buf, unsigned count) {
    if (!payowed(1))
        return failsys(errno);
    return count > 0 ? _write(1, buf, count) : 0;
}

} // namespace

int writenowait(int fd, const void* buf, unsigned count) {
    if (fd != 1 || !crtheld(1))
        return _write(fd, buf, count);
    const OutKind kind = outnow();
    if (kind != OutKind::socket && kind != OutKind::own && kind != OutKind::roomfirst)
        return writeplain(buf, count);
    // The owed bytes of a colour sequence go in the same write, ahead; a
    // write that took only they goes on once with the caller's.
    for (int pass = 0; pass < 2; ++pass) {
        size_t owedn;
        const char* o = owedrest(&owedn);
        if (owedn == 0 && count == 0)
            return 0;
        iovec io[2] = {{const_cast<char*>(o), owedn}, {const_cast<void*>(buf), count}};
        ssize_t n = writekind(kind, io);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return wouldwait;
        if (n < 0) {
            owedlost();
            return failsys(errno);
        }
        const size_t paid = static_cast<size_t>(n) < owedn ? static_cast<size_t>(n) : owedn;
        owedpaid(paid);
        if (paid < owedn)
            return wouldwait; // none of the caller's bytes yet
        if (static_cast<size_t>(n) > paid || count == 0)
            return static_cast<int>(static_cast<size_t>(n) - paid);
    }
    return wouldwait;
}

} // namespace plat
