#!/usr/bin/env bash
# Runs the end-to-end tests against the Windows program under Wine:
#   scripts/test-wine.sh [LINUX_BUILD_DIR]   (the default preset's tree if not given)
# Cross-builds sockmere.exe (preset win32, in its tree or SOCKMERE_WIN32_DIR),
# brings the Linux tree's test programs up to date, runs the platform layer's
# contract suite against the Windows backend (contract_runner.exe), then every
# end-to-end test of LINUX_BUILD_DIR through ctest (the tests labelled e2e),
# each test starting the Windows program through scripts/wine-launch.sh.
# Needs g++-mingw-w64-i686, wine and wine32:i386 (Debian, i386 architecture).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
linux=${1:-$(scripts/tree.sh default)}
win=${SOCKMERE_WIN32_DIR:-$(scripts/tree.sh win32)}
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

# Exactly the tests of the end-to-end program: the ones labelled e2e.
SOCKMERE_BIN=$root/$win/sockmere.exe SOCKMERE_LAUNCHER=$root/scripts/wine-launch.sh \
    ctest --test-dir "$linux" -L '^e2e$' -j "$jobs" --output-on-failure --timeout 180 </dev/null
