// Standard input held ahead of gets, as both backends collect a console's
// lines: what has arrived of the line being typed and any bytes after its
// end. A line is handed out once its newline is held, once it fills the
// caller's room, or at the end of the input; the rest stays held. This does
// no I/O of its own: each backend reads into the held bytes itself.
#pragma once

#include <cstdint>

namespace plat {

/// Input read and not yet handed out: bytes[at, at + len) of size bytes.
/// end: the input ended after them. dropnewline: a line that filled the
/// caller's room was handed out, and a newline right after it is its end.
struct HeldInput {
    char* bytes;
    std::uint32_t size;
    std::uint32_t at;
    std::uint32_t len;
    bool end;
    bool dropnewline;
};

/// Characters of the next line held (up to room), *complete when it may be
/// handed out now: its newline is held, it fills room, or input ended. A
/// newline that ends a line already handed out for filling its room is
/// taken first.
std::uint32_t heldline(HeldInput& in, std::uint32_t room, bool* complete);

/// Hands the line of len characters that heldline found out into buf, zero
/// terminated, and takes it, with the newline that ends it, out of what is
/// held (room: the most the caller takes, as given to heldline). Returns
/// buf, or nullptr at end of input: that end is then used up.
char* handline(HeldInput& in, char* buf, std::uint32_t len, std::uint32_t room);

/// Room after the held bytes, made by moving them to the front.
std::uint32_t heldroom(HeldInput& in);

} // namespace plat
