#!/usr/bin/env bash
# Runs every test: installs what is missing (scripts/setup.sh test), checks
# the formatting of the C++ files, builds the program twice, plain (preset
# default) and with address and undefined-behaviour sanitizers (preset
# asan), and runs every test against each build, checks that functions stay
# short and shallow (scripts/check-size.sh); then
# checks the Debian package with lintian, runs the end-to-end tests against
# the Windows build under Wine (unless SOCKMERE_WINDOWS=0), and the fuzz
# targets for a short, bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
# Every build of the run is warning-free: a warning fails it.
export SOCKMERE_WERROR=1
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
scripts/check-format.sh
scripts/build.sh default
ctest --preset default -j "$jobs"
scripts/build.sh asan
ctest --preset asan -j "$jobs"
# No function of src/ over 60 lines or three levels of blocks, on either build.
scripts/check-size.sh
# The benchmark driver is built (never run) so that it stays warning-free.
scripts/build.sh bench >/dev/null

# The package: lintian (Debian's own checker) finds no error and no warning.
deb=$(scripts/package.sh)
echo "lintian $deb"
lintian --fail-on error,warning "$deb"

if [ "${SOCKMERE_WINDOWS:-1}" != 0 ]; then
    # The same end-to-end tests against the Windows build, under Wine.
    scripts/test-wine.sh
else
    echo "SOCKMERE_WINDOWS=0: the Windows build's tests skipped"
fi
scripts/fuzz.sh "${SOCKMERE_FUZZ_SECONDS:-10}"
echo "all tests passed"
