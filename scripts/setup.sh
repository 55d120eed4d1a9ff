#!/usr/bin/env bash
# Makes sure this machine has what one of the README's commands needs:
#   scripts/setup.sh demo   what scripts/demo.sh needs: CMake, g++, Ninja,
#                           and ip for its private network
#   scripts/setup.sh test   what scripts/test.sh needs: the above, and
#                           GoogleTest, groff (the manual page checks), the
#                           services file (netbase), clang-format, clang-tidy
#                           (the function-size check), clang with its fuzzer
#                           runtime, dpkg-dev and lintian (the
#                           package check), and the mingw-w64 cross compiler
#                           and Wine for the Windows build
# What is missing is installed from Debian's packages when this runs as
# root; otherwise it stops at once and prints the commands to run as root.
# SOCKMERE_WINDOWS=0 leaves the Windows build out of "test".
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:?usage: scripts/setup.sh demo|test}
case $what in demo | test) ;; *)
    echo "usage: scripts/setup.sh demo|test" >&2
    exit 2
    ;;
esac

has() { command -v "$1" >/dev/null 2>&1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; }
# clang links a libFuzzer target: the fuzzer and sanitizer runtimes are there.
fuzzer_links() {
    local dir status
    has clang++ || return 1
    dir=$(mktemp -d)
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
        >"$dir/t.cc"
    status=0
    clang++ -fsanitize=fuzzer,address,undefined "$dir/t.cc" -o "$dir/t" >/dev/null 2>&1 || status=1
    rm -rf "$dir"
    return $status
}

# Each Debian package that is missing, found by what it brings.
missing=()
i386=0
check() {
    local pkg=$1
    shift
    "$@" || missing+=("$pkg")
}
survey() {
    missing=()
    i386=0
    check cmake has cmake
    check g++ has g++
    check ninja-build has ninja
    check iproute2 has ip
    [ "$what" = test ] || return 0
    check libgtest-dev test -f /usr/include/gtest/gtest.h
    check groff-base has groff
    check netbase test -f /etc/services
    check clang-format has clang-format
    check clang-tidy has clang-tidy
    if ! fuzzer_links; then
        missing+=(clang libclang-rt-dev)
    fi
    check dpkg-dev has dpkg-shlibdeps
    check lintian has lintian
    [ "${SOCKMERE_WINDOWS:-1}" != 0 ] || return 0
    check g++-mingw-w64-i686 has i686-w64-mingw32-g++
    check wine has wine
    check wine32:i386 installed wine32:i386
    if [[ " ${missing[*]} " == *" wine32:i386 "* ]] &&
        ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386; then
        i386=1
    fi
}

survey
if [ ${#missing[@]} = 0 ]; then
    exit 0
fi
commands=()
[ $i386 = 0 ] || commands+=("dpkg --add-architecture i386")
commands+=("apt-get update" "apt-get install -y --no-install-recommends ${missing[*]}")

if [ "$(id -u)" != 0 ] || ! has apt-get; then
    {
        echo "setup.sh: the $what command needs Debian packages that are missing: ${missing[*]}"
        echo "run as root (or run the command itself as root, which installs them):"
        printf '    %s\n' "${commands[@]}"
        if [ "$what" = test ] && [ "${SOCKMERE_WINDOWS:-1}" != 0 ]; then
            echo "(SOCKMERE_WINDOWS=0 leaves the Windows build and its packages out)"
        fi
    } >&2
    exit 1
fi

echo "setup.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
[ $i386 = 0 ] || dpkg --add-architecture i386
apt-get update -qq </dev/null
apt-get install -q -y --no-install-recommends "${missing[@]}" </dev/null
survey
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup.sh: still missing after apt-get install: ${missing[*]}" >&2
    exit 1
fi
