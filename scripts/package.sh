#!/usr/bin/env bash
# Builds the Debian package of the program, its manual page, copyright
# file and changelog in the tree of the preset package and prints the path of
# the .deb: scripts/package.sh
# Needs dpkg-shlibdeps (Debian package dpkg-dev) to compute the dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(scripts/tree.sh package)
if ! command -v dpkg-shlibdeps >/dev/null 2>&1; then
    echo "package.sh: dpkg-shlibdeps not found; install dpkg-dev" >&2
    exit 1
fi
scripts/build.sh package >/dev/null
rm -f "$dir"/sockmere_*.deb
if ! (cd "$dir" && cpack -G DEB >cpack.log 2>&1); then
    cat "$dir/cpack.log" >&2
    exit 1
fi
debs=("$dir"/sockmere_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "package.sh: cpack made no single sockmere_*.deb in $dir" >&2
    exit 1
fi
realpath "${debs[0]}"
