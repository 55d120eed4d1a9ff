#!/usr/bin/env bash
# Configures and builds one tree through its preset of CMakePresets.json:
#   scripts/build.sh PRESET-OR-DIR [cmake options...]
# Presets and their trees: default build/, asan build-asan/, fuzz build-fuzz/,
# win32 build-win32/, bench build-bench/, package build-pkg/; a preset's
# tree may be named in its place (scripts/build.sh build-asan). Any other
# directory is configured like the default tree. Options are passed to the
# configure step (-DNAME=VALUE).
set -euo pipefail
cd "$(dirname "$0")/.."
arg=${1:?usage: scripts/build.sh PRESET-OR-DIR [cmake options...]}
shift
dir=
case ${arg%/} in
    default | build) preset=default ;;
    asan | build-asan) preset=asan ;;
    fuzz | build-fuzz) preset=fuzz ;;
    win32 | build-win32) preset=win32 ;;
    bench | build-bench) preset=bench ;;
    package | build-pkg) preset=package ;;
    *) preset=default dir=${arg%/} ;;
esac
if [ -z "$dir" ]; then
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset"
else
    cmake --preset "$preset" -B "$dir" "$@" >/dev/null
    cmake --build "$dir"
fi
