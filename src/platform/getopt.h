// The option parser: one option letter per call, with grouping, attached and
// separate arguments, permutation of options and operands (unless
// POSIXLY_CORRECT is set), "--" and a lone "-", and its own diagnostics on
// standard error.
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

} // namespace plat
