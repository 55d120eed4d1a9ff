// Reading the options into the settings and the run state, and the host
// argument; the messages and exits are covered end to end.
#include "driver/cmdline.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "driver/startup.h"
#include "net/host.h"
#include "platform/getopt.h"
#include "platform/socket.h"
#include "run/options.h"
#include "run/state.h"

namespace {

/// An argument vector that owns its texts; argv[0] is "sockmere".
struct Line {
    std::vector<std::string> store;
    std::vector<char*> argv;
    explicit Line(std::vector<std::string> args) : store(std::move(args)) {
        store.insert(store.begin(), "sockmere");
        for (auto& s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
};

class Cmdline : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (portrec == nullptr) // once per process: it also registers cleanup
            startup();
    }
    void SetUp() override {
        unsetenv("POSIXLY_CORRECT");
        resetstate();
        plat::optind = 0;
    }
    void TearDown() override {
        for (int i = 0; i < hopcount; ++i)
            std::free(hops[i]);
        std::free(hops);
        std::free(waittime);
        resetstate();
    }
    /// Reads the options of the line into rs.
    RunState read(Line& line) {
        RunState rs{};
        readoptions(line.argc(), line.argv.data(), &rs);
        return rs;
    }
    static std::vector<std::string> operands(const RunState& rs) {
        return std::vector<std::string>(rs.args, rs.args + rs.nargs);
    }
};

TEST_F(Cmdline, CountersCountEachRepetition) {
    Line line({"-vvv", "-v", "-uu", "-n", "-r", "-t", "-x", "-zz", "-l"});
    RunState rs = read(line);
    EXPECT_EQ(verbose, 4);
    EXPECT_EQ(udpmode, 2);
    EXPECT_EQ(numeric, 1);
    EXPECT_EQ(randomize, 1);
    EXPECT_EQ(telnet, 1);
    EXPECT_EQ(ansi, 1);
    EXPECT_EQ(zeroio, 2);
    EXPECT_EQ(listenmode, 1);
    EXPECT_FALSE(rs.relisten);
    EXPECT_EQ(rs.nargs, 0);
}

TEST_F(Cmdline, ListenHarderAddsToListenMode) {
    Line line({"-l", "-L"});
    RunState rs = read(line);
    EXPECT_EQ(listenmode, 2);
    EXPECT_TRUE(rs.relisten);
}

TEST_F(Cmdline, OptionArguments) {
    Line line({"host", "-i", "70000", "-w-5", "-G", "28", "-p", "80", "-s", "127.0.0.1", "-o",
               "dumpfile", "80", "-v"});
    RunState rs = read(line);
    EXPECT_EQ(interval, 4464);
    EXPECT_EQ(waitsecs, -5);
    ASSERT_NE(waittime, nullptr);
    EXPECT_EQ(waittime->tv_sec, -5);
    EXPECT_EQ(waittime->tv_usec, 0);
    EXPECT_EQ(hopptr, 28);
    EXPECT_EQ(rs.localport, 80);
    ASSERT_NE(rs.localaddr, nullptr);
    EXPECT_EQ(*rs.localaddr, plat::inet_addr("127.0.0.1"));
    EXPECT_EQ(hexdump, 1);
    EXPECT_STREQ(dumpname, "dumpfile");
    EXPECT_EQ(verbose, 1);
    EXPECT_EQ(operands(rs), (std::vector<std::string>{"host", "80"}));
}

// Numbers of -w, -i and -G are read as atoi reads them, but a number beyond
// the signed 32-bit range is the nearest end of it instead of whatever its
// low bits happen to be; -i then takes the low 16 bits of that.
TEST_F(Cmdline, NumbersBeyondThirtyTwoBitsAreHeldToTheRange) {
    struct Case {
        const char* option;
        const char* text;
        std::int32_t value; // waitsecs, interval or hopptr after the option
    };
    const Case cases[] = {
        {"-w", "2147483647", 2147483647},
        {"-w", "2147483648", 2147483647},
        {"-w", "4294967296", 2147483647},
        {"-w", "4294967298", 2147483647},
        {"-w", "99999999999999999999999999", 2147483647},
        {"-w", "-2147483648", -2147483647 - 1},
        {"-w", "-2147483649", -2147483647 - 1},
        {"-w", "-4294967296", -2147483647 - 1},
        {"-w", "-4294967297", -2147483647 - 1},
        {"-w", " \t+12abc", 12},
        {"-w", "-5", -5},
        {"-w", "0000000000000000000007", 7},
        {"-i", "70000", 4464},
        {"-i", "4294967296", 65535},
        {"-i", "4294967297", 65535},
        {"-i", "-1", 65535},
        {"-G", "0000000028", 28},
        {"-G", "+4", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.text);
        SetUp();
        Line line({c.option, c.text});
        read(line);
        const std::string o = c.option;
        if (o == "-w") {
            EXPECT_EQ(waitsecs, c.value);
            ASSERT_NE(waittime, nullptr);
            EXPECT_EQ(waittime->tv_sec, c.value);
        } else if (o == "-i") {
            EXPECT_EQ(interval, c.value);
        } else {
            EXPECT_EQ(hopptr, c.value);
        }
        TearDown();
    }
}

TEST_F(Cmdline, LaterArgumentsReplaceEarlierOnes) {
    Line line({"-w", "3", "-p", "80", "-w", "70000", "-p", "1",         "-G", "4",
               "-G", "8", "-o", "a",  "-o", "b",     "-s", "127.0.0.1", "-s", "127.0.0.2"});
    RunState rs = read(line);
    EXPECT_EQ(waitsecs, 70000);
    EXPECT_EQ(waittime->tv_sec, 70000);
    EXPECT_EQ(rs.localport, 1);
    EXPECT_EQ(hopptr, 8);
    EXPECT_EQ(hexdump, 2);
    EXPECT_STREQ(dumpname, "b");
    EXPECT_EQ(*rs.localaddr, plat::inet_addr("127.0.0.2"));
}

TEST_F(Cmdline, UdpBeforePortChoosesTheUdpService) {
    Line line({"-u", "-p", "ntp"});
    RunState rs = read(line);
    EXPECT_EQ(rs.localport, 123);
}

TEST_F(Cmdline, NineGatewaysAreKeptInOrder) {
    std::vector<std::string> args;
    for (int i = 1; i <= 9; ++i) {
        args.push_back("-g");
        args.push_back("127.0.0." + std::to_string(i));
    }
    Line line(args);
    read(line);
    EXPECT_EQ(hopcount, 9);
    ASSERT_NE(hops, nullptr);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(std::string(hops[i]->dotted[0]), "127.0.0." + std::to_string(i + 1));
}

TEST_F(Cmdline, HostArgumentIsLookedUpAndConsumed) {
    Line line({"127.0.0.1", "80", "81-82", "-n"});
    RunState rs = read(line);
    hostargument(&rs);
    ASSERT_NE(rs.target, nullptr);
    EXPECT_STREQ(rs.target->dotted[0], "127.0.0.1");
    EXPECT_EQ(rs.targetaddr, &rs.target->addrs[0]);
    EXPECT_STREQ(rs.hostarg, "127.0.0.1");
    EXPECT_EQ(operands(rs), (std::vector<std::string>{"80", "81-82"}));
    std::free(rs.target);

    RunState none{};
    hostargument(&none);
    EXPECT_EQ(none.target, nullptr);
    EXPECT_EQ(none.targetaddr, nullptr);
}

TEST_F(Cmdline, RandomizeCreatesAZeroedPortBlock) {
    Line line({"-r"});
    RunState rs = read(line);
    setupoptions(&rs);
    ASSERT_NE(rs.portblock, nullptr);
    int nonzero = 0;
    for (int i = 0; i < 65536; ++i)
        nonzero += rs.portblock[i] != 0;
    EXPECT_EQ(nonzero, 0);
    std::free(rs.portblock);
}

// The parser is handed the option string that the option table makes, and
// resetstate puts what every option changed back to its start value.
TEST_F(Cmdline, TheOptionTableGivesTheOptionStringAndTheStartValues) {
    EXPECT_STREQ(optionstring.data(), "adg:G:hi:lLno:p:rs:tuvw:zx");
    Line line({"-vnrtuxzlL", "-o", "f", "-G", "8", "-i", "3", "-w", "2", "-g", "127.0.0.1"});
    read(line);
    EXPECT_EQ(listenmode, 2);
    EXPECT_EQ(hopcount, 1);
    EXPECT_EQ(hopptr, 8);
    TearDown(); // releases what the reading made, then resets
    for (std::uint16_t counter : {verbose, numeric, randomize, telnet, udpmode, ansi, zeroio,
                                  listenmode, hexdump, halfclose})
        EXPECT_EQ(counter, 0);
    EXPECT_EQ(hopcount, 0);
    EXPECT_EQ(hopptr, 4);
    EXPECT_EQ(interval, 0);
    EXPECT_EQ(waitsecs, 0);
    EXPECT_EQ(dumpname, nullptr);
}

// What a command line leaves in the settings, for comparing two readings.
struct Settings {
    std::vector<std::int64_t> values;
    std::string text;
    bool operator==(const Settings&) const = default;
};

Settings settings(const RunState& rs) {
    Settings s;
    for (std::uint16_t c :
         {verbose, numeric, randomize, telnet, udpmode, ansi, zeroio, listenmode, hexdump})
        s.values.push_back(c);
    for (std::int32_t n : {hopcount, hopptr, interval, waitsecs})
        s.values.push_back(n);
    s.values.push_back(rs.relisten);
    s.values.push_back(rs.localport);
    s.values.push_back(rs.localaddr != nullptr ? *rs.localaddr : 0);
    s.text = dumpname != nullptr ? dumpname : "";
    return s;
}

// A long name spelt out reads as its letter: each way of giving its value
// sets what the letter with that value sets.
// --parallel keeps its count, in either spelling, the last one given; its
// start value is 0, the scan one port after another.
TEST_F(Cmdline, ParallelKeepsTheLastCountGiven) {
    EXPECT_EQ(parallel, 0);
    struct Case {
        std::vector<std::string> args;
        std::int32_t count;
    } cases[] = {
        {{"--parallel", "64"}, 64},
        {{"--parallel=1024"}, 1024},
        {{"-z", "--parallel", "1", "host", "--parallel=7"}, 7},
    };
    for (const Case& c : cases) {
        SetUp();
        Line line(c.args);
        read(line);
        EXPECT_EQ(parallel, c.count) << c.args[0];
        TearDown();
    }
}

TEST_F(Cmdline, LongNamesReadAsTheirLetters) {
    auto value = [](Reading r) -> std::string {
        switch (r) {
        case Reading::hop:
        case Reading::localaddr:
            return "127.0.0.2";
        case Reading::hopptr:
            return "12";
        case Reading::interval:
        case Reading::wait:
            return "7";
        case Reading::localport:
            return "8080";
        default:
            return "dumpfile";
        }
    };
    int compared = 0;
    for (const Option& o : options) {
        if (o.letter == longonly || o.name == nullptr || o.reading == Reading::detach)
            continue; // detach would leave the test's own console
        SCOPED_TRACE(o.name);
        std::vector<std::vector<std::string>> spellings = {{std::string("-") + o.letter},
                                                           {std::string("--") + o.name}};
        if (o.argument) {
            spellings = {{std::string("-") + o.letter, value(o.reading)},
                         {std::string("--") + o.name, value(o.reading)},
                         {std::string("--") + o.name + "=" + value(o.reading)}};
        }
        std::vector<Settings> got;
        for (const auto& args : spellings) {
            SetUp();
            Line line(args);
            RunState rs = read(line);
            EXPECT_EQ(rs.nargs, 0);
            got.push_back(settings(rs));
            TearDown();
        }
        for (const Settings& s : got)
            EXPECT_TRUE(s == got[0]);
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

TEST_F(Cmdline, HalfCloseCountsAndMixesWithTheLetters) {
    Line line({"host", "--half-close", "-v", "80", "--half-close"});
    RunState rs = read(line);
    EXPECT_EQ(halfclose, 2);
    EXPECT_EQ(verbose, 1);
    EXPECT_EQ(operands(rs), (std::vector<std::string>{"host", "80"}));
    TearDown();
    EXPECT_EQ(halfclose, 0) << "reset to its start value";
}

} // namespace
