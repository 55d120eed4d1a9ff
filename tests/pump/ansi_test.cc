// Colour rendering: the attributes escape sequences give on a terminal, the
// text written around them, its dump and count, and short, failing or
// waiting writes.
#include "pump/ansi.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diag/diag.h"
#include "platform/console.h"
#include "pump/dump.h"
#include "run/state.h"
#include "testio.h"

namespace {

/// The pending output of a received block, in a buffer of exactly its size,
/// with its rendering.
struct Pending {
    std::unique_ptr<char[]> buf;
    char* pos;
    std::int32_t count;
    AnsiBlock block;
    explicit Pending(const std::string& s)
        : buf(new char[s.size() + 1]), pos(buf.get()), count(static_cast<std::int32_t>(s.size())) {
        std::memcpy(buf.get(), s.data(), s.size());
        ansistart(&block, true);
    }
    int apply() { return applyansi(&block, &pos, &count); }
    /// Sends what the terminal is owed of the changes made, as the pump's
    /// write of the rest would before the rest.
    void flush() {
        for (int i = 0; i < 100 && plat::writenowait(1, pos, 0) == plat::wouldwait; ++i)
            ::usleep(10000);
    }
    std::string rest() const { return std::string(pos, static_cast<size_t>(count)); }
    std::int32_t offset() const { return static_cast<std::int32_t>(pos - buf.get()); }
};

struct Ansi : testing::Test {
    void SetUp() override {
        resetstate();
        consoleout = 1;
        defaultattr = 0x07;
    }
    void TearDown() override { resetstate(); }
};

/// What a terminal on standard output was sent while pending output s was
/// rendered; before it, the terminal is set to a colour other than expect so
/// that a setting of expect always shows.
testio::Screen render(const std::string& s, int expect, std::string* rest = nullptr) {
    testio::PtyStdout pty;
    EXPECT_TRUE(pty.ok());
    plat::SetConsoleTextAttribute(1, expect == 0x5e ? 0x2d : 0x5e);
    pty.take();
    Pending p(s);
    p.apply();
    p.flush();
    pty.restore();
    if (rest != nullptr)
        *rest = p.rest();
    return testio::readscreen(pty.take());
}

} // namespace

