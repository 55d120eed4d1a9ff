// Socket set membership, over the set's own layout: a count and the
// handles in the order they were added. Both backends use these.
#include "platform/socket.h"

namespace plat {

bool setholds(const SocketSet* set, std::int32_t sock) {
    return WSAFDIsSet(sock, set) != 0;
}

void setadd(SocketSet* set, std::int32_t sock) {
    if (setholds(set, sock) || set->fd_count >= fdsetsize)
        return;
    set->fd_array[set->fd_count++] = sock;
}

void setremove(SocketSet* set, std::int32_t sock) {
    for (std::uint32_t i = 0; i < set->fd_count && i < fdsetsize; ++i) {
        if (set->fd_array[i] != sock)
            continue;
        for (std::uint32_t j = i + 1; j < set->fd_count; ++j)
            set->fd_array[j - 1] = set->fd_array[j];
        --set->fd_count;
        return;
    }
}

} // namespace plat
