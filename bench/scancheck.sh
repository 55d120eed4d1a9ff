#!/usr/bin/env bash
# Checks that a zero-I/O scan of every port of 127.0.0.1 reports exactly the
# ports listened on: a handful of listeners, then ten scans of 1-65535 in a
# row in order and ten with -r, each compared with the listeners. It runs in a
# private network namespace of its own (unshare -n as root, unshare -rn
# otherwise) and refuses to scan anywhere else.
#   bench/scancheck.sh [runs [program]]   (default 10 runs of build-bench/sockmere)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
prog=${2:-}

if [ "${SCANCHECK_NS:-}" = "" ]; then
    if [ -z "$prog" ]; then
        scripts/build.sh bench >/dev/null
        prog=build-bench/sockmere
    fi
    outer=$(stat -L -c %i /proc/self/ns/net)
    if [ "$(id -u)" = 0 ]; then
        enter=(unshare -n)
    else
        enter=(unshare -rn)
    fi
    exec "${enter[@]}" env SCANCHECK_NS="$outer" bash "$0" "$runs" "$prog"
fi

# Inside: a namespace other than the one started from, with the loopback
# interface alone.
if [ "$(stat -L -c %i /proc/self/ns/net)" = "$SCANCHECK_NS" ] ||
    [ "$(tail -n +3 /proc/net/dev | awk '{print $1}')" != "lo:" ]; then
    echo "scancheck: not in a private network namespace; refusing to scan" >&2
    exit 1
fi
ip link set lo up

# The listeners: low, in the random local ports' range, in the system's own
# range of local ports, and the ends.
ports=(1 22 80 8192 9090 31000 32768 40000 45000 60999 65535)
python3 - "${ports[@]}" <<'PY' &
import select, socket, sys
socks = []
for p in sys.argv[1:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(p)))
    s.listen(128)
    socks.append(s)
open("/dev/stdout", "w").write("ready\n")
while True:
    for s in select.select(socks, [], [])[0]:
        s.accept()[0].close()
PY
listeners=$!
trap 'kill "$listeners" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', 65535), 1).close()" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
want=$(printf '%s\n' "${ports[@]}" | sort -n)

failed=0
for mode in ordered random; do
    flags=(-n -v -z)
    [ "$mode" = random ] && flags+=(-r)
    good=0
    for run in $(seq "$runs"); do
        start=$(date +%s.%N)
        out=$("$prog" "${flags[@]}" 127.0.0.1 1-65535 2>&1) || true
        secs=$(echo "$(date +%s.%N) - $start" | bc)
        got=$(printf '%s\n' "$out" | sed -n 's/^(UNKNOWN) \[127.0.0.1\] \([0-9]*\) (.*) open$/\1/p' |
            sort -n)
        other=$(printf '%s\n' "$out" | grep -v ' open$' | grep -c . || true)
        if [ "$got" = "$want" ] && [ "$other" = 0 ]; then
            good=$((good + 1))
            printf '%s run %2d: exactly the %d listeners (%.2f s)\n' "$mode" "$run" \
                "${#ports[@]}" "$secs"
        else
            failed=1
            printf '%s run %2d: WRONG (%.2f s)\n' "$mode" "$run" "$secs"
            diff <(echo "$want") <(echo "$got") | sed 's/^/    /' || true
            printf '%s\n' "$out" | grep -v ' open$' | head -5 | sed 's/^/    /' || true
        fi
    done
    echo "$mode: $good of $runs runs reported exactly the listeners"
done
exit $failed
