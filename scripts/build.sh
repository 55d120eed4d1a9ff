#!/usr/bin/env bash
# Configures and builds one tree through its preset of CMakePresets.json,
# which names each preset's tree:
#   scripts/build.sh PRESET-OR-TREE [cmake options...]
#   scripts/build.sh PRESET:DIR [cmake options...]
# A preset's tree may be named in its place (scripts/build.sh build-asan);
# PRESET:DIR configures the preset in another directory, and any other
# directory is configured like the default tree. Options are passed to the
# configure step (-DNAME=VALUE).
set -euo pipefail
cd "$(dirname "$0")/.."
arg=${1:?usage: scripts/build.sh PRESET-OR-TREE [cmake options...]}
shift
case $arg in
    *:*) preset=${arg%%:*} dir=${arg#*:} ;;
    *)
        if cmake -DPRESET="$arg" -P cmake/presets.cmake >/dev/null 2>&1; then
            preset=$arg dir=
        else
            preset=$(cmake -DTREE="${arg%/}" -P cmake/presets.cmake)
            dir=
            if [ -z "$preset" ]; then preset=default dir=${arg%/}; fi
        fi
        ;;
esac
# SOCKMERE_WERROR=1 (the test command sets it) makes every warning an error.
if [ "${SOCKMERE_WERROR:-0}" = 1 ]; then
    set -- "$@" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
fi
if [ -n "$dir" ] && [ "$(cmake -DTREE="${dir%/}" -P cmake/presets.cmake)" = "$preset" ]; then
    dir= # the preset's own tree
fi
if [ -z "$dir" ]; then
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset"
else
    cmake --preset "$preset" -B "$dir" "$@" >/dev/null
    cmake --build "$dir"
fi
