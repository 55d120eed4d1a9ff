#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program: scripts/build-win32.sh [DIR]
# gives DIR/sockmere.exe (build-win32 by default), one statically linked file.
# Needs the mingw-w64 cross-compiler (Debian: g++-mingw-w64-i686).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win32}
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
        -DCMAKE_BUILD_TYPE=Release -DSOCKMERE_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target sockmere
echo "$dir/sockmere.exe"
