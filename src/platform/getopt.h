// The option parser: one option letter per call, with grouping, attached and
// separate arguments, permutation of options and operands (unless
// POSIXLY_CORRECT is set), "--" and a lone "-", and its own diagnostics on
// standard error; and long options ("--name", "--name=value", "--name
// value") that mix with the letters in the same ways.
#pragma once

namespace plat {

/// Index of the next element of argv to scan; set it to 0 to start afresh.
extern int optind;
/// Non-zero: print diagnostics.
extern int opterr;
/// The letter that caused the last '?'.
extern int optopt;
/// Argument of the last option that takes one.
extern char* optarg;

/// Returns the next option letter, '?' for an unknown letter or a missing
/// argument, or -1 when the options are exhausted; optind then indexes the
/// first operand. Reorders argv so that all operands end up after the options.
int getopt(int argc, char** argv, const char* optstring);

/// A long option: its name, without the leading "--", and whether it takes
/// a value.
struct LongOption {
    const char* name;
    bool argument;
};

/// What getoptlong returns for longopts[i]: longoption + i.
constexpr int longoption = 0x100;

/// getopt, and an element "--name" is the long option of that exact name in
/// longopts (count entries; no abbreviation is taken): longoption plus its
/// index, optarg its value ("--name=value", or else the whole next element,
/// whatever it begins with) or none for an option that takes no value. An
/// unknown name, a missing value and a value given to an option that takes
/// none each print one line naming the option and return '?' (optopt 0).
int getoptlong(int argc, char** argv, const char* optstring, const LongOption* longopts, int count);

} // namespace plat
