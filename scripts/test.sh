#!/usr/bin/env bash
# Builds the program twice, plain and with address and undefined-behaviour
# sanitizers, and runs every test against each build; then runs the fuzz
# targets for a short, bounded time when clang is at hand.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 180
scripts/build.sh build-asan -DSOCKMERE_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300
if command -v clang++ >/dev/null 2>&1; then
    scripts/fuzz.sh "${SOCKMERE_FUZZ_SECONDS:-10}"
else
    echo "clang++ not found: fuzz targets skipped"
fi
echo "all tests passed (plain and sanitized)"
