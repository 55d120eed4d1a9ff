#!/usr/bin/env bash
# Runs the end-to-end tests against the Windows program under Wine:
#   scripts/test-wine.sh [LINUX_BUILD_DIR]        (build by default)
# Cross-builds build-win32/sockmere.exe, brings the Linux tree's test programs
# up to date, runs the platform layer's contract suite against the Windows
# backend (build-win32/contract_runner.exe), then every end-to-end test of
# LINUX_BUILD_DIR/e2e_tests through ctest, each test starting the Windows
# program through scripts/wine-launch.sh.
# Needs g++-mingw-w64-i686, wine and wine32:i386 (Debian, i386 architecture).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
linux=${1:-build}
win=${SOCKMERE_WIN32_DIR:-build-win32}
jobs=${SOCKMERE_JOBS:-$(( $(nproc) > 8 ? 8 : $(nproc) ))}
export WINEDEBUG=${WINEDEBUG:--all}
export SOCKMERE_WINE_TEMPLATE=${SOCKMERE_WINE_TEMPLATE:-/tmp/sockmere-wine}
template=$SOCKMERE_WINE_TEMPLATE

scripts/build-win32.sh "$win" >/dev/null
scripts/build.sh "$linux"

# The prepared prefix that every test's own prefix links to.
if [ ! -f "$template/system.reg" ]; then
    start=$(date +%s)
    # No Mono and no Gecko: a console program needs neither, and nothing asks.
    WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$template wineboot -i </dev/null >/dev/null 2>&1
    WINEPREFIX=$template wineserver -w
    echo "wine prefix $template made in $(( $(date +%s) - start ))s"
fi

# The launcher's prefixes whose owners have ended, and their servers (the
# launcher's own watchers remove them too, a second later).
clean() {
    local p owner start now rundir
    for p in "$template"-ns*-p*-t*; do
        [ -d "$p" ] || continue
        owner=${p##*-p}
        start=${owner##*-t}
        owner=${owner%%-t*}
        now=$(cut -d' ' -f22 "/proc/$owner/stat" 2>/dev/null || true)
        [ "$now" = "$start" ] && continue
        WINEPREFIX=$p wineserver -k >/dev/null 2>&1 || true
        rundir=$(cat "$p/wineserver" 2>/dev/null || true)
        case $rundir in wine-?*) rm -rf "${TMPDIR:-/tmp}/$rundir" ;; esac
        rm -rf "$p"
    done
}
clean
trap clean EXIT

# The platform layer's contract suite against the Windows backend: the same
# list of checks that ctest runs against the POSIX backend.
cmake --build "$win" --target contract_runner >/dev/null
scripts/wine-launch.sh "$win/contract_runner.exe"

# Exactly the tests of the end-to-end program, by their full names.
names=$("$linux/e2e_tests" --gtest_list_tests | awk '
    /^[^ ]/ { suite = $1; next }
    { print suite $1 }')
regex="^($(echo "$names" | sed 's/\./\\./g' | paste -sd '|'))\$"

SOCKMERE_BIN=$root/$win/sockmere.exe SOCKMERE_LAUNCHER=$root/scripts/wine-launch.sh \
    ctest --test-dir "$linux" -R "$regex" -j "$jobs" --output-on-failure --timeout 180 </dev/null
