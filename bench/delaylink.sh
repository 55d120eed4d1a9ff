#!/usr/bin/env bash
# A host behind a delayed link, for the scan over a slow network, made inside
# the benchmark's own network namespace (and two more made here):
#
#   bench/delaylink.sh start DIR MS   the link up, MS milliseconds each way
#   bench/delaylink.sh stop DIR       everything started ended, by pid
#
# The host 10.33.1.2 lives in a namespace of its own (T); the link between it
# and this namespace (10.33.1.1) runs through a third one (W), where two tap
# devices are joined by vde_switch and wirefilter, which delays the frames of
# both directions (the kernel's own delay, netem, may be missing). On the
# host: listeners on ports 22, 80, 443 and 1000, and its firewall drops the
# connection requests to ports 600 to 700; every other port refuses. Every
# process started is noted in DIR/pids; stop ends them by pid.
set -eu
cmd=${1:?usage: delaylink.sh start DIR MS | stop DIR}
dir=${2:?usage: delaylink.sh start DIR MS | stop DIR}

if [ "$cmd" = stop ]; then
    [ -f "$dir/pids" ] || exit 0
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/pids"
    rm -f "$dir/pids"
    exit 0
fi
ms=${3:?usage: delaylink.sh start DIR MS}
for tool in ip vde_switch wirefilter iptables python3; do
    command -v "$tool" >/dev/null || { echo "delaylink: no $tool" >&2; exit 2; }
done
mkdir -p "$dir"
: >"$dir/pids"
# The two namespaces, each held by a process of its own.
unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
wire=$!
unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
host=$!
echo "$wire" >>"$dir/pids"
echo "$host" >>"$dir/pids"
sleep 0.2
ip link add p33s type veth peer name p33sw
ip link add p33t type veth peer name p33tw
ip link set p33sw netns "$wire"
ip link set p33tw netns "$wire"
ip link set p33t netns "$host"
ip addr add 10.33.1.1/24 dev p33s
ip link set p33s up
nsenter -t "$host" -n sh -c '
    ip link set lo up
    ip addr add 10.33.1.2/24 dev p33t
    ip link set p33t up
    iptables -A INPUT -p tcp --syn --dport 600:700 -j DROP'
nsenter -t "$wire" -n sh -c '
    ip link set lo up
    ip tuntap add dev p33a mode tap
    ip tuntap add dev p33b mode tap
    ip link add p33bra type bridge
    ip link add p33brb type bridge
    ip link set p33sw master p33bra
    ip link set p33a master p33bra
    ip link set p33tw master p33brb
    ip link set p33b master p33brb
    for d in p33sw p33tw p33a p33b p33bra p33brb; do ip link set "$d" up; done'
# The switch, a daemon that writes its pid; then the filter.
nsenter -t "$wire" -n vde_switch --daemon --pidfile "$dir/switch.pid" --hub --tap p33a \
    --sock "$dir/sw" </dev/null >"$dir/switch.log" 2>&1
for _ in $(seq 50); do [ -s "$dir/switch.pid" ] && [ -e "$dir/sw/ctl" ] && break; sleep 0.1; done
cat "$dir/switch.pid" >>"$dir/pids"
# The filter's input is held open (at its end it would stop), by a process
# noted as well.
nsenter -t "$wire" -n sh -c "
    sh -c 'echo \$\$ >>$dir/pids; exec sleep infinity' |
        sh -c 'echo \$\$ >>$dir/pids; exec wirefilter -v $dir/sw:tap://p33b -d $ms'" \
    </dev/null >"$dir/filter.log" 2>&1 &
nsenter -t "$host" -n python3 -c '
import os, socket, sys, time
ls = []
for p in (22, 80, 443, 1000):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("10.33.1.2", p))
    s.listen(64)
    ls.append(s)
open(sys.argv[1], "a").write("%d\n" % os.getpid())
time.sleep(86400)' "$dir/pids" </dev/null >"$dir/peers.log" 2>&1 &
# Up when a connect through the link is answered.
for _ in $(seq 100); do
    if python3 -c 'import socket; socket.create_connection(("10.33.1.2", 80), 1).close()' 2>/dev/null; then
        exit 0
    fi
    sleep 0.1
done
echo "delaylink: the host does not answer through the link" >&2
exit 1
