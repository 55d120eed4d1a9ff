#!/usr/bin/env bash
# Builds the program twice, plain and with address and undefined-behaviour
# sanitizers, and runs every test against each build; then the end-to-end
# tests against the Windows build under Wine, when mingw-w64 and Wine are at
# hand, and the fuzz targets for a short, bounded time, when clang is.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 180
scripts/build.sh build-asan -DSOCKMERE_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300
if command -v i686-w64-mingw32-g++ >/dev/null 2>&1 && command -v wine >/dev/null 2>&1; then
    # The same end-to-end tests against the Windows build, under Wine.
    scripts/test-wine.sh build
else
    echo "mingw-w64 or Wine not found: the Windows build's tests skipped"
fi
if command -v clang++ >/dev/null 2>&1; then
    scripts/fuzz.sh "${SOCKMERE_FUZZ_SECONDS:-10}"
else
    echo "clang++ not found: fuzz targets skipped"
fi
echo "all tests passed"