TEST(AnsiParam, ReadsLikeAtoiWithinTheBytesGiven) {
    struct Case {
        std::string bytes;
        std::uint32_t value;
    } cases[] = {
        {"31m", 31},
        {"7", 7},
        {"", 0},
        {"m", 0},
        {";31", 0},
        {"  +32;", 32},
        {"\t\n\v\f\r5m", 5},
        {"-1", 0xffffffffu},
        {"- 1", 0},
        {"4294967327m", 31},
        {"1 2", 1},
        {"+-3", 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<char[]> buf(new char[c.bytes.size() + 1]);
        std::memcpy(buf.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(ansiparam(buf.get(), buf.get() + c.bytes.size()), c.value) << c.bytes;
    }
    const char digits[] = "41";
    EXPECT_EQ(ansiparam(digits, digits + 1), 4u); // never looks past the end
}

TEST(SgrAttribute, KeepsOrDropsTheHighBits) {
    EXPECT_EQ(sgrattribute(0x8107, 31), 0x8104);
    EXPECT_EQ(sgrattribute(0x8107, 44), 0x8117);
    EXPECT_EQ(sgrattribute(0x8107, 1), 0x810f);
    EXPECT_EQ(sgrattribute(0x810f, 22), 0x8107);
    EXPECT_EQ(sgrattribute(0x1234, 7), 0x43); // swapped, high bits cleared
    EXPECT_EQ(sgrattribute(0x8107, 39), 0);
    EXPECT_EQ(sgrattribute(0x8107, 38), 0x8107);
}

TEST_F(Ansi, SequencesGiveTheirAttributes) {
    struct Case {
        const char* seq;
        int ondefault0; // attribute set when defaultattr is 0
        int ondefault7; // ... and when it is 0x07
    } cases[] = {
        {"\x1b[31m", 0x04, 0x04},
        {"\x1b[1;34m", 0x09, 0x09},
        {"\x1b[0;31m", 0x04, 0x04}, // red on black, not on the default background
        {"\x1b[44;32m", 0x12, 0x12},
        {"\x1b[30;40m", 0x00, 0x07}, // black on black: the default instead
        {"\x1b[m", 0x00, 0x07},
        {"\x1b[0m", 0x00, 0x07},
        {"\x1b[31;44;39m", 0x00, 0x07},
        {"\x1b[31;49m", 0x00, 0x07},
        {"\x1b[31;99m", 0x00, 0x07},
        {"\x1b[19m", 0x00, 0x07},
        {"\x1b[7m", 0x00, 0x70},
        {"\x1b[44;7m", 0x01, 0x71},
        {"\x1b[41;4m", 0x04, 0x74},
        {"\x1b[42;24m", 0x02, 0x72},
        {"\x1b[46;27m", 0x03, 0x73},
        {"\x1b[5m", 0x08, 0x0f},
        {"\x1b[2;33m", 0x0e, 0x0e},
        {"\x1b[1;21m", 0x00, 0x07},
        {"\x1b[1;22;35m", 0x05, 0x05},
        {"\x1b[5;25m", 0x00, 0x07},
        {"\x1b[38m", 0x00, 0x07}, // not understood: no change
        {"\x1b[31;3;6;8;10;100m", 0x04, 0x04},
        {"\x1b[;31m", 0x04, 0x04},        // an empty parameter reads as 0
        {"\x1b[ +32m", 0x02, 0x02},       // blanks and a sign, as atoi takes them
        {"\x1b[-31m", 0x00, 0x07},        // 4294967265: no rule fits
        {"\x1b[4294967327m", 0x04, 0x04}, // wraps to 31
        {"\x1b(31m", 0x04, 0x04},         // the byte after ESC is not looked at
        {"\x1bm31m", 0x04, 0x04},
        {"\x1b[2J", 0x08, 0x0f}, // runs to the end of the pending output
        {"\x1b[36", 0x03, 0x03},
        {"\x1b[", 0x00, 0x07},
        {"\x1b", 0x00, 0x07},
    };
    for (const Case& c : cases) {
        for (int def : {0, 7}) {
            defaultattr = static_cast<std::uint16_t>(def);
            const int expect = def == 0 ? c.ondefault0 : c.ondefault7;
            std::string rest;
            testio::Screen sc = render(c.seq, expect, &rest);
            ASSERT_TRUE(sc.clean) << c.seq;
            EXPECT_EQ(sc.text, "") << c.seq;
            ASSERT_EQ(sc.attrs.size(), 1u) << c.seq << " on " << def;
            EXPECT_EQ(sc.attrs[0], expect) << c.seq << " on " << def;
            EXPECT_EQ(rest, "") << c.seq;
        }
    }
}

TEST_F(Ansi, OnlyTheBytesGivenAreParameters) {
    // "ESC [ 4" then "1m" beyond the end: 4 (swap), not 41.
    testio::PtyStdout pty;
    ASSERT_TRUE(pty.ok());
    plat::SetConsoleTextAttribute(1, 0x5e);
    pty.take();
    char buf[] = "\x1b[41m";
    char* pos = buf;
    std::int32_t count = 3;
    AnsiBlock block;
    ansistart(&block, true);
    EXPECT_EQ(applyansi(&block, &pos, &count), ansitail);
    pty.restore();
    testio::Screen sc = testio::readscreen(pty.take());
    ASSERT_EQ(sc.attrs.size(), 1u);
    EXPECT_EQ(sc.attrs[0], 0x70);
    EXPECT_EQ(pos, buf + 3);
    EXPECT_EQ(count, 0);
}

TEST_F(Ansi, TextIsWrittenDumpedAndCountedAroundTheSequences) {
    std::string dumppath = testio::tempname("ansidump");
    dumpfile = plat::CreateFileA(dumppath.c_str(), plat::genericwrite, plat::filesharereadflag,
                                 nullptr, plat::createalways, plat::fileattributenormal, 0);
    ASSERT_GT(dumpfile, 2);
    dumpline = static_cast<char*>(Hmalloc(dumplinesize));
    hexdump = 1;
    rcvdcount = 100;

    testio::PtyStdout pty;
    ASSERT_TRUE(pty.ok());
    plat::SetConsoleTextAttribute(1, 0x5e);
    pty.take();
    Pending p("ab\x1b[31mcd\x1b[1mef");
    p.apply();
    p.flush();
    pty.restore();
    testio::Screen sc = testio::readscreen(pty.take());

    // The attribute carries from one sequence to the next within the call.
    EXPECT_EQ(sc.text, "abcd");
    EXPECT_EQ(sc.attrs, (std::vector<int>{0x04, 0x0c}));
    EXPECT_EQ(p.rest(), "ef"); // left for the pump to write
    EXPECT_EQ(rcvdcount, 104);
    const std::string b50(50, ' ');
    EXPECT_EQ(testio::slurp(dumppath), "< 00000064 61 62 " + b50.substr(0, 42) +
                                           "# ab\n< 00000066 63 64 " + b50.substr(0, 42) +
                                           "# cd\n");

    plat::CloseHandle(dumpfile);
    std::free(dumpline);
    ::unlink(dumppath.c_str());
}

TEST_F(Ansi, WhereTheSearchStops) {
    struct Case {
        const char* name;
        std::string pending;
        std::string text;      // written by applyansi
        std::size_t attrcalls; // attribute settings
        std::string rest;      // handed back
    } cases[] = {
        {"no ESC", "plain text", "", 0, "plain text"},
        {"zero before the first ESC", std::string("ab\0\x1b[31m", 8), "", 0,
         std::string("ab\0\x1b[31m", 8)},
        {"zero before a later ESC", std::string("\x1b[31mab\0\x1b[32m", 13), "", 1,
         std::string("ab\0\x1b[32m", 8)},
        {"sequence last", "x\x1b[32m", "x", 1, ""},
        // Red, then red on blue, with nothing between: one change shows.
        {"two in a row", "\x1b[31m\x1b[44mz", "", 1, "z"},
    };
    for (const Case& c : cases) {
        rcvdcount = 0;
        std::string rest;
        testio::Screen sc = render(c.pending, -1, &rest);
        EXPECT_EQ(sc.text, c.text) << c.name;
        EXPECT_EQ(sc.attrs.size(), c.attrcalls) << c.name;
        EXPECT_EQ(rest, c.rest) << c.name;
        EXPECT_EQ(rcvdcount, static_cast<std::int64_t>(c.text.size())) << c.name;
    }
}

// A terminal that nobody reads takes part of the text and then nothing:
// the rendering stops there without waiting, and the calls after it go on
// where it stopped, with the attribute the block's sequences had built up
// (intensity, then blue: bright blue) and the change of the last sequence
// made before the text that follows it.
TEST_F(Ansi, AFullTerminalStopsTheRenderingWhichGoesOnWhereItStopped) {
    testio::PtyStdout pty;
    ASSERT_TRUE(pty.ok());
    plat::SetConsoleTextAttribute(1, 0x5e);
    pty.take();
    const std::string text(200000, 'a');
    Pending p("\x1b[1m" + text + "\x1b[34mb");
    std::string shown;
    int waits = 0, rc = 0;
    for (int i = 0; i < 10000 && (rc = p.apply()) == plat::wouldwait; ++i) {
        ++waits;
        shown += pty.take();
    }
    p.flush();
    shown += pty.take();
    pty.restore();
    EXPECT_EQ(rc, ansitail);
    EXPECT_GT(waits, 0);
    testio::Screen sc = testio::readscreen(shown);
    EXPECT_TRUE(sc.clean);
    EXPECT_TRUE(sc.text == text) << sc.text.size();
    EXPECT_EQ(sc.attrs, (std::vector<int>{0x0f, 0x09}));
    EXPECT_EQ(p.rest(), "b");
    EXPECT_EQ(rcvdcount, static_cast<std::int64_t>(text.size()));
}

// The search ends for the block at its first zero byte: an ESC after it is
// data, also once the pump has written the text before it.
TEST_F(Ansi, ABlockIsNotSearchedAgainPastAZeroByte) {
    testio::PtyStdout pty;
    ASSERT_TRUE(pty.ok());
    plat::SetConsoleTextAttribute(1, 0x5e);
    pty.take();
    Pending p(std::string("\x1b[31mab\0\x1b[32m", 13));
    EXPECT_EQ(p.apply(), ansitail);
    EXPECT_EQ(p.rest(), std::string("ab\0\x1b[32m", 8));
    p.pos += 3; // the pump wrote "ab" and the zero
    p.count -= 3;
    EXPECT_EQ(p.apply(), ansitail);
    EXPECT_EQ(p.rest(), "\x1b[32m");
    p.flush();
    pty.restore();
    testio::Screen sc = testio::readscreen(pty.take());
    EXPECT_EQ(sc.attrs, (std::vector<int>{0x04}));
    EXPECT_EQ(sc.text, "");
}

TEST_F(Ansi, ShortWritesOfTheTextAreFinished) {
    if (!testio::canshortwrite())
        GTEST_SKIP() << "no short-write tracer on this machine";
    std::string outpath = testio::tempname("ansiout");
    std::string dumppath = testio::tempname("ansidump");
    // Standard output a file, every write to it at most 2 bytes.
    ASSERT_TRUE(testio::withshortwrites(1, 2, [&] {
        int out = ::open(outpath.c_str(), O_WRONLY | O_TRUNC);
        ::dup2(out, 1);
        dumpfile = plat::CreateFileA(dumppath.c_str(), plat::genericwrite, plat::filesharereadflag,
                                     nullptr, plat::createalways, plat::fileattributenormal, 0);
        dumpline = static_cast<char*>(Hmalloc(dumplinesize));
        hexdump = 1;
        Pending p("hello\x1b[31mworld");
        p.apply();
        return rcvdcount == 5 && p.rest() == "world";
    }));
    EXPECT_EQ(testio::slurp(outpath), "hello");
    // One dump line for each piece written.
    const std::string b46(46, ' ');
    EXPECT_EQ(testio::slurp(dumppath), "< 00000000 68 65 " + b46.substr(0, 42) +
                                           "# he\n< 00000002 6c 6c " + b46.substr(0, 42) +
                                           "# ll\n< 00000004 6f" + b46 + "# o\n");
    ::unlink(outpath.c_str());
    ::unlink(dumppath.c_str());
}

TEST_F(Ansi, WriteThatTakesNothingHandsTheRestBack) {
    std::string outpath = testio::tempname("ansiout");
    // Standard output may hold 3 bytes: "ab" goes, then only "c" of "cd",
    // and the rest cannot be written. Nothing may be lost: the unwritten
    // text and everything after it stay pending, for the rendering alone.
    EXPECT_TRUE(testio::inchild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        int out = ::open(outpath.c_str(), O_WRONLY | O_TRUNC);
        ::dup2(out, 1);
        rlimit lim{3, 3};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        Pending p("ab\x1b[31mcd\x1b[32mef");
        return p.apply() == ansifailed && rcvdcount == 3 && p.rest() == "d\x1b[32mef" &&
               p.offset() == 8;
    }));
    EXPECT_EQ(testio::slurp(outpath), "abc");
    ::unlink(outpath.c_str());

    // A standard output that takes nothing at all: everything stays pending.
    EXPECT_TRUE(testio::inchild([] {
        int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, 1);
        Pending p("ab\x1b[31mcd");
        return p.apply() == ansifailed && rcvdcount == 0 && p.offset() == 0 && p.count == 9;
    }));
}

TEST_F(Ansi, DumpWithoutAnOpenFileIsFatal) {
    EXPECT_EXIT(
        {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            hexdump = 1;
            dumpfile = 0;
            Pending p("ab\x1b[31m");
            p.apply();
            std::exit(0);
        },
        testing::ExitedWithCode(1), "oprint called with no open fd\\?!");
}
