// Contracts of the console and runtime calls (platform/console.h), on both
// backends: line input, closing standard input, what counts as a console,
// the dump file, the generator, the clock and the control handlers' list.
#include <cstdio>
#include <cstring>
#include <string>

#include "contract.h"
#include "platform/console.h"

namespace {

/// The next line from gets into a buffer of size bytes, or "(end)".
std::string nextline(int size) {
    char buf[9000];
    return plat::gets(buf, size) == buf ? std::string(buf) : std::string("(end)");
}

} // namespace

// gets takes at most size - 2 characters; the rest of a longer line waits,
// and _kbhit tells that it does.
CONTRACT_STDIN(Gets, ShortFullAndLongerLinesWithASmallBuffer,
               contract::pipein("abc\nabcdef\nabcdefghij\nlast")) {
    const int size = 8; // room for 6 characters, the caller's newline and the zero
    CHECK_EQ(nextline(size), "abc");
    CHECK_EQ(nextline(size), "abcdef"); // exactly size - 2: its newline goes with it
    CHECK_EQ(nextline(size), "abcdef");
    CHECK_NE(plat::_kbhit(), 0);
    CHECK_EQ(nextline(size), "ghij");
    CHECK_EQ(nextline(size), "last"); // the end of input after a part line
    CHECK_EQ(nextline(size), "(end)");
}

CONTRACT_STDIN(Gets, LongLinesNeverOverflowAndLoseNoByte,
               contract::pipein(std::string(9000, 'q') + "\nnext\n")) {
    CHECK_EQ(nextline(8192), std::string(8190, 'q'));
    CHECK_EQ(nextline(8192), std::string(810, 'q'));
    CHECK_EQ(nextline(8192), "next");
    CHECK_EQ(nextline(8192), "(end)");
}

CONTRACT_STDIN(Gets, ALineThatExactlyFillsTheBufferKeepsItsEnd,
               contract::pipein(std::string(8190, 'r') + "\nz\n")) {
    CHECK_EQ(nextline(8192), std::string(8190, 'r'));
    CHECK_EQ(nextline(8192), "z");
}

CONTRACT_STDIN(StandardInput, ClosingIsFinalAndHarmlessTwice, contract::pipein("data")) {
    CHECK_EQ(plat::_close(0), 0);
    CHECK_EQ(plat::_close(0), -1);
    char buf[8];
    CHECK_EQ(plat::_read(0, buf, sizeof buf), -1);
    CHECK(plat::gets(buf, sizeof buf) == nullptr);
    CHECK_EQ(plat::_isatty(0), 0);
}

// The Windows runtime's own test takes the null device for a console.
CONTRACT_STDIN(StandardInput, TheNullDeviceIsNoConsole, contract::nullin()) {
    CHECK_EQ(plat::_isatty(0), 0);
}

CONTRACT_STDIN(StandardInput, APipeIsNoConsoleAndSetModeGivesThePreviousMode,
               contract::pipein("x")) {
    CHECK_EQ(plat::_isatty(0), 0);
    CHECK_EQ(plat::_setmode(0, plat::obinary), plat::otext);
    CHECK_EQ(plat::_setmode(0, plat::otext), plat::obinary);
}

CONTRACT(Console, AttributesOnlyReachAConsole) {
    // A file is no console: the query fails and leaves the record alone.
    std::string path = contract::temppath();
    plat::Handle file =
        plat::CreateFileA(path.c_str(), plat::genericwrite, plat::filesharereadflag, nullptr,
                          plat::createalways, plat::fileattributenormal, 0);
    REQUIRE(file != plat::invalidhandle);
    plat::ConsoleScreenBufferInfo info;
    std::memset(&info, 0x55, sizeof info);
    CHECK_EQ(plat::GetConsoleScreenBufferInfo(file, &info), 0);
    CHECK_EQ(info.wAttributes, 0x5555);
    CHECK_NE(plat::GetLastError(), 0u);
    CHECK_EQ(plat::SetConsoleTextAttribute(file, 0x1f), 0);
    CHECK_EQ(plat::setattrnowait(file, 0x1f), 0);
    plat::CloseHandle(file);
    std::remove(path.c_str());

    plat::Handle out = plat::GetStdHandle(plat::stdoutputhandle);
    CHECK_NE(out, plat::invalidhandle);
    if (plat::_isatty(1) != 0)
        SKIP_CONTRACT("standard output is a console");
    info = plat::ConsoleScreenBufferInfo{};
    CHECK_EQ(plat::GetConsoleScreenBufferInfo(out, &info), 0);
    CHECK_EQ(info.wAttributes, 0);
    CHECK_EQ(plat::SetConsoleTextAttribute(out, 0x1f), 0);
    CHECK_EQ(plat::setattrnowait(out, 0x1f), 0);
}

