#!/usr/bin/env bash
# Prints the build tree of a preset as CMakePresets.json names it, relative
# to the source tree: scripts/tree.sh asan gives build-asan. Fails on a name
# that is no preset to build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -DPRESET="${1:?usage: scripts/tree.sh PRESET}" -P cmake/presets.cmake
