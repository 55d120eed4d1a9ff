#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program (preset win32):
#   scripts/build-win32.sh [DIR]
# gives DIR/sockmere.exe (build-win32 by default), one statically linked file.
# Needs the mingw-w64 cross-compiler (Debian: g++-mingw-w64-i686).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win32}
if [ "${dir%/}" = build-win32 ]; then
    cmake --preset win32 >/dev/null
    cmake --build --preset win32 --target sockmere
else
    cmake --preset win32 -B "$dir" >/dev/null
    cmake --build "$dir" --target sockmere
fi
echo "$dir/sockmere.exe"
