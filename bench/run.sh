#!/usr/bin/env bash
# Builds the program and the benchmark, then runs the benchmark in a private
# network namespace: bench/run.sh [MiB [receive|send|scan]]   (default 1024, all)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh bench
mib=${1:-1024}
only=${2:-}
if [ "$(id -u)" = 0 ]; then
    exec unshare -n sh -c "ip link set lo up && build-bench/bench_pump build-bench/sockmere $mib $only"
fi
echo "not root: running on the shared loopback" >&2
exec build-bench/bench_pump build-bench/sockmere "$mib" $only
