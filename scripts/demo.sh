#!/usr/bin/env bash
# Builds the program and shows it at work on this machine alone: a loopback
# listener and a client passing a line, then a zero-I/O scan of a few ports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build -DSOCKMERE_TESTS=OFF >/dev/null
if [ "$(id -u)" = 0 ] && [ -z "${SOCKMERE_DEMO_NS:-}" ]; then
    # A private loopback of its own, so the ports are surely free.
    exec unshare -n env SOCKMERE_DEMO_NS=1 sh -c 'ip link set lo up && exec bash scripts/demo.sh'
fi
bin=build/sockmere
port=31000

echo "== a listener on port $port, and a client that sends it one line"
"$bin" -v -l -p "$port" </dev/null >/tmp/sockmere-demo.out 2>/tmp/sockmere-demo.err &
listener=$!
sleep 0.5
echo "hello from the client" | "$bin" -v -n -w 1 127.0.0.1 "$port"
wait "$listener" || true
echo "-- the listener said:"
cat /tmp/sockmere-demo.err
echo "-- the listener received:"
cat /tmp/sockmere-demo.out

echo
echo "== a zero-I/O scan of ports $((port - 2)) to $((port + 2)), one of them open"
"$bin" -l -p "$port" </dev/null >/dev/null 2>&1 &
listener=$!
sleep 0.5
"$bin" -v -v -n -z 127.0.0.1 "$((port - 2))-$((port + 2))" || true
wait "$listener" || true
rm -f /tmp/sockmere-demo.out /tmp/sockmere-demo.err
