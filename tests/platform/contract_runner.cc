// The contract suite's runner in the Windows program (the cross build has no
// test framework):
//   contract_runner.exe [TEXT]       runs every contract whose full name
//                                    (Group.Name) contains TEXT, all by default
//   contract_runner.exe --one NAME   runs one contract in this process
// Each contract runs in a process of its own, with the null device or a pipe
// as its standard input, so that one contract's state (a closed standard
// input, a started library) never reaches the next. Prints a line for each
// contract, each failed check and a closing count; exits with 1 when any
// contract failed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract.h"

namespace contract {

namespace {

struct Entry {
    std::string name; // Group.Name
    Body body;
    InputFn input;
};

constexpr int skippedstatus = 77;
constexpr DWORD childlimit = 60000; // milliseconds

std::vector<Entry>& entries() {
    static std::vector<Entry> list;
    return list;
}

int failures = 0;
bool skipped = false;

/// An inheritable copy of a handle of this process, or null.
HANDLE inheritable(HANDLE h) {
    HANDLE copy = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE ||
        ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS) == 0)
        return nullptr;
    return copy;
}

/// Runs one contract in a child process; its exit status, or -1 when it
/// could not start or did not end in time.
int runchild(const Entry& e) {
    char self[MAX_PATH];
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string cmd(1, '"');
    cmd.append(self).append("\" --one ").append(e.name);
    Input input = e.input != nullptr ? e.input() : nullin();

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = nullptr;
    HANDLE feed = nullptr;
    if (input.pipe) {
        if (::CreatePipe(&in, &feed, &sa, 65536) == 0)
            return -1;
        ::SetHandleInformation(feed, HANDLE_FLAG_INHERIT, 0);
    } else {
        in = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = inheritable(::GetStdHandle(STD_OUTPUT_HANDLE));
    si.hStdError = inheritable(::GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION pi{};
    std::fflush(stdout);
    BOOL started =
        ::CreateProcessA(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    for (HANDLE h : {in, si.hStdOutput, si.hStdError})
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    if (feed != nullptr) {
        // The child reads while the rest is written; then the pipe ends.
        std::size_t done = 0;
        while (started && done < input.data.size()) {
            DWORD n = 0;
            if (::WriteFile(feed, input.data.data() + done,
                            static_cast<DWORD>(input.data.size() - done), &n, nullptr) == 0)
                break;
            done += n;
        }
        ::CloseHandle(feed);
    }
    if (!started) {
        std::printf("cannot start %s: error %lu\n", cmd.c_str(), ::GetLastError());
        return -1;
    }
    DWORD status = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(pi.hProcess, childlimit) != WAIT_OBJECT_0) {
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, childlimit);
        std::printf("%s did not end within %lu s\n", e.name.c_str(), childlimit / 1000);
    } else {
        ::GetExitCodeProcess(pi.hProcess, &status);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(status);
}

/// Runs the named contract here; the process's exit status.
int runone(const char* name) {
    for (const Entry& e : entries())
        if (e.name == name) {
            e.body();
            std::fflush(stdout);
            return failures > 0 ? 1 : skipped ? skippedstatus : 0;
        }
    std::printf("no contract %s\n", name);
    return 2;
}

} // namespace

bool enrol(const char* group, const char* name, Body body, InputFn input) {
    entries().push_back(Entry{std::string(group) + "." + name, body, input});
    return true;
}

void fail(const char* file, int line, const std::string& what) {
    ++failures;
    std::printf("%s:%d: failed: %s\n", file, line, what.c_str());
}

void skip(const char* reason) {
    skipped = true;
    std::printf("skipped: %s\n", reason);
}

std::string temppath() {
    char dir[MAX_PATH];
    char path[MAX_PATH];
    ::GetTempPathA(sizeof dir, dir);
    ::GetTempFileNameA(dir, "ctr", 0, path);
    return path;
}

} // namespace contract

int main(int argc, char** argv) {
    using namespace contract;
    if (argc == 3 && std::strcmp(argv[1], "--one") == 0)
        return runone(argv[2]);
    const char* filter = argc > 1 ? argv[1] : "";
    int passed = 0, skips = 0, failed = 0;
    for (const Entry& e : entries()) {
        if (e.name.find(filter) == std::string::npos)
            continue;
        int status = runchild(e);
        if (status == 0) {
            ++passed;
            std::printf("[       OK ] %s\n", e.name.c_str());
        } else if (status == skippedstatus) {
            ++skips;
            std::printf("[  SKIPPED ] %s\n", e.name.c_str());
        } else {
            ++failed;
            std::printf("[  FAILED  ] %s (status %d)\n", e.name.c_str(), status);
        }
        std::fflush(stdout);
    }
    std::printf("contract_runner: %d passed, %d skipped, %d failed\n", passed, skips, failed);
    return failed == 0 && passed + skips > 0 ? 0 : 1;
}
