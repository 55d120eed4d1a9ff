// Messages, the error-name table and the allocator.
#include "diag/diag.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "run/state.h"

namespace {

/// Runs fn with standard error sent to a file; returns what it printed.
template <typename Fn> std::string capturestderr(Fn fn) {
    std::fflush(stderr);
    char path[] = "/tmp/sockmere-diag-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[512];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
}

/// The start state at verbosity v while it lives, the start state after.
struct Verbosity {
    explicit Verbosity(std::uint16_t v) {
        resetstate();
        verbose = v;
    }
    ~Verbosity() {
        resetstate();
        plat::WSASetLastError(0);
    }
};

} // namespace

TEST(Errname, NamesCodesOfTheTable) {
    struct Case {
        std::int32_t code;
        const char* name;
    } cases[] = {
        {10004, "INTR"},
        {10022, "INVAL"},
        {10048, "ADDRINUSE"},
        {10061, "connection refused"},
        {10068, "USERS "},
        {10071, "REMOTE "},
        {10093, "NOTINITIALISED"},
        {10101, "DISCON"},
        {11001, "HOST_NOT_FOUND"},
        {11004, "NO_DATA"},
        {10010, "unknown socket error"},
        {11005, "unknown socket error"},
        {0, "unknown socket error"},
        {-10061, "unknown socket error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(errname(c.code), c.name) << c.code;
}

TEST(Errname, FiftyOneCodesHaveNames) {
    int named = 0;
    for (int code = 9000; code < 12000; ++code)
        named += std::strcmp(errname(code), "unknown socket error") != 0;
    EXPECT_EQ(named, 51);
}

TEST(Hmalloc, RoundsUpPastTheSizeAndZeroFills) {
    struct Case {
        std::int32_t size;
        std::size_t rounded;
    } cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 8}, {16, 20}, {74, 76}, {8192, 8196}, {65536, 65540}};
    for (const Case& c : cases) {
        auto* p = static_cast<unsigned char*>(Hmalloc(c.size));
        ASSERT_NE(p, nullptr);
        for (std::size_t i = 0; i < c.rounded; ++i)
            ASSERT_EQ(p[i], 0) << c.size << " at " << i;
        std::free(p);
    }
}

TEST(Notify, SilentAtVerbosityZero) {
    Verbosity v(0);
    plat::WSASetLastError(10061);
    EXPECT_EQ(capturestderr([] { notify("hello %d", 1); }), "");
}

TEST(Notify, BareLineEndWithoutPendingError) {
    Verbosity v(1);
    plat::WSASetLastError(0);
    EXPECT_EQ(
        capturestderr([] { notify("%s [%s] %d (%s) open", "host", "127.0.0.1", 80, "http"); }),
        "host [127.0.0.1] 80 (http) open\n");
}

TEST(Notify, ErrorSuffixWithNameAndBothNumbers) {
    Verbosity v(1);
    plat::WSASetLastError(10068);
    std::string out = capturestderr([] { notify("x"); });
    std::string want = "x: USERS  (10068:" + std::to_string(plat::GetLastError()) + ")\n";
    EXPECT_EQ(out, want);
}

TEST(Notify, NeverClearsThePendingError) {
    Verbosity v(2);
    plat::WSASetLastError(10054);
    capturestderr([] { notify("first"); });
    EXPECT_EQ(plat::WSAGetLastError(), 10054);
}

TEST(Fatal, PrintsWhateverTheVerbosityAndExitsWithOne) {
    EXPECT_EXIT(
        {
            resetstate();
            plat::WSASetLastError(0);
            fatal("no port[s] to connect to");
        },
        testing::ExitedWithCode(1), "^no port\\[s\\] to connect to\n$");
}
