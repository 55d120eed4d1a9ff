// The contract suite's support under GoogleTest: contracts that need a
// standard input of their own run in a child process.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "contract.h"

namespace contract {

namespace {

constexpr int skippedstatus = 77;
constexpr double childlimit = 60; // seconds

/// Puts the input on descriptor 0 of this process; false when it cannot.
bool setstdin(const Input& input) {
    int fd;
    if (input.pipe) {
        int fds[2];
        // The pipe holds all of it at once: the contracts' inputs are small.
        if (input.data.size() > 65536 || pipe(fds) != 0)
            return false;
        std::size_t done = 0;
        while (done < input.data.size()) {
            ssize_t n = write(fds[1], input.data.data() + done, input.data.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        close(fds[1]);
        fd = fds[0];
    } else {
        fd = open("/dev/null", O_RDONLY);
    }
    return fd >= 0 && dup2(fd, 0) == 0 && (fd == 0 || close(fd) == 0);
}

} // namespace

void inchild(const Input& input, void (*body)()) {
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork";
    if (pid == 0) {
        if (!setstdin(input)) {
            std::printf("cannot set up standard input: errno %d\n", errno);
            _exit(2);
        }
        body();
        std::fflush(stdout);
        _exit(testing::Test::IsSkipped() ? skippedstatus : testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(childlimit);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the contract's process did not end within " << childlimit << " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the contract's process was killed by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == skippedstatus)
        GTEST_SKIP() << "skipped in the contract's own process (reason above)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed in the contract's own process (above)";
}

std::string temppath() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/contract-XXXXXX";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    if (fd >= 0)
        close(fd);
    return buf.data();
}

} // namespace contract
