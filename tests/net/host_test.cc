// Host lookup against a hosts file that names 127.0.0.1 localhost: the
// suite's own as root, else this machine's.
#include "net/host.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "driver/startup.h"
#include "platform/socket.h"
#include "run/state.h"

namespace {

const std::uint32_t loopback = plat::inet_addr("127.0.0.1");

/// Puts a hosts file that names 127.0.0.1 localhost alone in place of
/// /etc/hosts for this process, in a mount namespace of its own (as root
/// only), so that the lookups do not depend on the machine's file: Debian's own
/// also names ::1 localhost, which the C library then hands out as a second
/// 127.0.0.1. Returns false where it cannot, and the machine's file stays.
bool ownhosts() {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    char path[] = "/tmp/sockmere-hosts-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const char text[] = "127.0.0.1\tlocalhost\n";
    bool ok = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    close(fd);
    ok = ok && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    return ok;
}

class Host : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (portrec == nullptr) // once per process: it also registers cleanup
            startup();
        static const bool own = ownhosts(); // once per process too
        (void)own;
    }
    void SetUp() override {
        resetstate();
        plat::WSASetLastError(0);
    }
    void TearDown() override { resetstate(); }
};

/// True when the record holds exactly the one loopback address.
void expectloopbackonly(const HostRecord* r) {
    EXPECT_EQ(r->addrs[0].in4.sin_family, plat::afinet);
    EXPECT_EQ(r->addrs[0].in4.sin_addr, loopback);
    EXPECT_STREQ(r->dotted[0], "127.0.0.1");
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(plat::familyof(r->addrs[i]), 0) << i;
        EXPECT_STREQ(r->dotted[i], "") << i;
    }
}

TEST_F(Host, DottedAddressAsksNoNameServiceUnlessVerbose) {
    for (std::uint16_t numericonly : {1, 0}) {
        testing::internal::CaptureStderr();
        HostRecord* r = gethostpoop("127.0.0.1", numericonly);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_STREQ(r->name, "(UNKNOWN)");
        expectloopbackonly(r);
        std::free(r);
    }
    verbose = 1;
    HostRecord* r = gethostpoop("127.0.0.1", 1);
    EXPECT_STREQ(r->name, "(UNKNOWN)") << "numeric wins over verbose";
    std::free(r);
}

TEST_F(Host, DottedAddressVerboseTakesTheReverseName) {
    verbose = 1;
    testing::internal::CaptureStderr();
    HostRecord* r = gethostpoop("127.0.0.1", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "names agree: no warning";
    EXPECT_STREQ(r->name, "localhost");
    expectloopbackonly(r);
    std::free(r);
}

TEST_F(Host, ShortDottedFormIsAnAddress) {
    HostRecord* r = gethostpoop("127.1", 0);
    EXPECT_STREQ(r->name, "(UNKNOWN)");
    expectloopbackonly(r);
    std::free(r);
}

TEST_F(Host, NameTakesTheOfficialNameAndAddresses) {
    for (std::uint16_t v : {0, 1}) {
        verbose = v;
        testing::internal::CaptureStderr();
        HostRecord* r = gethostpoop("LocalHost", 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_STREQ(r->name, "localhost");
        expectloopbackonly(r);
        std::free(r);
    }
}

TEST_F(Host, EveryCallGivesANewRecord) {
    HostRecord* a = gethostpoop("127.0.0.1", 1);
    HostRecord* b = gethostpoop("127.0.0.1", 1);
    EXPECT_NE(a, b);
    std::free(a);
    std::free(b);
}

TEST_F(Host, SamehostIgnoresLetterCaseOnly) {
    HostRecord r{};
    std::string mine = "Host.Example";
    std::snprintf(r.name, sizeof r.name, "%s", mine.c_str());
    std::string same = "hOST.eXAMPLE", other = "host.example2";
    plat::HostEnt found{};
    verbose = 1;

    found.h_name = same.data();
    testing::internal::CaptureStderr();
    EXPECT_EQ(samehost(&r, &found), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    found.h_name = other.data();
    testing::internal::CaptureStderr();
    EXPECT_EQ(samehost(&r, &found), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DNS fwd/rev mismatch: Host.Example != host.example2\n");
}

using HostDeath = Host;

TEST_F(HostDeath, NoTextAndNumericNamesAreFatal) {
    EXPECT_EXIT(gethostpoop(nullptr, 0), testing::ExitedWithCode(1), "^gethostpoop fuxored\n$");
    EXPECT_EXIT(gethostpoop("localhost", 1), testing::ExitedWithCode(1),
                "^Can't parse localhost as an IP address\n$");
}

TEST_F(HostDeath, UnknownNameIsFatal) {
    // In a network namespace of its own the resolver reaches no server, so
    // the lookup fails here and sends nothing anywhere.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a network namespace";
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNET) != 0) {
                std::fprintf(stderr, "no namespace\n");
                std::exit(2);
            }
            gethostpoop("no-such-host.invalid", 0);
        },
        testing::ExitedWithCode(1),
        "^no-such-host\\.invalid: forward host lookup failed: h_errno 110[0-9][0-9]: ");
}

} // namespace
