// The option parser: grouping, arguments, permutation, "--", "-" and the
// diagnostics, against the program's own option string; and long options
// mixed in with them.
#include "platform/getopt.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr const char* letters = "adg:G:hi:lLno:p:rs:tuvw:zx";
constexpr plat::LongOption longs[] = {{"wait", true}, {"half-close", false}, {"half", false}};

struct Case {
    const char* what;
    std::vector<std::string> args; // after argv[0]
    bool posixly;
    const char* returned;    // each result: letter, "=arg", or "?(letter)"
    const char* operands;    // argv[optind..argc) once -1 came
    const char* diagnostics; // what went to standard error
    int opterr = 1;
    bool withlongs = false; // the parser also knows longs
};

struct Outcome {
    std::string returned, operands, diagnostics;
};

/// Parses the arguments from a fresh start, with program name "prog".
Outcome parse(const Case& c) {
    std::vector<std::string> store = {"prog"};
    store.insert(store.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(store.size());

    if (c.posixly)
        setenv("POSIXLY_CORRECT", "1", 1);
    else
        unsetenv("POSIXLY_CORRECT");
    plat::optind = 0;
    plat::opterr = c.opterr;
    Outcome out;
    testing::internal::CaptureStderr();
    for (int calls = 0; calls < 50; ++calls) {
        int r = c.withlongs ? plat::getoptlong(argc, argv.data(), letters, longs, 3)
                            : plat::getopt(argc, argv.data(), letters);
        if (r == -1)
            break;
        if (!out.returned.empty())
            out.returned += ' ';
        if (r >= plat::longoption) {
            out.returned += std::string("--") + longs[r - plat::longoption].name;
            if (plat::optarg != nullptr)
                out.returned += std::string("=") + plat::optarg;
        } else if (r == '?') {
            out.returned += "?(";
            if (plat::optopt != 0) // 0 after a long option
                out.returned += static_cast<char>(plat::optopt);
            out.returned += ')';
        } else {
            out.returned += static_cast<char>(r);
            if (plat::optarg != nullptr)
                out.returned += std::string("=") + plat::optarg;
        }
    }
    out.diagnostics = testing::internal::GetCapturedStderr();
    for (int i = plat::optind; i < argc; ++i)
        out.operands += (out.operands.empty() ? "" : " ") + std::string(argv[i]);
    unsetenv("POSIXLY_CORRECT");
    plat::opterr = 1;
    return out;
}

const Case cases[] = {
    {"grouped letters", {"-vvn", "-z"}, false, "v v n z", "", ""},
    {"attached argument", {"-p80", "host"}, false, "p=80", "host", ""},
    {"separate argument", {"-p", "80", "host"}, false, "p=80", "host", ""},
    {"argument after a group", {"-vp80", "-vs", "x"}, false, "v p=80 v s=x", "", ""},
    {"argument that begins with a dash", {"-p", "-v", "h"}, false, "p=-v", "h", ""},
    {"\"--\" taken as an argument", {"-w", "--", "h"}, false, "w=--", "h", ""},
    {"options after operands",
     {"host", "80", "-v", "-p", "1", "x", "-n"},
     false,
     "v p=1 n",
     "host 80 x",
     ""},
    {"operands keep their order", {"a", "-v", "b", "c", "-z", "d"}, false, "v z", "a b c d", ""},
    {"last option lacks its argument past operands",
     {"host", "-p"},
     false,
     "?(p)",
     "host",
     "prog: option requires an argument -- p\n"},
    {"POSIXLY_CORRECT stops at the first operand",
     {"-v", "host", "80", "-n"},
     true,
     "v",
     "host 80 -n",
     ""},
    {"POSIXLY_CORRECT with an operand first", {"host", "-v"}, true, "", "host -v", ""},
    {"\"--\" ends the options", {"-v", "--", "-n", "x"}, false, "v", "-n x", ""},
    {"\"--\" after skipped operands", {"a", "-v", "--", "-n"}, false, "v", "a -n", ""},
    {"\"--\" alone", {"--"}, false, "", "", ""},
    {"\"--\" with POSIXLY_CORRECT", {"-v", "--", "-n"}, true, "v", "-n", ""},
    {"a lone dash is an operand", {"-", "-v", "x"}, false, "v", "- x", ""},
    {"a lone dash stops POSIXLY_CORRECT reading", {"-", "-v"}, true, "", "- -v", ""},
    {"unknown letter", {"-q", "h"}, false, "?(q)", "h", "prog: invalid option -- q\n"},
    {"unknown letter, POSIXLY_CORRECT", {"-q"}, true, "?(q)", "", "prog: illegal option -- q\n"},
    {"colon is no option", {"-:"}, false, "?(:)", "", "prog: invalid option -- :\n"},
    {"unknown letter inside a group",
     {"-vqn"},
     false,
     "v ?(q) n",
     "",
     "prog: invalid option -- q\n"},
    {"missing argument at the end",
     {"-vp"},
     false,
     "v ?(p)",
     "",
     "prog: option requires an argument -- p\n"},
    {"missing argument, POSIXLY_CORRECT",
     {"-w"},
     true,
     "?(w)",
     "",
     "prog: option requires an argument -- w\n"},
    {"diagnostics off", {"-q", "-p"}, false, "?(q) ?(p)", "", "", 0},
    {"no arguments", {}, false, "", "", ""},
    {"without long options, a long one is letters",
     {"--wait"},
     false,
     "?(-) w=ait",
     "",
     "prog: invalid option -- -\n"},
};

// Each case with the long options wait (a value), half-close and half.
const Case longcases[] = {
    {"long option alone", {"--half-close", "h"}, false, "--half-close", "h", ""},
    {"value after =", {"--wait=5", "h"}, false, "--wait=5", "h", ""},
    {"empty value after =", {"--wait="}, false, "--wait=", "", ""},
    {"value apart", {"--wait", "5", "h"}, false, "--wait=5", "h", ""},
    {"value apart that begins with a dash", {"--wait", "-v", "h"}, false, "--wait=-v", "h", ""},
    {"value holding =", {"--wait=a=b"}, false, "--wait=a=b", "", ""},
    {"exact name, not a prefix", {"--half"}, false, "--half", "", ""},
    {"mixed with letters and operands",
     {"host", "--wait", "3", "-v", "80", "--half-close", "-p1"},
     false,
     "--wait=3 v --half-close p=1",
     "host 80",
     ""},
    {"after \"--\" an operand", {"-v", "--", "--wait", "5"}, false, "v", "--wait 5", ""},
    {"POSIXLY_CORRECT stops at the first operand",
     {"--half-close", "host", "--wait", "5"},
     true,
     "--half-close",
     "host --wait 5",
     ""},
    {"unknown name", {"--nope", "h"}, false, "?()", "h", "prog: unrecognized option '--nope'\n"},
    {"unknown name with a value",
     {"--nope=1"},
     false,
     "?()",
     "",
     "prog: unrecognized option '--nope=1'\n"},
    {"a prefix is unknown",
     {"--wai", "5"},
     false,
     "?()",
     "5",
     "prog: unrecognized option '--wai'\n"},
    {"missing value",
     {"h", "--wait"},
     false,
     "?()",
     "h",
     "prog: option '--wait' requires an argument\n"},
    {"value to an option that takes none",
     {"--half-close=1", "-v"},
     false,
     "?() v",
     "",
     "prog: option '--half-close' doesn't allow an argument\n"},
    {"a letter group is no long option",
     {"-v-"},
     false,
     "v ?(-)",
     "",
     "prog: invalid option -- -\n"},
    {"diagnostics off", {"--nope", "--wait"}, false, "?() ?()", "", "", 0},
};

TEST(Getopt, Table) {
    for (const Case& c : cases) {
        Outcome got = parse(c);
        EXPECT_EQ(got.returned, c.returned) << c.what;
        EXPECT_EQ(got.operands, c.operands) << c.what;
        EXPECT_EQ(got.diagnostics, c.diagnostics) << c.what;
    }
}

TEST(Getopt, LongOptions) {
    for (Case c : longcases) {
        c.withlongs = true;
        Outcome got = parse(c);
        EXPECT_EQ(got.returned, c.returned) << c.what;
        EXPECT_EQ(got.operands, c.operands) << c.what;
        EXPECT_EQ(got.diagnostics, c.diagnostics) << c.what;
    }
}

TEST(Getopt, RestartInsideAGroupStartsAfresh) {
    std::string a0 = "prog", a1 = "-vvv", b1 = "-n";
    char* first[] = {a0.data(), a1.data(), nullptr};
    char* second[] = {a0.data(), b1.data(), nullptr};
    plat::optind = 0;
    ASSERT_EQ(plat::getopt(2, first, letters), 'v');
    plat::optind = 0;
    EXPECT_EQ(plat::getopt(2, second, letters), 'n');
    EXPECT_EQ(plat::getopt(2, second, letters), -1);
    EXPECT_EQ(plat::optind, 2);
    EXPECT_EQ(plat::getopt(2, second, letters), -1) << "stays exhausted";
}

} // namespace
