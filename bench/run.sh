#!/usr/bin/env bash
# Builds the program (a Release build) and the benchmark, then runs the
# benchmark in a private network namespace of its own:
#
#   bash bench/run.sh [MiB] [which]
#
# MiB (default 1024) is the size of every receive and send; which is "all"
# (the default) or a comma list of receive, send, scan, echo, idle, windows,
# showable, dropped.
# The environment sets one section's size apart (SOCKMERE_BENCH_RECEIVE_MIB,
# SOCKMERE_BENCH_SEND_MIB, SOCKMERE_BENCH_WINDOWS_MIB) and the other bounds
# (SOCKMERE_BENCH_ROUNDS, SOCKMERE_BENCH_WINDOWS_ROUNDS, SOCKMERE_BENCH_ECHOES,
# SOCKMERE_BENCH_IDLE_SECONDS); bench/main.cc says more.
#
# The windows section (in "all" too) cross-builds the Windows program and the
# plain Winsock loops (preset win32) and runs them under Wine through
# scripts/wine-launch.sh, in the same namespace; without the mingw-w64
# compiler or Wine it says so and is skipped, and the rest runs as before.
#
# As root the namespace comes from `unshare -n`, otherwise from `unshare -rn`
# (a user namespace). Where neither works the benchmark is started outside one,
# says so and refuses to run: nothing of it ever touches the shared loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh bench
mib=${1:-1024}
which=${2:-all}
bench=(build-bench/bench_pump build-bench/sockmere "$mib" "$which")
case ,$which, in
    *,all,* | *,windows,* | *,dropped,*)
        if ! command -v i686-w64-mingw32-g++ >/dev/null 2>&1; then
            echo "bench: no mingw-w64 compiler (i686-w64-mingw32-g++): the Windows section is skipped" >&2
        elif ! scripts/build.sh win32 >/dev/null; then
            echo "bench: the Windows build failed: the Windows section is skipped" >&2
        else
            export SOCKMERE_BENCH_WIN32_DIR=$PWD/build-win32
            export SOCKMERE_BENCH_WINE_LAUNCHER=$PWD/scripts/wine-launch.sh
        fi
        ;;
esac
# The benchmark brings the namespace's loopback up itself when `ip` is missing.
inner='command -v ip >/dev/null 2>&1 && ip link set lo up; exec "$@"'
# The benchmark checks that it runs in a namespace other than this one.
export SOCKMERE_BENCH_OUTER_NETNS
SOCKMERE_BENCH_OUTER_NETNS=$(stat -L -c %i /proc/self/ns/net)
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n env SOCKMERE_BENCH_NETNS="unshare -n" sh -c "$inner" sh "${bench[@]}"
fi
if unshare -rn true 2>/dev/null; then
    exec unshare -rn env SOCKMERE_BENCH_NETNS="unshare -rn" sh -c "$inner" sh "${bench[@]}"
fi
exec env -u SOCKMERE_BENCH_NETNS "${bench[@]}"
