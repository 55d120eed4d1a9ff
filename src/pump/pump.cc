// The data pump: carries standard input to one connected socket and the
// socket's data to standard output until the peer ends the connection, the
// -w idle limit runs out, waiting fails or writing keeps failing. Received
// bytes pass the telnet refusal, the colour rendering and the hex dump on
// their way out; bytes above 126 reach standard output as '.'.
#include "pump/pump.h"

#include <cstring>

#include "diag/diag.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "pump/ansi.h"
#include "pump/showable.h"
#include "pump/tally.h"
#include "pump/telnet.h"
#include "run/state.h"

namespace {

constexpr std::uint16_t retrybudget = 8200;
constexpr int goon = -1; // a step's result: the pass goes on
// After a pass that moved a whole block, the next one moves the next block
// without a wait, up to this many passes in a row; then one pass waits (and
// finds at once what is ready), so that what those passes do not look at
// (standard input while receiving, the socket's data while sending) is
// never held back for long.
constexpr int mostunwaited = 16;

/// The state of one pump call.
struct Call {
    std::int32_t sock;
    std::int64_t lastactive; // last receive, write to standard output, or send of
                             // input that is no console
    bool console;            // standard input is a console
    bool outconsole;         // standard output is a console
    bool inputopen;          // descriptor 0 not yet closed by this call
    bool carry;              // this pass only sends input carried from an earlier port
    bool fullrecv;           // the last receive filled netbuf
    bool fullsend;           // the last send took all the input that was pending
    int unwaited;            // passes in a row that went on without a wait
    bool halfclose;          // --half-close on a TCP connection
    bool sentshut;           // the sending direction is shut down (--half-close)
    bool peerdone;           // the peer's data ended; its socket stays for sending
    bool fromfile;           // input is a disk file, moved straight to the socket
    bool filepending;        // a block of that file is due to be sent
    std::int32_t blocksize;  // the most standard input read at once
    std::uint32_t inlimit;   // the bounds test's limit for pending input
    std::int32_t recvsize;   // the most received at once
    std::uint32_t outlimit;  // the bounds test's limit for pending output
    char* inpos;
    std::int32_t incount;
    char* outpos;
    std::int32_t outcount;
    AnsiBlock colours; // the rendering of the pending output under -x
};

/// Shuts the socket down and closes it; the status of the exit.
int closeandend(const Call& c, int status) {
    plat::shutandclose(c.sock);
    return status;
}

/// True while received data waits for standard output: bytes, or under -x
/// the change of colour of the block's last sequence.
bool outputpending(const Call& c) {
    return c.outcount > 0 || c.colours.due || c.colours.unsent;
}

/// True while a block may be received: the peer's data has not ended, the
/// block before is all written and the refusals it drew have room.
bool receiving(const Call& c) {
    return !c.peerdone && !outputpending(c) && (telnet == 0 || telnetroom());
}

/// True while something waits to be sent: input, a block of the file, or
/// telnet refusals.
bool sending(const Call& c) {
    return c.incount > 0 || c.filepending || telnetqueued() > 0;
}

/// True while the -w idle limit runs: set, and no received byte waits for
/// standard output. A reader that takes nothing for a while holds the
/// connection open however long it pauses; the peer is not idle then.
bool idlecounts(const Call& c) {
    return waitsecs != 0 && !outputpending(c);
}

/// The wait until the -w idle limit runs out: up to the first whole second
/// of the clock that lies more than the limit after the last activity, and
/// a millisecond into it. Null (no limit) without -w, or while received
/// bytes wait for standard output.
const plat::TimeValue* idlewait(const Call& c, plat::TimeValue* tv) {
    if (!idlecounts(c))
        return nullptr;
    const std::int64_t limit = waittime->tv_sec;
    if (limit < 0) {
        // Every moment is past a negative limit: a wait that finds nothing
        // within a millisecond ends the connection.
        *tv = plat::TimeValue{0, 1000};
        return tv;
    }
    plat::TimeB64 now;
    plat::_ftime64(&now);
    std::int64_t ms = (c.lastactive + limit + 1 - now.time) * 1000 - now.millitm;
    if (ms < 0)
        ms = 0;
    ms += 1;
    // A clock set back never makes the wait longer than the limit itself.
    if (ms > (limit + 1) * 1000 + 1)
        ms = (limit + 1) * 1000 + 1;
    if (ms > 0x7fffffff)
        ms = 0x7fffffff; // waits again after that
    tv->tv_sec = static_cast<std::int32_t>(ms / 1000);
    tv->tv_usec = static_cast<std::int32_t>(ms % 1000 * 1000);
    return tv;
}

/// Right after a pass that moved a whole block (a full receive, now all
/// written, or a send of all the pending input) on the only live socket, a
/// TCP connection, unpaced, finds without a wait what the pass can move
/// next: the next block already waiting on the socket (*early, else -1),
/// and standard input when it can be read without a wait (*inready). True
/// when there is something to move; false sends the pass to its wait.
/// Datagrams always wait: a refusal of the one just sent may show only
/// there.
bool trynow(Call& c, bool watchinput, bool takeblock, int* early, bool* inready) {
    const bool recvnext = c.fullrecv && takeblock;
    if (interval != 0 || udpmode != 0 || masterset->fd_count != 1 || c.unwaited >= mostunwaited ||
        !(recvnext || c.fullsend))
        return false;
    if (recvnext)
        *early = plat::recvwaiting(c.sock, netbuf, c.recvsize);
    // A disk file always has its next block (or its end) at hand, and a
    // closed descriptor 0 fails at once.
    *inready = watchinput ? c.fromfile || plat::inputready() : !c.inputopen;
    if (*early < 0 && !(watchinput && *inready))
        return false;
    ++c.unwaited;
    return true;
}

/// Waits for what the pass can do next: a socket of masterset readable
/// (while a block may be received), the socket writable (while something
/// waits to be sent), standard input readable (while no input is pending)
/// and standard output writable (while output is pending), at most until
/// the -w idle limit would run out; when nothing was ready, applies that
/// limit. Right after a pass that moved a whole block, first tries to go
/// on without a wait (trynow). Fills readyset (or *early with the bytes
/// taken, else -1) and *inready; goon, or the status of the pump's end.
int waitstep(Call& c, int* early, bool* inready) {
    *early = -1;
    *inready = false;
    const bool watchinput = c.inputopen && c.incount == 0 && !c.filepending;
    const bool takeblock = receiving(c);
    if (trynow(c, watchinput, takeblock, early, inready))
        return goon;
    c.unwaited = 0;
    if (takeblock)
        std::memcpy(readyset, masterset, sizeof(plat::SocketSet));
    else
        readyset->fd_count = 0;
    plat::SocketSet sendset{};
    if (sending(c)) {
        sendset.fd_count = 1;
        sendset.fd_array[0] = c.sock;
    }
    int io = (watchinput ? plat::waitinput : 0) | (outputpending(c) ? plat::waitoutput : 0);
    plat::TimeValue limit;
    int rc = plat::waitready(readyset, &sendset, idlewait(c, &limit), &io);
    *inready = watchinput ? (io & plat::waitinput) != 0 : !c.inputopen;
    if (rc < 0) {
        if (plat::WSAGetLastError() != plat::wsaeintr) {
            notify("select fuxored");
            plat::setremove(masterset, c.sock);
            return closeandend(c, 1);
        }
        readyset->fd_count = 0; // an interrupted wait found nothing
        *inready = !c.inputopen;
    } else if (rc == 0) {
        std::int64_t now = plat::_time64(nullptr);
        if (idlecounts(c) && now - c.lastactive > waittime->tv_sec) {
            if (verbose > 1)
                notify("net timeout");
            masterset->fd_count = 0;
            closeandend(c, 0);
            plat::WSASetLastError(0);
            return 0;
        }
    }
    return goon;
}

/// Takes one block from the socket (the one waitstep took early, or one
/// received now when the socket is ready), but only once the previous block
/// is all written, so that a block still pending is never overwritten. True
/// when the data ended: the socket then leaves masterset.
bool receivestep(Call& c, int early) {
    int n;
    if (early >= 0) {
        n = early;
    } else if (receiving(c) && plat::WSAFDIsSet(c.sock, readyset)) {
        c.lastactive = plat::_time64(nullptr);
        n = plat::recvnowait(c.sock, netbuf, c.recvsize);
        if (n == plat::wouldwait)
            return false; // what woke the wait was not for this socket
    } else {
        return false;
    }
    if (early >= 0)
        c.lastactive = plat::_time64(nullptr);
    c.fullrecv = n == c.recvsize;
    if (n == 0 && udpmode != 0)
        return false; // an empty datagram carries no data and ends nothing
    if (n == 0 && c.halfclose && !c.sentshut) {
        // The peer's end: the rest of standard input still goes to it.
        c.peerdone = true;
        return true;
    }
    if (n <= 0) {
        plat::setremove(masterset, c.sock);
        return true;
    }
    c.outpos = netbuf;
    c.outcount = n;
    ansistart(&c.colours, c.outconsole);
    if (telnet != 0)
        answertelnet(reinterpret_cast<const unsigned char*>(netbuf), n);
    // Once, on the whole block: what a short write leaves is shown already.
    makeshowable(netbuf, n);
    return false;
}

/// Closes descriptor 0 for good; later reads of it fail at once.
void closeinput(Call& c) {
    plat::_close(0);
    c.inputopen = false;
    c.fromfile = false;
    c.fullsend = false;
}

/// Takes one console line once _kbhit has one (on POSIX a whole typed
/// line), with its newline; true when it took one. At the end of input it
/// closes descriptor 0 instead.
bool takeline(Call& c) {
    c.incount = 0;
    if (plat::_kbhit() == 0)
        return false;
    if (plat::gets(inbuf, bufsize) == nullptr) {
        closeinput(c);
        return false;
    }
    std::strcat(inbuf, "\n");
    c.inpos = inbuf;
    c.incount = static_cast<std::int32_t>(std::strlen(inbuf));
    return true;
}

/// Reads one block of input that is ready; true when it took one. At the
/// end of input, or when the read fails, it closes descriptor 0 instead.
bool takeblock(Call& c) {
    int n = plat::_read(0, inbuf, static_cast<unsigned>(c.blocksize));
    if (n <= 0) {
        closeinput(c);
        c.incount = 0;
        return false;
    }
    c.inpos = inbuf;
    c.incount = n;
    return true;
}

/// Takes at most one console line (once _kbhit has one, on POSIX a whole
/// typed line) or one block of other input (when it is ready: data
/// waiting, or its end). With several
/// ports the first input taken is kept for the later ports and descriptor 0
/// is closed.
void takeinput(Call& c, bool inready) {
    if (c.fromfile) {
        // The block stays in the file until the write phase moves it.
        c.filepending = inready;
        return;
    }
    bool taken = false;
    if (c.console)
        taken = takeline(c);
    else if (inready)
        taken = takeblock(c);
    if (taken && singlemode == 0) {
        // Several ports: this first input is all they ever get.
        pendingin = c.incount;
        closeinput(c);
    }
}

/// Writes what is pending for standard output once (its bytes above 126
/// shown as '.' since it was received), under -x with the colour sequences
/// taken out and the colours they set shown in order with the text; only
/// what standard output takes without waiting. Every byte written counts as
/// activity for -w. True when it took nothing because it would have to
/// wait.
bool writeoutput(Call& c) {
    if (outputpending(c) && ansi != 0 && consoleout != 0) {
        const char* was = c.outpos;
        const int rc = applyansi(&c.colours, &c.outpos, &c.outcount);
        if (c.outpos != was)
            c.lastactive = plat::_time64(nullptr);
        // What is left holds a sequence: written only by the rendering.
        if (rc != ansitail)
            return rc == plat::wouldwait;
    }
    if (c.outcount > 0) {
        int n = plat::writenowait(1, c.outpos, static_cast<unsigned>(c.outcount));
        if (n == plat::wouldwait)
            return true;
        if (n > 0) {
            bookoutput(c.outpos, n);
            c.outpos += n;
            c.outcount -= n;
            c.lastactive = plat::_time64(nullptr);
        }
    }
    return false;
}

/// Once the peer's data ended (--half-close), a send that fails shows that
/// the peer is gone altogether: what is left of standard input is dropped,
/// as at the peer's end without the option, and the connection ends. False,
/// as the socket waits for nothing more.
bool dropinput(Call& c) {
    c.incount = 0;
    c.filepending = false;
    closeinput(c);
    c.sentshut = true;
    return false;
}

/// Moves the block of the disk file that is due straight to the socket, as
/// a send of it would: counted as sent and as activity for -w; a socket-side
/// failure leaves it due. At the end of the file, or when the file fails,
/// closes descriptor 0, as a read would. A file that cannot be moved so
/// (nothing was moved) is read and sent from here on, from where it stands.
/// True when the socket took nothing because it would have to wait.
bool sendfileblock(Call& c) {
    int n = plat::sendfromfile(c.sock, c.blocksize);
    if (n == plat::socketerror && c.peerdone)
        return dropinput(c);
    c.fullsend = n == c.blocksize;
    if (n == plat::wouldwait || n == plat::socketerror)
        return n == plat::wouldwait;
    c.filepending = false;
    if (n == plat::nofilesend) {
        c.fromfile = false;
        return false;
    }
    if (n > 0) {
        addcount(&sentcount, n);
        c.lastactive = plat::_time64(nullptr);
    } else {
        closeinput(c);
    }
    return false;
}

/// Sends what is pending of standard input once, behind the telnet
/// refusals still queued: all of it, or under -i the bytes up to and
/// including its first newline, as far as the socket takes it without
/// waiting. A successful send of input that is no console counts as
/// activity for -w. True when the socket took nothing because it would
/// have to wait.
bool sendinput(Call& c) {
    if (telnetqueued() > 0 && !telnetflush())
        return true;
    if (c.filepending)
        return sendfileblock(c);
    if (c.incount <= 0)
        return false;
    std::int32_t len = c.incount;
    if (interval != 0) {
        const void* nl = std::memchr(c.inpos, '\n', static_cast<std::size_t>(c.incount));
        if (nl != nullptr)
            len = static_cast<std::int32_t>(static_cast<const char*>(nl) - c.inpos) + 1;
    }
    int n = plat::sendnowait(c.sock, c.inpos, len);
    if (n == plat::socketerror && c.peerdone)
        return dropinput(c);
    c.fullsend = n == c.incount;
    if (n > 0) {
        c.inpos += n;
        c.incount -= n;
        addcount(&sentcount, n);
        if (!c.console)
            c.lastactive = plat::_time64(nullptr);
    }
    return n == plat::wouldwait;
}

/// Writes and sends what is pending, each attempt after a failed or short
/// one costing one unit of the retry budget; under -i one attempt and the
/// pause. A direction that would have to wait is not tried again in this
/// phase, and once each direction is done or would wait the phase ends,
/// at no cost. goon, or 1 when the budget is spent (the socket is left
/// open).
int writephase(Call& c) {
    std::uint16_t budget = retrybudget;
    bool outwaits = false;
    bool inwaits = false;
    for (;;) {
        const bool preposterous = static_cast<std::uint32_t>(c.outcount) > c.outlimit ||
                                  static_cast<std::uint32_t>(c.incount) > c.inlimit;
        if (preposterous)
            notify("Preposterous Pointers: %d, %d", c.incount, c.outcount);
        if (budget == 0) {
            notify("too many output retries");
            plat::setremove(masterset, c.sock);
            return 1;
        }
        if (preposterous) {
            c.outcount = 0;
            c.incount = 0;
        } else {
            if (!outwaits)
                outwaits = writeoutput(c);
            if (!inwaits)
                inwaits = sendinput(c);
        }
        if (interval != 0) {
            plat::Sleep(static_cast<std::uint32_t>(interval) * 1000u);
            c.carry = false;
            return goon;
        }
        const bool outdone = !outputpending(c);
        const bool indone = !sending(c);
        if ((outdone || outwaits) && (indone || inwaits)) {
            c.carry = false;
            return goon;
        }
        --budget;
    }
}

/// Under --half-close: once standard input ended and all of it was sent,
/// shuts down the sending direction, so that the peer reads the end of the
/// data while the receiving goes on; once the peer's data ended too, takes
/// the socket out of masterset, and the end test closes it.
void halfclosestep(Call& c) {
    if (!c.halfclose)
        return;
    if (!c.sentshut && !c.inputopen && !sending(c)) {
        plat::shutdown(c.sock, plat::sdsend);
        c.sentshut = true;
    }
    if (c.sentshut && c.peerdone)
        plat::setremove(masterset, c.sock);
}

/// The pump's entry: the modes of the standard descriptors, the sizes of
/// the blocks, the socket made non-blocking and added to masterset, input
/// carried from an earlier port, and the -i pause.
void enter(Call& c, std::int32_t sock) {
    c.sock = sock;
    c.lastactive = plat::_time64(nullptr);

    c.outconsole = plat::_isatty(1) != 0;
    if (!c.outconsole)
        plat::_setmode(1, plat::obinary);
    c.console = plat::_isatty(0) != 0;
    if (!c.console)
        plat::_setmode(0, plat::obinary);
    // A byte stream shows no block sizes: one TCP port fed from a file or a
    // pipe, unpaced, is fed in large blocks, from a disk file even without a
    // copy through inbuf. Datagrams, several ports and -i keep blocks of
    // 8192.
    c.blocksize =
        singlemode != 0 && udpmode == 0 && interval == 0 && !c.console ? inbufsize : bufsize;
    c.inlimit = static_cast<std::uint32_t>(c.blocksize) + 8;
    // Nor does a TCP connection's data, unless a treatment of received data
    // works block by block: the telnet refusal, the colour rendering and the
    // dump take blocks of at most 8192. Datagrams keep 8192 and fail to be
    // received when longer.
    c.recvsize = udpmode == 0 && telnet == 0 && ansi == 0 && hexdump == 0 ? netbufsize : bufsize;
    c.outlimit = static_cast<std::uint32_t>(c.recvsize) + 8;
    c.fromfile = c.blocksize == inbufsize && plat::sendfromfile(sock, 0) == 0;
    c.inputopen = true;
    c.halfclose = halfclose != 0 && udpmode == 0;
    // Sends take what the socket takes at once and never wait; what is left
    // waits for the socket to be writable again.
    std::uint32_t nonblocking = 1;
    plat::ioctlsocket(sock, plat::fionbio, &nonblocking);

    plat::setadd(masterset, sock);

    c.inpos = inbuf;
    if (pendingin != 0) {
        // Standard input already read for an earlier port goes to this one too.
        c.incount = pendingin;
        closeinput(c);
        c.carry = true;
    }
    if (interval != 0)
        plat::Sleep(static_cast<std::uint32_t>(interval) * 1000u);
    plat::WSASetLastError(0);
    c.outpos = netbuf;
}

} // namespace

int pump(std::int32_t sock) {
    Call c{};
    enter(c, sock);

    // Each pass: the end test; one wait for what the pass can do next (none
    // right after a whole block moved, while the next can move at once); at
    // most one received block; at most one block or line of standard input;
    // then the write phase, which sends and writes only what goes without
    // waiting. A carried input skips the middle three.
    for (;;) {
        if (!plat::setholds(masterset, sock))
            return closeandend(c, 0);
        if (!c.carry) {
            int early;
            bool inready;
            int rc = waitstep(c, &early, &inready);
            if (rc != goon)
                return rc;
            receivestep(c, early);
            // Input still pending, also at the peer's end, is never
            // overwritten by the next.
            if (c.incount == 0 && !c.filepending)
                takeinput(c, inready);
        }
        int rc = writephase(c);
        if (rc != goon)
            return rc;
        halfclosestep(c);
    }
}
