#!/usr/bin/env bash
# Lists the functions of src/ that are longer than 60 lines or nest blocks
# more than three deep (the function's own body counts as the first), with
# clang-tidy over both builds' compile commands:
#
#   bash scripts/check-size.sh [file...]
#
# Without files it reads every source of src/: the POSIX ones through
# build/, the Windows ones through build-win32/ (clang in the mingw-w64
# target, with the cross compiler's own include folders); with
# SOCKMERE_WINDOWS=0, or without the cross compiler, only the POSIX ones.
# Builds missing trees first. Exits 1 when a function is over either bound.
set -euo pipefail
cd "$(dirname "$0")/.."
config='{CheckOptions: [{key: readability-function-size.LineThreshold, value: 60},
         {key: readability-function-size.NestingThreshold, value: 3}]}'
checks='-*,readability-function-size'

posix=() win32=()
if (($# > 0)); then
    for f in "$@"; do
        case $f in
            src/platform/win32/*) win32+=("$f") ;;
            *) posix+=("$f") ;;
        esac
    done
else
    mapfile -t posix < <(ls src/*/*.cc src/platform/posix/*.cc | sort -u)
    if [ "${SOCKMERE_WINDOWS:-1}" != 0 ] && command -v i686-w64-mingw32-g++ >/dev/null; then
        mapfile -t win32 < <(ls src/platform/win32/*.cc)
    fi
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ((${#posix[@]} > 0)); then
    [[ -f build/compile_commands.json ]] || scripts/build.sh default >/dev/null
    clang-tidy -quiet -p build --checks="$checks" --config="$config" "${posix[@]}" >>"$out" 2>/dev/null || true
fi
if ((${#win32[@]} > 0)); then
    [[ -f build-win32/compile_commands.json ]] || scripts/build.sh win32 >/dev/null
    extra=(--extra-arg=--target=i686-w64-mingw32)
    while read -r dir; do
        extra+=("--extra-arg=-isystem$dir")
    done < <(i686-w64-mingw32-g++ -E -x c++ - -v </dev/null 2>&1 |
        sed -n '/#include <...> search starts here/,/End of search list/p' | grep '^ ')
    clang-tidy -quiet -p build-win32 "${extra[@]}" --checks="$checks" --config="$config" \
        "${win32[@]}" >>"$out" 2>/dev/null || true
fi
# A source clang cannot read is a failure too, not a pass.
if grep -q 'readability-function-size\|error:' "$out"; then
    grep -E 'warning:|error:|note:' "$out"
    exit 1
fi
echo "check-size: every function within 60 lines and three levels of blocks"
