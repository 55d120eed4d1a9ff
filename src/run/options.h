// The options of the command line, one row each: its letter, whether it
// takes an argument, what of the state it changes with the start value of
// that, how it is read, and its long name with its line of the --help text.
// The option string handed to the parser, the long options it knows, the
// reading of each option, the long options' block of --help and the start
// values that resetstate sets all come from this table. What -L, -p and -s
// change is the run state that main holds, whose start values are those of
// RunState{}.
//
// A row with a letter and a name is one option that both spell (--wait 5 is
// -w 5); a row with the letter longonly has only its name. A new long option
// is one row here (a new Reading when raising a counter or keeping the text
// is not all it does), its help line the one the --help block shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/getopt.h"
#include "run/state.h"

/// How the command line reads an option, beyond raising its counter and
/// keeping its text.
enum class Reading : std::uint8_t {
    count,     // nothing more
    refuse,    // not available: ends the run
    detach,    // leaves the console
    hop,       // a gateway, looked up and kept in hops
    hopptr,    // a pointer of 4, 8, ..., 28
    help,      // the usage text
    interval,  // a delay, the low 16 bits of a number that are not 0
    relisten,  // listens again after each connection
    localport, // a port that must name one
    localaddr, // a host whose first address is the source
    wait,      // a time-out, any number of seconds but 0
    longhelp,  // the usage text and the long options, on standard output
    version,   // the name and version, on standard output
    parallel,  // a count of connects at once, 1 to 1024
};

/// The letter of a row that has only a long name.
inline constexpr char longonly = 0;

/// One option of the command line.
struct Option {
    char letter;
    bool argument; // takes an argument
    Reading reading;
    std::uint16_t* counter;     // raised by 1 each time the option is read, or none
    std::int32_t* number;       // the number the reading sets, or none
    std::int32_t start;         // the start value of the counter or the number
    const char** text;          // the argument kept as given (absent at start), or none
    const char* name = nullptr; // the long name, without "--", or none
    const char* help = nullptr; // the long name's line of --help, without its newline
};

inline constexpr auto options = std::to_array<Option>({
    {'a', false, Reading::refuse, nullptr, nullptr, 0, nullptr},
    {'d', false, Reading::detach, nullptr, nullptr, 0, nullptr, "detach", "\t--detach\t\t-d"},
    {'g', true, Reading::hop, nullptr, &hopcount, 0, nullptr, "gateway",
     "\t--gateway gateway\t-g gateway"},
    {'G', true, Reading::hopptr, nullptr, &hopptr, 4, nullptr, "hop-pointer",
     "\t--hop-pointer num\t-G num"},
    {'h', false, Reading::help, nullptr, nullptr, 0, nullptr},
    {'i', true, Reading::interval, nullptr, &interval, 0, nullptr, "interval",
     "\t--interval secs\t\t-i secs"},
    {'l', false, Reading::count, &listenmode, nullptr, 0, nullptr, "listen", "\t--listen\t\t-l"},
    {'L', false, Reading::relisten, &listenmode, nullptr, 0, nullptr, "relisten",
     "\t--relisten\t\t-L"},
    {'n', false, Reading::count, &numeric, nullptr, 0, nullptr, "numeric", "\t--numeric\t\t-n"},
    {'o', true, Reading::count, &hexdump, nullptr, 0, &dumpname, "hexdump",
     "\t--hexdump file\t\t-o file"},
    {'p', true, Reading::localport, nullptr, nullptr, 0, nullptr, "local-port",
     "\t--local-port port\t-p port"},
    {'r', false, Reading::count, &randomize, nullptr, 0, nullptr, "randomize",
     "\t--randomize\t\t-r"},
    {'s', true, Reading::localaddr, nullptr, nullptr, 0, nullptr, "source",
     "\t--source addr\t\t-s addr"},
    {'t', false, Reading::count, &telnet, nullptr, 0, nullptr, "telnet", "\t--telnet\t\t-t"},
    {'u', false, Reading::count, &udpmode, nullptr, 0, nullptr, "udp", "\t--udp\t\t\t-u"},
    {'v', false, Reading::count, &verbose, nullptr, 0, nullptr, "verbose", "\t--verbose\t\t-v"},
    {'w', true, Reading::wait, nullptr, &waitsecs, 0, nullptr, "wait", "\t--wait secs\t\t-w secs"},
    {'z', false, Reading::count, &zeroio, nullptr, 0, nullptr, "zero-io", "\t--zero-io\t\t-z"},
    {'x', false, Reading::count, &ansi, nullptr, 0, nullptr, "ansi", "\t--ansi\t\t\t-x"},
    {longonly, false, Reading::count, &halfclose, nullptr, 0, nullptr, "half-close",
     "\t--half-close\t\tat the end of input, end the sending direction and read\n"
     "\t\t\t\ton to the peer's end (TCP; nothing under UDP)"},
    {longonly, true, Reading::parallel, nullptr, &parallel, 0, nullptr, "parallel",
     "\t--parallel count\tconnect up to count ports at once (1 to 1024) in a\n"
     "\t\t\t\t-z scan over TCP, the report as without it; UDP\n"
     "\t\t\t\tports are probed one after another"},
    {longonly, false, Reading::longhelp, nullptr, nullptr, 0, nullptr, "help",
     "\t--help\t\t\tthis text, on standard output"},
    {longonly, false, Reading::version, nullptr, nullptr, 0, nullptr, "version",
     "\t--version\t\tthe name and version"},
});

/// The option string of the parser: the letters in the table's order, each
/// that takes an argument followed by ':'.
inline constexpr auto optionstring = [] {
    constexpr std::size_t size = [] {
        std::size_t n = 1; // the closing 0
        for (const Option& o : options)
            if (o.letter != longonly)
                n += o.argument ? 2 : 1;
        return n;
    }();
    std::array<char, size> text{};
    std::size_t at = 0;
    for (const Option& o : options) {
        if (o.letter == longonly)
            continue;
        text[at++] = o.letter;
        if (o.argument)
            text[at++] = ':';
    }
    return text;
}();

/// The long options of the parser, in the table's order; longrows[i] is the
/// index in options of the row of longnames[i].
inline constexpr std::size_t longcount = [] {
    std::size_t n = 0;
    for (const Option& o : options)
        n += o.name != nullptr ? 1 : 0;
    return n;
}();
inline constexpr auto longnames = [] {
    std::array<plat::LongOption, longcount> names{};
    std::size_t at = 0;
    for (const Option& o : options)
        if (o.name != nullptr)
            names[at++] = {o.name, o.argument};
    return names;
}();
inline constexpr auto longrows = [] {
    std::array<std::size_t, longcount> rows{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].name != nullptr)
            rows[at++] = i;
    return rows;
}();
