// Console line input and the standard descriptors.
#include "platform/console.h"

#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

/// Runs fn in a child whose standard input holds data; true when fn returned
/// true there.
template <typename Fn> bool withinput(const std::string& data, Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        int fds[2];
        if (pipe(fds) != 0)
            _exit(2);
        dup2(fds[0], 0);
        if (write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            _exit(3);
        close(fds[1]);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(Gets, LongLinesNeverOverflowAndLoseNoByte) {
    EXPECT_TRUE(withinput(std::string(9000, 'q') + "\nnext\n", [] {
        char buf[8192];
        if (plat::gets(buf, sizeof buf) != buf || std::string(buf) != std::string(8190, 'q'))
            return false;
        if (plat::gets(buf, sizeof buf) != buf || std::string(buf) != std::string(810, 'q'))
            return false;
        return plat::gets(buf, sizeof buf) == buf && std::string(buf) == "next" &&
               plat::gets(buf, sizeof buf) == nullptr;
    }));
}

TEST(Gets, ALineThatExactlyFillsTheBufferKeepsItsEnd) {
    EXPECT_TRUE(withinput(std::string(8190, 'r') + "\nz\n", [] {
        char buf[8192];
        if (plat::gets(buf, sizeof buf) != buf || std::string(buf) != std::string(8190, 'r'))
            return false;
        return plat::gets(buf, sizeof buf) == buf && std::string(buf) == "z";
    }));
}

TEST(Gets, EndOfInputAfterAPartLineGivesThePartThenNothing) {
    EXPECT_TRUE(withinput("tail", [] {
        char buf[16];
        return plat::gets(buf, sizeof buf) == buf && std::string(buf) == "tail" &&
               plat::gets(buf, sizeof buf) == nullptr;
    }));
}

TEST(Console, ClosingStandardInputIsFinalAndHarmlessTwice) {
    EXPECT_TRUE(withinput("data", [] {
        char c;
        return plat::_close(0) == 0 && plat::_close(0) == -1 && plat::_read(0, &c, 1) == -1 &&
               plat::_isatty(0) == 0;
    }));
}

TEST(Console, AttributesOnlyReachAConsole) {
    // Standard output of a test run is not a terminal.
    if (isatty(1))
        GTEST_SKIP() << "standard output is a terminal";
    plat::ConsoleScreenBufferInfo info{};
    EXPECT_EQ(plat::GetConsoleScreenBufferInfo(plat::GetStdHandle(plat::stdoutputhandle), &info),
              0);
    EXPECT_EQ(info.wAttributes, 0);
    EXPECT_EQ(plat::SetConsoleTextAttribute(plat::GetStdHandle(plat::stdoutputhandle), 0x1f), 0);
}