CONTRACT(DumpFile, BytesArriveAsWrittenAndAnImpossiblePathFails) {
    std::string path = contract::temppath();
    plat::Handle h = plat::CreateFileA(path.c_str(), plat::genericwrite, plat::filesharereadflag,
                                       nullptr, plat::createalways, plat::fileattributenormal, 0);
    REQUIRE(h != plat::invalidhandle);
    std::uint32_t written = 0;
    CHECK_NE(plat::WriteFile(h, "one\ntwo\n", 8, &written, nullptr), 0);
    CHECK_EQ(written, 8u);
    CHECK_NE(plat::CloseHandle(h), 0);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    REQUIRE(f != nullptr);
    char back[16] = {};
    std::size_t n = std::fread(back, 1, sizeof back, f);
    std::fclose(f);
    std::remove(path.c_str());
    CHECK_EQ(std::string(back, n), "one\ntwo\n"); // no "\r" added

    CHECK_EQ(plat::CreateFileA(contract::unmakeablepath(), plat::genericwrite,
                               plat::filesharereadflag, nullptr, plat::createalways,
                               plat::fileattributenormal, 0),
             plat::invalidhandle);
    CHECK_NE(plat::GetLastError(), 0u);
}

CONTRACT(Runtime, RandomGeneratorMatchesTheRuntimeSequence) {
    // The runtime's generator from seed 1 starts 41, 18467, 6334.
    plat::srand(1);
    CHECK_EQ(plat::rand(), 41);
    CHECK_EQ(plat::rand(), 18467);
    CHECK_EQ(plat::rand(), 6334);
}

// What the generator's seed is made of besides the clock: the process's id,
// the same at every call, and a counter that moves between two calls a
// millisecond apart.
CONTRACT(Runtime, ProcessIdAndCounterTellRunsAndMomentsApart) {
    const std::uint32_t id = plat::GetCurrentProcessId();
    CHECK_NE(id, 0u);
    CHECK_EQ(plat::GetCurrentProcessId(), id);
    std::int64_t first = 0, second = 0;
    CHECK_NE(plat::QueryPerformanceCounter(&first), 0);
    plat::Sleep(1);
    CHECK_NE(plat::QueryPerformanceCounter(&second), 0);
    CHECK_GT(second, first);
}

CONTRACT(Runtime, ClockGivesSecondsSinceTheEpoch) {
    std::int64_t t = 0;
    std::int64_t now = plat::_time64(&t);
    CHECK_EQ(now, t);
    CHECK_GT(t, 1500000000);
}

// The clock with milliseconds counts the seconds of _time64.
CONTRACT(Runtime, MillisecondClockKeepsTheSecondsOfTheClock) {
    for (int i = 0; i < 50; ++i) {
        std::int64_t before = plat::_time64(nullptr);
        plat::TimeB64 now{};
        plat::_ftime64(&now);
        std::int64_t after = plat::_time64(nullptr);
        CHECK_GE(now.time, before);
        CHECK_LE(now.time, after);
        CHECK_LT(now.millitm, 1000);
        plat::Sleep(3);
    }
}

// The tick clock counts the milliseconds of a sleep (the system's ticks may
// be coarse: within 100 ms), and a number put back with SetLastError is what
// GetLastError then reports.
CONTRACT(Runtime, TickClockCountsMillisecondsAndTheLastErrorCanBePutBack) {
    const std::uint32_t before = plat::GetTickCount();
    plat::Sleep(200);
    const std::uint32_t gone = plat::GetTickCount() - before;
    CHECK_GE(gone, 150u);
    CHECK_LT(gone, 2000u);
    plat::SetLastError(12345);
    CHECK_EQ(plat::GetLastError(), 12345u);
    plat::SetLastError(0);
    CHECK_EQ(plat::GetLastError(), 0u);
}

namespace {

int firsthandler(std::uint32_t) {
    return 1;
}

int secondhandler(std::uint32_t) {
    return 1;
}

} // namespace

// In a process of its own, so that no handler outlives the contract. Handlers
// are added and removed one entry at a time: one added twice needs removing
// twice, and removing one that is not there fails. No event is raised here:
// under Wine a console event would reach the runner's whole console group.
CONTRACT_STDIN(Console, ControlHandlersAreAddedAndRemovedOneAtATime, contract::nullin()) {
    CHECK_EQ(plat::SetConsoleCtrlHandler(firsthandler, 0), 0);
    CHECK_NE(plat::SetConsoleCtrlHandler(firsthandler, 1), 0);
    CHECK_NE(plat::SetConsoleCtrlHandler(firsthandler, 1), 0);
    CHECK_NE(plat::SetConsoleCtrlHandler(secondhandler, 1), 0);
    CHECK_NE(plat::SetConsoleCtrlHandler(firsthandler, 0), 0);
    CHECK_NE(plat::SetConsoleCtrlHandler(firsthandler, 0), 0);
    CHECK_EQ(plat::SetConsoleCtrlHandler(firsthandler, 0), 0);
    CHECK_NE(plat::SetConsoleCtrlHandler(secondhandler, 0), 0);
    CHECK_EQ(plat::SetConsoleCtrlHandler(secondhandler, 0), 0);
}
