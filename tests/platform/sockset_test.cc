// Socket set membership.
#include "platform/socket.h"

#include <gtest/gtest.h>

namespace {

plat::SocketSet setof(std::initializer_list<std::int32_t> socks) {
    plat::SocketSet set{};
    for (std::int32_t s : socks)
        set.fd_array[set.fd_count++] = s;
    return set;
}

} // namespace

TEST(SocketSet, AddAppendsOnceAndOnlyWhileThereIsRoom) {
    plat::SocketSet set{};
    plat::setadd(&set, 7);
    plat::setadd(&set, 9);
    plat::setadd(&set, 7);
    ASSERT_EQ(set.fd_count, 2u);
    EXPECT_EQ(set.fd_array[0], 7);
    EXPECT_EQ(set.fd_array[1], 9);

    plat::SocketSet full{};
    for (std::int32_t s = 100; s < 100 + plat::fdsetsize; ++s)
        plat::setadd(&full, s);
    ASSERT_EQ(full.fd_count, 64u);
    plat::setadd(&full, 5);
    EXPECT_EQ(full.fd_count, 64u);
    EXPECT_FALSE(plat::setholds(&full, 5));
}

TEST(SocketSet, RemoveClosesTheGapAndIgnoresStrangers) {
    struct Case {
        std::int32_t remove;
        std::initializer_list<std::int32_t> left;
    } cases[] = {
        {3, {4, 5, 6}},
        {4, {3, 5, 6}},
        {6, {3, 4, 5}},
        {8, {3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        plat::SocketSet set = setof({3, 4, 5, 6});
        plat::setremove(&set, c.remove);
        plat::SocketSet want = setof(c.left);
        ASSERT_EQ(set.fd_count, want.fd_count) << c.remove;
        for (std::uint32_t i = 0; i < want.fd_count; ++i)
            EXPECT_EQ(set.fd_array[i], want.fd_array[i]) << c.remove << " at " << i;
        EXPECT_FALSE(plat::setholds(&set, c.remove));
    }
}
