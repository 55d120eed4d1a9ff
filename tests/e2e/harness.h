// End-to-end test harness: runs the real program with chosen standard
// streams, and small loopback peers for it to talk to.
//
// Each test process runs in a private network namespace of its own, so ports
// are free and scans touch nothing else: as root directly, otherwise inside a
// user namespace of its own (in which the process is root, so that tests can
// also make mount namespaces). Where neither can be made, the tests stay on
// the machine's shared loopback, and those that need ports nobody else uses
// skip with the reason (SKIP_WITHOUT_PRIVATE_NET).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

/// Skips the running test, with the reason, when this process has no network
/// namespace of its own: for tests that listen on chosen ports or scan.
#define SKIP_WITHOUT_PRIVATE_NET()                                                                 \
    do {                                                                                           \
        if (!e2e::private_net())                                                                   \
            GTEST_SKIP() << "needs a private network namespace: " << e2e::no_private_net();        \
    } while (0)

namespace e2e {

/// Path of the program under test (SOCKMERE_BIN in the environment wins).
std::string binary();

/// The command that runs the program (SOCKMERE_LAUNCHER, looked up in PATH),
/// given the program's path as its first argument; empty to run it directly.
std::string launcher();
/// True when the program runs under Wine (the launcher's name says "wine").
bool under_wine();
/// The program's argv[0] as the program sees it, for messages that print it:
/// "sockmere"; under Wine, the Windows path of the binary ("Z:" and the
/// absolute path with backslashes); SOCKMERE_PROGNAME in the environment wins.
std::string progname();
/// The ending ": NAME (CODE:SYSTEM)" of a message that carries socket error
/// code: the system's number after the colon is posixerr (the errno value)
/// for the Linux program, and the code itself under Wine, as on Windows.
std::string errsuffix(const std::string& name, int code, int posixerr);
/// The ending of a message after a connect that the peer's host refused.
extern const std::string refused;
/// The lines of text, without their newlines.
std::vector<std::string> lines(const std::string& text);

/// How the program's standard input is set up.
struct Stdin {
    enum Kind { Null, Data, Open, Closed, Pty, File } kind = Null;
    std::string data; // Data: written then closed; Open: written, kept open until close_stdin();
                      // File: what the file holds
};

Stdin nullin();
Stdin datain(std::string data);
Stdin openin(std::string data = {}); // a pipe that stays open
Stdin closedin();                    // descriptor 0 not open at all
Stdin ptyin();                       // standard input and output on a pseudo-terminal
Stdin filein(std::string data);      // a file holding data, removed by wait()

struct Result {
    int status = -1;       // exit status, or -1 when killed
    int signal = 0;        // the signal that ended it (not the harness's own kill), else 0
    bool timedout = false; // had to be killed
    std::string out;       // standard output (for a pty: all the terminal showed)
    std::string err;       // standard error
};

/// A running program.
struct Proc {
    int pid = -1;
    int stdinfd = -1; // write end for Open, master for Pty
    int ptyfd = -1;
    std::string outpath, errpath;
    std::string inpath; // the file of File
    std::string ptyout;
};

/// Starts the program with the arguments (without argv[0]); extra
/// environment entries "NAME=value" are added.
Proc start(const std::vector<std::string>& args, Stdin in = nullin(),
           const std::vector<std::string>& env = {});
/// Writes to the program's standard input (Open or Pty).
void feed(Proc& p, const std::string& data);
/// Closes the program's standard input (Open).
void close_stdin(Proc& p);
/// Waits at most timeout seconds, then kills it; collects its output.
Result wait(Proc& p, double timeout = 20);
/// Standard error read so far, without waiting.
std::string err_so_far(const Proc& p);
/// Waits until standard error contains text; false after timeout seconds.
bool wait_err(const Proc& p, const std::string& text, double timeout = 10);
/// Stops the program (SIGSTOP) and waits, at most 5 seconds, until it has
/// stopped; false when it did not. release() lets it go on.
bool hold(const Proc& p);
void release(const Proc& p);
/// Start and wait in one.
Result run(const std::vector<std::string>& args, Stdin in = nullin(), double timeout = 20,
           const std::vector<std::string>& env = {});
/// Starts the program with standard input and output on the descriptors
/// in and out (they stay open here) and standard error in the file errpath
/// (empty: /dev/null), in a process group of its own, or with session in a
/// session of its own; there ctty, when given, becomes its controlling
/// terminal and standard output is written through /dev/tty. Its pid.
int launch_on(const std::vector<std::string>& args, int in, int out,
              const std::string& errpath = {}, bool session = false, const std::string& ctty = {});
/// Waits at most timeout seconds for a program of launch_on, then kills
/// its group; its exit status, -1 when killed or ended by a signal.
/// *ended: the clock when it was seen to end.
int reap(int pid, double timeout, double* ended = nullptr);

// Loopback peers. All calls are bounded by a timeout in seconds.

// Addresses are IPv4 (dotted) or, when they hold a colon, IPv6 (::1).

/// A TCP listener on addr, port 0 for one the system picks.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};
Listener listen_tcp(const std::string& addr = "127.0.0.1", std::uint16_t port = 0);
/// Accepts one connection; -1 on time-out. Fills the peer's address and port.
int accept_tcp(const Listener& l, double timeout = 10, std::string* peeraddr = nullptr,
               std::uint16_t* peerport = nullptr);
/// A connected TCP socket, or -1.
int connect_tcp(std::uint16_t port, const std::string& addr = "127.0.0.1",
                const std::string& from = "", std::uint16_t fromport = 0);
/// Connects to port on addr, trying again while nothing listens there yet
/// (a program still starting, or between two connections); -1 after
/// timeout seconds.
int connect_within(std::uint16_t port, double timeout = 10, const std::string& addr = "127.0.0.1");
/// A port on addr that refuses connections (bound, not listening); keep the
/// returned descriptor open while the port must stay refused.
int refused_port(std::uint16_t* port, const std::string& addr = "127.0.0.1");
/// A UDP socket bound to addr.
int udp_socket(std::uint16_t* port, const std::string& addr = "127.0.0.1");
int udp_sendto(int fd, const std::string& data, std::uint16_t port,
               const std::string& addr = "127.0.0.1");
/// One datagram, or empty on time-out; fills the sender's port.
std::string udp_recv(int fd, double timeout = 5, std::uint16_t* fromport = nullptr,
                     std::string* fromaddr = nullptr);

void send_all(int fd, const std::string& data);
/// Writes all of data to a descriptor (a pipe or a file); stops early when a
/// write fails.
void write_all(int fd, const std::string& data);
/// Data of every byte value, size bytes, with long runs of plain text between
/// stretches that hold bytes above 126.
std::string mixed_bytes(std::size_t size);
/// The data as it reaches standard output: bytes above 126 as '.'.
std::string as_shown(std::string data);
/// Reads a socket, pipe or terminal until its end or timeout; returns what
/// arrived.
std::string read_all(int fd, double timeout = 10);
/// Reads until at least n bytes arrived, the end, or timeout.
std::string read_n(int fd, std::size_t n, double timeout = 10);
/// Reads fd until want bytes came, its end, or timeout seconds, handing
/// each block read to take; the count read.
std::uint64_t read_each(int fd, std::uint64_t want, double timeout,
                        const std::function<void(const char*, std::size_t)>& take);
void close_fd(int fd);
/// A pseudo-terminal in raw mode, every byte passing unchanged both ways;
/// false when none can be had.
bool raw_pty(int* master, int* slave);
/// Closes a TCP socket with a reset rather than an orderly end.
void reset_fd(int fd);

/// Count of consecutive free TCP ports from base upward on 127.0.0.1 (none of
/// them is listened on). Picks a base where count ports are free: below the
/// ports the system hands out for outgoing connections, or with high above
/// 32767.
std::uint16_t free_port_block(int count, bool high = false);

std::string slurp(const std::string& path);
std::string tempfile(const std::string& tag);
/// Writes data to the file at path, made when missing, replacing what it held.
void putfile(const std::string& path, const std::string& data);
/// A temporary file (as tempfile makes) holding data; its path.
std::string writefile(const std::string& tag, const std::string& data);

// What a listening program writes to standard error with -v.

/// The line that shows it listening on port p of addr.
std::string listening(std::uint16_t p, const std::string& addr = "any");
/// The error the shutdown of the listening socket after an accept leaves
/// pending: a listening socket has no connection to shut down.
std::string acceptleftover();
/// The report of a peer, up to its port.
std::string connectfrom(const std::string& local, const std::string& name, const std::string& peer);
/// The report of a peer; TCP reports carry the accept's leftover error.
std::string connectline(const std::string& local, const std::string& name, const std::string& peer,
                        std::uint16_t peerport, bool tcp = true);

/// True when this process runs in a private network namespace.
bool private_net();
/// Why this process has no private network namespace; empty when it has one.
std::string no_private_net();

/// A hosts file of the test's own, mounted over /etc/hosts for this process
/// and the programs it starts, in a mount namespace of its own.
struct HostsFile {
    std::string path;
    bool mounted = false;
};
/// Mounts a hosts file holding text; empty when done, else why it cannot be.
std::string mount_hosts(HostsFile* hosts, const std::string& text);
/// Replaces the mounted file's text in place, under a running program too.
void rewrite_hosts(const HostsFile& hosts, const std::string& text);
/// Puts /etc/hosts back and removes the file.
void unmount_hosts(HostsFile* hosts);

/// A port number as a command-line argument.
std::string port(std::uint16_t p);
/// A steady clock reading in seconds, for timing a stretch of a test.
double seconds();

} // namespace e2e
