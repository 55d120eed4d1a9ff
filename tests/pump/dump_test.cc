// The traffic dump: exact line format, offsets across calls, short and
// failing writes of the dump file.
#include "pump/dump.h"

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "diag/diag.h"
#include "platform/console.h"
#include "run/state.h"
#include "testio.h"

namespace {

/// A dump file opened as -o opens it, and the line buffer.
struct Dump : testing::Test {
    std::string path = testio::tempname("dump");
    void SetUp() override {
        resetstate();
        dumpfile = plat::CreateFileA(path.c_str(), plat::genericwrite, plat::filesharereadflag,
                                     nullptr, plat::createalways, plat::fileattributenormal, 0);
        ASSERT_GT(dumpfile, 2);
        dumpline = static_cast<char*>(Hmalloc(dumplinesize));
    }
    void TearDown() override {
        plat::CloseHandle(dumpfile);
        std::free(dumpline);
        resetstate();
        ::unlink(path.c_str());
    }
    /// oprint as the pump calls it: the bytes, then the count raised.
    void written(const std::string& bytes) {
        oprint(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        rcvdcount += static_cast<std::int64_t>(bytes.size());
    }
};

const std::string b46(46, ' ');

} // namespace

TEST_F(Dump, LinesOfOneCall) {
    struct Case {
        const char* name;
        std::int64_t start; // rcvdcount at the call
        std::string bytes;
        std::string file;
    } cases[] = {
        {"one byte", 0, "A", "< 00000000 41" + b46 + "# A\n"},
        {"sixteen bytes", 0, "0123456789abcdef",
         "< 00000000 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 # 0123456789abcdef\n"},
        {"seventeen bytes", 0x20, "0123456789abcdefg",
         "< 00000020 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 # 0123456789abcdef\n"
         "< 00000030 67" +
             b46 + "# g\n"},
        {"control and high bytes", 0, std::string("\t.\0~ \x1b\x7f\x80\xff", 9),
         "< 00000000 09 2e 00 7e 20 1b 7f 80 ff" + std::string(22, ' ') + "# ...~ ....\n"},
        {"offsets past 2 GiB", 0x80000000ll, "A", "< 80000000 41" + b46 + "# A\n"},
        {"offsets keep eight digits and wrap past 4 GiB", 0xfffffff8ll, "0123456789abcdefg",
         "< fffffff8 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 # 0123456789abcdef\n"
         "< 00000008 67" +
             b46 + "# g\n"},
        {"offsets far past 4 GiB", (5ll << 32) + 0x10, "A", "< 00000010 41" + b46 + "# A\n"},
        {"nothing", 5, "", ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::ftruncate(static_cast<int>(dumpfile), 0), 0);
        ::lseek(static_cast<int>(dumpfile), 0, SEEK_SET);
        rcvdcount = c.start;
        oprint(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size()));
        EXPECT_EQ(rcvdcount, c.start) << c.name; // the callers count
        EXPECT_EQ(testio::slurp(path), c.file) << c.name;
    }
}

TEST_F(Dump, EachCallStartsALineAndOffsetsRunOn) {
    written("0123456789");
    written("abcdefghij");
    std::string file = testio::slurp(path);
    EXPECT_EQ(file, "< 00000000 30 31 32 33 34 35 36 37 38 39" + std::string(19, ' ') +
                        "# 0123456789\n"
                        "< 0000000a 61 62 63 64 65 66 67 68 69 6a" +
                        std::string(19, ' ') + "# abcdefghij\n");
    EXPECT_EQ(file.size(), 144u);
}

TEST_F(Dump, ShortWritesAreFinished) {
    if (!testio::canshortwrite())
        GTEST_SKIP() << "no short-write tracer on this machine";
    // Every write to the dump file takes at most 5 bytes: each line must
    // still arrive whole, in order.
    const int fd = static_cast<int>(dumpfile);
    ASSERT_TRUE(testio::withshortwrites(fd, 5, [] {
        rcvdcount = 0;
        oprint("0123456789abcdefg", 17);
        rcvdcount = 17;
        oprint("A", 1);
        return true;
    }));
    EXPECT_EQ(testio::slurp(path),
              "< 00000000 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 # 0123456789abcdef\n"
              "< 00000010 67" +
                  b46 + "# g\n< 00000011 41" + b46 + "# A\n");
}

TEST_F(Dump, FailingWriteIsFatal) {
    EXPECT_EXIT(
        {
            plat::CloseHandle(dumpfile);
            dumpfile = ::open("/dev/full", O_WRONLY);
            oprint("A", 1);
        },
        testing::ExitedWithCode(1), "ofd write err");
}

TEST_F(Dump, WriteThatStopsShortIsFatal) {
    // The file may grow to 100 bytes: the first line (78) goes whole, the
    // second (63) only in part, and the rest of it cannot be written. That
    // must end the run rather than leave a cut line behind silently.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim;
            lim.rlim_cur = lim.rlim_max = 100;
            ::setrlimit(RLIMIT_FSIZE, &lim);
            oprint("0123456789abcdefg", 17);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "ofd write err");
    EXPECT_EQ(testio::slurp(path).size(), 100u);
}

TEST_F(Dump, LongCallIsTheLinesOfItsPieces) {
    // A call of many kilobytes (more than a receive of 8192 bytes, every byte
    // value) must give the same file as its 16-byte pieces dumped one call
    // each, also when the file takes few bytes a write or stops taking them.
    std::string bytes(3 * 8192 + 21, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 256);
    rcvdcount = 0x7ffffff0; // the offsets also cross the sign bit
    for (std::size_t at = 0; at < bytes.size(); at += 16)
        written(bytes.substr(at, 16));
    const std::string pieces = testio::slurp(path);
    ASSERT_EQ(pieces.size(), bytes.size() / 16 * 78 + 62 + bytes.size() % 16);
    ASSERT_EQ(::ftruncate(static_cast<int>(dumpfile), 0), 0);
    ::lseek(static_cast<int>(dumpfile), 0, SEEK_SET);

    struct Case {
        const char* name;
        unsigned long chunk; // largest write the file takes, 0: any
        std::size_t sizecap; // file size limit, 0: none
    } cases[] = {
        {"whole writes", 0, 0},
        {"short writes", 4093, 0},
        {"file full inside the second buffer", 0, 50021},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::ftruncate(static_cast<int>(dumpfile), 0), 0);
        ::lseek(static_cast<int>(dumpfile), 0, SEEK_SET);
        auto call = [&] {
            rcvdcount = 0x7ffffff0;
            oprint(bytes.data(), static_cast<std::int32_t>(bytes.size()));
            return true;
        };
        if (c.sizecap != 0) {
            EXPECT_EXIT(
                {
                    std::signal(SIGXFSZ, SIG_IGN);
                    rlimit lim;
                    lim.rlim_cur = lim.rlim_max = c.sizecap;
                    ::setrlimit(RLIMIT_FSIZE, &lim);
                    call();
                    std::exit(0);
                },
                testing::ExitedWithCode(1), "ofd write err")
                << c.name;
            EXPECT_EQ(testio::slurp(path), pieces.substr(0, c.sizecap)) << c.name;
        } else if (c.chunk != 0) {
            if (!testio::canshortwrite())
                continue;
            EXPECT_TRUE(testio::withshortwrites(static_cast<int>(dumpfile), c.chunk, call))
                << c.name;
            EXPECT_EQ(testio::slurp(path), pieces) << c.name;
        } else {
            call();
            EXPECT_EQ(testio::slurp(path), pieces) << c.name;
        }
    }
}
