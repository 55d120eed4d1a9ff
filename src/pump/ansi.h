// ANSI colour rendering.
#pragma once

#include <cstdint>

/// The rendering of one received block, carried from one applyansi call to
/// the next while standard output takes the block a part at a time.
struct AnsiBlock {
    std::uint16_t attr; // the working attribute
    bool due;           // attr is still to be set, before the text at the position
    bool searching;     // a sequence may lie ahead; false once the search found none
    bool console;       // standard output is a console: the attribute calls show
    bool unsent;        // a change made may wait for the next write to go out
};

/// A block was received: its rendering starts from defaultattr. Without a
/// console on standard output the attribute calls would show nowhere, and
/// none is made.
void ansistart(AnsiBlock* b, bool console);

/// Takes the colour sequences out of the pending output, in order and
/// without waiting: sets the console attribute once per sequence and writes
/// the text before each one, as far as standard output takes them; a change
/// that nothing follows in the block is sent on its own. Returns
/// ansitail when the rest in *pos and *count (possibly nothing) is text for
/// the pump to write as it is: no sequence lies ahead. Otherwise the text
/// and the sequences from *pos on, and a change of attribute still due,
/// stay for a later call: wouldwait when standard output takes nothing
/// now, ansifailed when the write failed.
int applyansi(AnsiBlock* b, char** pos, std::int32_t* count);
constexpr int ansitail = 1;
constexpr int ansifailed = 0;

/// The number at p as atoi reads it (leading blanks and a sign allowed, 0
/// when no digit follows), read only from the bytes before end, as an
/// unsigned 32-bit value that wraps.
std::uint32_t ansiparam(const char* p, const char* end);

/// The console attribute after one colour parameter value.
std::uint16_t sgrattribute(std::uint16_t attr, std::uint32_t value);
