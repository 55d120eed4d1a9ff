#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program: scripts/build.sh with the preset
# win32, in its own tree or in DIR:
#   scripts/build-win32.sh [DIR]
# and prints the path of the result, DIR/sockmere.exe, one statically linked
# file. Needs the mingw-w64 cross-compiler (Debian: g++-mingw-w64-i686).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-$(scripts/tree.sh win32)}
scripts/build.sh "win32:$dir"
echo "${dir%/}/sockmere.exe"
