#!/usr/bin/env bash
# Builds the program and shows it at work on this machine alone: it runs each
# example of the README's Examples section as it stands (a web server asked
# for a page, a scan, a file sent and received, a UDP exchange, a listener
# serving a file), printing each command block and what it printed.
# Everything runs in a private network namespace, so the ports are surely
# free and nobody else's service is reached: as root one made directly
# (unshare -n), otherwise one inside a user namespace (unshare -rn). Where
# neither can be made, the demo says so and stops without touching the
# machine's shared loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${SOCKMERE_DEMO_NS:-}" ]; then
    scripts/setup.sh demo
    # Only the program is built, with the default preset's settings in a tree
    # of the demo's own: whatever made build/ (a plain `cmake -S . -B build`
    # makes a tree of another generator, which the preset refuses to
    # configure again), the demo neither depends on it nor changes it.
    cmake --preset default -B build-demo -DSOCKMERE_TESTS=OFF >/dev/null
    cmake --build build-demo --target sockmere >/dev/null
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
bin=$PWD/build-demo/sockmere
readme=$PWD/README.md
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sockmere-demo.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export PATH="$(cd "$(dirname "$bin")" && pwd):$PATH"

# The shell blocks of the Examples section, one file each.
awk -v dir="$tmp" '
    /^## / { inside = ($0 == "## Examples") }
    inside && /^```sh$/ { n++; file = sprintf("%s/example%d.sh", dir, n); next }
    file != "" && /^```$/ { close(file); file = ""; next }
    file != "" { print > file }
' "$readme"

for example in "$tmp"/example*.sh; do
    echo "== $(basename "$example" .sh)"
    sed 's/^/$ /' "$example"
    if grep -q python3 "$example" && ! command -v python3 >/dev/null 2>&1; then
        echo "-- skipped: it needs python3"
        continue
    fi
    echo "-- printed:"
    (cd "$tmp" && bash -e "$example" </dev/null 2>&1) || echo "-- ended with status $?"
    echo
done
