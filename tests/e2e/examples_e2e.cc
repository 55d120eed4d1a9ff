// The README's examples, run as they stand: each shell block of its
// Examples section, with this build's program first on the PATH, must end
// with status 0 and print what the text block under it shows.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

struct Example {
    std::string script;
    std::string shown; // the output shown under it; empty when none is
};

/// The shell blocks of the README's Examples section, each with the text
/// block that follows it.
std::vector<Example> examples(const std::string& readme) {
    std::vector<Example> found;
    std::size_t at = readme.find("\n## Examples\n");
    const std::size_t end = readme.find("\n## ", at + 1);
    const std::string sh = "```sh\n", text = "```text\n", close = "```\n";
    while (at != std::string::npos && (at = readme.find(sh, at)) < end) {
        at += sh.size();
        std::size_t stop = readme.find(close, at);
        Example e{readme.substr(at, stop - at), ""};
        at = stop + close.size();
        if (readme.compare(at, text.size(), text) == 0) {
            at += text.size();
            stop = readme.find(close, at);
            e.shown = readme.substr(at, stop - at);
            at = stop + close.size();
        }
        found.push_back(e);
    }
    return found;
}

/// True when the lines of out (each without a carriage return at its end)
/// are those of shown, where a line "..." stands for any number of lines.
bool matches(const std::vector<std::string>& out, std::size_t o,
             const std::vector<std::string>& shown, std::size_t s) {
    if (s == shown.size())
        return o == out.size();
    if (shown[s] == "...") {
        for (std::size_t skip = o; skip <= out.size(); ++skip)
            if (matches(out, skip, shown, s + 1))
                return true;
        return false;
    }
    std::string line = o < out.size() ? out[o] : std::string();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return o < out.size() && line == shown[s] && matches(out, o + 1, shown, s + 1);
}

/// Runs script with bash -e in dir, the program's folder first on the
/// PATH, standard output and error both into the file outpath, in a
/// process group of its own that is ended afterwards (a background peer
/// the script left behind with it). Its exit status, -1 when killed.
int runscript(const std::string& script, const std::string& dir, const std::string& outpath) {
    const std::string path = dir + "/example.sh";
    putfile(path, script);
    const std::string bin = binary();
    const std::string folder = bin.substr(0, bin.rfind('/'));
    pid_t pid = fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(dir.c_str()) != 0)
            _exit(126);
        const std::string searched = folder + ":" + std::getenv("PATH");
        ::setenv("PATH", searched.c_str(), 1);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (int d = 3; d < 1024; ++d)
            ::close(d);
        execlp("bash", "bash", "-e", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = reap(pid, 60);
    ::kill(-pid, SIGKILL);
    return status;
}

} // namespace

TEST(Examples, ReadmeCommandsRunAsShown) {
    SKIP_WITHOUT_PRIVATE_NET();
    if (under_wine())
        GTEST_SKIP() << "the examples are shell commands for the Linux program";
    if (binary().substr(binary().rfind('/') + 1) != "sockmere")
        GTEST_SKIP() << "the examples call the program by the name sockmere";
    const std::vector<Example> found = examples(slurp(SOCKMERE_README));
    ASSERT_FALSE(found.empty()) << "no examples in " << SOCKMERE_README;
    const bool python = std::system("command -v python3 >/dev/null 2>&1") == 0;
    for (const Example& e : found) {
        SCOPED_TRACE(e.script);
        if (!python && e.script.find("python3") != std::string::npos) {
            std::printf("skipped, no python3 here:\n%s", e.script.c_str());
            continue;
        }
        char dirname[] = "/tmp/sockmere-example-XXXXXX";
        ASSERT_NE(mkdtemp(dirname), nullptr);
        const std::string dir = dirname, outpath = dir + "/output";
        EXPECT_EQ(runscript(e.script, dir, outpath), 0);
        const std::string out = slurp(outpath);
        if (!e.shown.empty()) {
            EXPECT_TRUE(matches(lines(out), 0, lines(e.shown), 0)) << "printed:\n" << out;
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}
