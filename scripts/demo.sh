#!/usr/bin/env bash
# Builds the program and shows it at work on this machine alone: a loopback
# listener and a client passing a line, then a zero-I/O scan of a few ports.
# Everything runs in a private network namespace, so the ports are surely
# free and nobody else's service is reached: as root one made directly
# (unshare -n), otherwise one inside a user namespace (unshare -rn). Where
# neither can be made, the demo says so and stops without touching the
# machine's shared loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${SOCKMERE_DEMO_NS:-}" ]; then
    scripts/setup.sh demo
    # Only the program is built, in the default tree; that keeps its tests where
    # GoogleTest is installed (the demo needs none), as scripts/test.sh has it.
    tests=OFF
    if [ -f /usr/include/gtest/gtest.h ]; then tests=ON; fi
    cmake --preset default -DSOCKMERE_TESTS=$tests >/dev/null
    cmake --build --preset default --target sockmere >/dev/null
    if ! command -v ip >/dev/null 2>&1; then
        echo "demo skipped: 'ip' (iproute2) is needed to bring up a private loopback"
        exit 0
    fi
    for flags in -n -rn; do
        if [ "$flags" = -n ] && [ "$(id -u)" != 0 ]; then continue; fi
        if unshare "$flags" true 2>/dev/null; then
            exec unshare "$flags" env SOCKMERE_DEMO_NS=1 \
                sh -c 'ip link set lo up && exec bash scripts/demo.sh'
        fi
    done
    why=$(unshare -rn true 2>&1 || true)
    echo "demo skipped: no private network namespace can be made here (unshare -rn: ${why:-failed});"
    echo "it never runs on the machine's shared loopback"
    exit 0
fi
bin=$(scripts/tree.sh default)/sockmere
port=31000
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sockmere-demo.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

echo "== a listener on port $port, and a client that sends it one line"
"$bin" -v -l -p "$port" </dev/null >"$tmp/out" 2>"$tmp/err" &
listener=$!
sleep 0.5
echo "hello from the client" | "$bin" -v -n -w 1 127.0.0.1 "$port"
wait "$listener" || true
echo "-- the listener said:"
cat "$tmp/err"
echo "-- the listener received:"
cat "$tmp/out"

echo
echo "== a zero-I/O scan of ports $((port - 2)) to $((port + 2)), one of them open"
"$bin" -l -p "$port" </dev/null >/dev/null 2>&1 &
listener=$!
sleep 0.5
"$bin" -v -v -n -z 127.0.0.1 "$((port - 2))-$((port + 2))" || true
wait "$listener" || true
