#include "pump/pump.h"

#include <cstring>

#include "diag/diag.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "pump/ansi.h"
#include "pump/tally.h"
#include "pump/telnet.h"
#include "run/state.h"

namespace {

constexpr std::uint16_t retrybudget = 8200;
constexpr std::uint32_t pendinglimit = 8200;

/// Replaces every byte above 126 by '.'.
void showable(char* bytes, std::int32_t count) {
    auto* p = reinterpret_cast<unsigned char*>(bytes);
    for (std::int32_t i = 0; i < count; ++i) {
        unsigned char c = p[i];
        p[i] = c > 126 ? '.' : c; // a store on every byte lets this loop vectorize
    }
}

} // namespace

bool setholds(const plat::SocketSet* set, std::int32_t sock) {
    for (std::uint32_t i = 0; i < set->fd_count && i < plat::fdsetsize; ++i)
        if (set->fd_array[i] == sock)
            return true;
    return false;
}

void setadd(plat::SocketSet* set, std::int32_t sock) {
    if (setholds(set, sock) || set->fd_count >= plat::fdsetsize)
        return;
    set->fd_array[set->fd_count++] = sock;
}

void setremove(plat::SocketSet* set, std::int32_t sock) {
    for (std::uint32_t i = 0; i < set->fd_count && i < plat::fdsetsize; ++i) {
        if (set->fd_array[i] != sock)
            continue;
        for (std::uint32_t j = i + 1; j < set->fd_count; ++j)
            set->fd_array[j - 1] = set->fd_array[j];
        --set->fd_count;
        return;
    }
}

int pump(std::int32_t sock) {
    const plat::TimeValue polltime{0, 1000};
    std::int64_t lastrecv = plat::_time64(nullptr);

    if (plat::_isatty(1) == 0)
        plat::_setmode(1, plat::obinary);
    const bool console = plat::_isatty(0) != 0;
    if (!console)
        plat::_setmode(0, plat::obinary);

    setadd(masterset, sock);

    char* inpos = inbuf;
    std::int32_t incount = 0;
    bool carry = false;
    if (pendingin != 0) {
        // Standard input already read for an earlier port goes to this one too.
        incount = pendingin;
        plat::_close(0);
        carry = true;
    }
    if (interval != 0)
        plat::Sleep(static_cast<std::uint32_t>(interval) * 1000u);
    plat::WSASetLastError(0);
    char* outpos = netbuf;
    std::int32_t outcount = 0;

    for (;;) {
        if (!setholds(masterset, sock)) {
            plat::closesock(sock);
            return 0;
        }

        if (!carry) {
            bool peerdone = false;
            std::memcpy(readyset, masterset, sizeof(plat::SocketSet));
            int rc = plat::select(16, readyset, nullptr, nullptr, &polltime);
            if (rc < 0) {
                if (plat::WSAGetLastError() != plat::wsaeintr) {
                    notify("select fuxored");
                    plat::closesock(sock);
                    setremove(masterset, sock);
                    return 1;
                }
                readyset->fd_count = 0; // an interrupted poll found nothing
            } else if (rc == 0) {
                std::int64_t now = plat::_time64(nullptr);
                if (waitsecs != 0 && now - lastrecv > waittime->tv_sec) {
                    if (verbose > 1)
                        notify("net timeout");
                    plat::closesock(sock);
                    masterset->fd_count = 0;
                    plat::WSASetLastError(0);
                    return 0;
                }
            }

            // Receive only when the previous block is all written, so that a
            // block still pending is never overwritten.
            if (outcount == 0 && plat::WSAFDIsSet(sock, readyset)) {
                lastrecv = plat::_time64(nullptr);
                int n = plat::recv(sock, netbuf, bufsize, 0);
                if (n <= 0) {
                    setremove(masterset, sock);
                    peerdone = true;
                } else {
                    outpos = netbuf;
                    outcount = n;
                    if (telnet != 0)
                        answertelnet(reinterpret_cast<const unsigned char*>(netbuf), n);
                }
            }

            if (peerdone || incount == 0) {
                bool taken = false;
                if (console) {
                    incount = 0;
                    if (plat::_kbhit() != 0) {
                        if (plat::gets(inbuf, bufsize) == nullptr) {
                            plat::_close(0);
                        } else {
                            std::strcat(inbuf, "\n");
                            inpos = inbuf;
                            incount = static_cast<std::int32_t>(std::strlen(inbuf));
                            taken = true;
                        }
                    }
                } else {
                    int n = plat::_read(0, inbuf, bufsize);
                    if (n <= 0) {
                        plat::_close(0);
                        incount = 0;
                    } else {
                        inpos = inbuf;
                        incount = n;
                        taken = true;
                    }
                }
                if (taken && singlemode == 0) {
                    // Several ports: this first input is all they ever get.
                    pendingin = incount;
                    plat::_close(0);
                }
            }
        }

        // Write phase.
        std::uint16_t budget = retrybudget;
        for (;;) {
            if (static_cast<std::uint32_t>(outcount) > pendinglimit ||
                static_cast<std::uint32_t>(incount) > pendinglimit) {
                notify("Preposterous Pointers: %d, %d", incount, outcount);
                if (budget == 0) {
                    notify("too many output retries");
                    setremove(masterset, sock);
                    return 1;
                }
                outcount = 0;
                incount = 0;
            } else {
                if (budget == 0) {
                    notify("too many output retries");
                    setremove(masterset, sock);
                    return 1;
                }
                if (outcount > 0) {
                    showable(outpos, outcount);
                    if (ansi != 0 && consoleout != 0)
                        applyansi(&outpos, &outcount);
                }
                if (outcount > 0) {
                    int n = plat::_write(1, outpos, static_cast<unsigned>(outcount));
                    if (n > 0) {
                        bookoutput(outpos, n);
                        outpos += n;
                        outcount -= n;
                    }
                }
                if (incount > 0) {
                    std::int32_t len = incount;
                    if (interval != 0) {
                        const void* nl =
                            std::memchr(inpos, '\n', static_cast<std::size_t>(incount));
                        if (nl != nullptr)
                            len =
                                static_cast<std::int32_t>(static_cast<const char*>(nl) - inpos) + 1;
                    }
                    int n = plat::send(sock, inpos, len, 0);
                    if (n > 0) {
                        inpos += n;
                        incount -= n;
                        addcount(&sentcount, n);
                    }
                }
            }
            if (interval != 0) {
                plat::Sleep(static_cast<std::uint32_t>(interval) * 1000u);
                carry = false;
                break;
            }
            if (outcount == 0 && incount == 0) {
                carry = false;
                break;
            }
            --budget;
        }
    }
}
