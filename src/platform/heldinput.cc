// The held input of a console's lines, shared by both backends' gets.
#include "platform/heldinput.h"

#include <cstring>

namespace plat {

namespace {

/// Takes a newline that ends a line already handed out for filling its room.
void dropheldnewline(HeldInput& in) {
    if (!in.dropnewline || in.len == 0)
        return;
    if (in.bytes[in.at] == '\n') {
        ++in.at;
        --in.len;
    }
    in.dropnewline = false;
}

} // namespace

std::uint32_t heldline(HeldInput& in, std::uint32_t room, bool* complete) {
    dropheldnewline(in);
    const char* first = in.bytes + in.at;
    const void* nl = in.len > 0 ? std::memchr(first, '\n', in.len) : nullptr;
    const std::uint32_t len =
        nl != nullptr ? static_cast<std::uint32_t>(static_cast<const char*>(nl) - first) : in.len;
    *complete = nl != nullptr || len >= room || in.end;
    return len < room ? len : room;
}

char* handline(HeldInput& in, char* buf, std::uint32_t len, std::uint32_t room) {
    if (len == 0 && in.end && in.len == 0) {
        in.end = false;
        buf[0] = 0;
        return nullptr;
    }
    std::memcpy(buf, in.bytes + in.at, len);
    buf[len] = 0;
    std::uint32_t used = len;
    if (used < in.len && in.bytes[in.at + used] == '\n')
        ++used; // the line's own end
    else if (len == room)
        in.dropnewline = true; // a newline still to come ends this line
    in.at += used;
    in.len -= used;
    // An end of input after part of a line ends that line; what comes later
    // is read anew.
    if (in.len == 0) {
        in.at = 0;
        in.end = false;
    }
    return buf;
}

std::uint32_t heldroom(HeldInput& in) {
    if (in.at > 0) {
        std::memmove(in.bytes, in.bytes + in.at, in.len);
        in.at = 0;
    }
    return in.size - in.len;
}

} // namespace plat
