// The options of the command line, one row each: its letter, whether it
// takes an argument, what of the state it changes with the start value of
// that, and how it is read. The option string handed to the parser, the
// reading of each option and the start values that resetstate sets all come
// from this table. What -L, -p and -s change is the run state that main
// holds, whose start values are those of RunState{}.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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
};

/// One option of the command line.
struct Option {
    char letter;
    bool argument; // takes an argument
    Reading reading;
    std::uint16_t* counter; // raised by 1 each time the option is read, or none
    std::int32_t* number;   // the number the reading sets, or none
    std::int32_t start;     // the start value of the counter or the number
    const char** text;      // the argument kept as given (absent at start), or none
};

inline constexpr std::array<Option, 19> options{{
    {'a', false, Reading::refuse, nullptr, nullptr, 0, nullptr},
    {'d', false, Reading::detach, nullptr, nullptr, 0, nullptr},
    {'g', true, Reading::hop, nullptr, &hopcount, 0, nullptr},
    {'G', true, Reading::hopptr, nullptr, &hopptr, 4, nullptr},
    {'h', false, Reading::help, nullptr, nullptr, 0, nullptr},
    {'i', true, Reading::interval, nullptr, &interval, 0, nullptr},
    {'l', false, Reading::count, &listenmode, nullptr, 0, nullptr},
    {'L', false, Reading::relisten, &listenmode, nullptr, 0, nullptr},
    {'n', false, Reading::count, &numeric, nullptr, 0, nullptr},
    {'o', true, Reading::count, &hexdump, nullptr, 0, &dumpname},
    {'p', true, Reading::localport, nullptr, nullptr, 0, nullptr},
    {'r', false, Reading::count, &randomize, nullptr, 0, nullptr},
    {'s', true, Reading::localaddr, nullptr, nullptr, 0, nullptr},
    {'t', false, Reading::count, &telnet, nullptr, 0, nullptr},
    {'u', false, Reading::count, &udpmode, nullptr, 0, nullptr},
    {'v', false, Reading::count, &verbose, nullptr, 0, nullptr},
    {'w', true, Reading::wait, nullptr, &waitsecs, 0, nullptr},
    {'z', false, Reading::count, &zeroio, nullptr, 0, nullptr},
    {'x', false, Reading::count, &ansi, nullptr, 0, nullptr},
}};

/// The option string of the parser: the letters in the table's order, each
/// that takes an argument followed by ':'.
inline constexpr auto optionstring = [] {
    constexpr std::size_t size = [] {
        std::size_t n = 1; // the closing 0
        for (const Option& o : options)
            n += o.argument ? 2 : 1;
        return n;
    }();
    std::array<char, size> text{};
    std::size_t at = 0;
    for (const Option& o : options) {
        text[at++] = o.letter;
        if (o.argument)
            text[at++] = ':';
    }
    return text;
}();
