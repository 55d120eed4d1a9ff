#!/usr/bin/env bash
# Runs a Windows program under Wine: scripts/wine-launch.sh PROGRAM.exe [ARGS...]
#
# Wine's server creates the program's sockets, so the server has to run in
# the network namespace of the program's peers. The end-to-end tests give
# every test process a namespace of its own; this launcher gives the process
# that starts it (a test, which may run the program several times) a Wine
# prefix and server of its own: the registry copied from one prepared
# prefix, SOCKMERE_WINE_TEMPLATE (/tmp/sockmere-wine unless set, made on first
# use), and its drive C: linked. Once that process has ended, the server is
# stopped and the prefix removed. Nothing is printed but the program's own
# output.
set -eu
export WINEDEBUG=${WINEDEBUG:--all}
template=${SOCKMERE_WINE_TEMPLATE:-/tmp/sockmere-wine}

# Start time of process $1 in clock ticks since boot, empty when it is gone:
# with the pid it names one process for good, as pids are reused.
started() {
    local s
    s=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    s=${s##*) }
    # shellcheck disable=SC2086
    set -- $s
    echo "${20}"
}

if [ ! -f "$template/system.reg" ]; then
    (
        flock 9
        if [ ! -f "$template/system.reg" ]; then
            WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$template wineboot -i
            WINEPREFIX=$template wineserver -w
        fi
    ) 9>"$template.lock" </dev/null >/dev/null 2>&1
fi
owner=$PPID
# A launcher whose parent has already gone (it now belongs to init) owns its
# prefix itself: the exec below keeps its pid for the program.
[ "$owner" != 1 ] || owner=$$
ownerstart=$(started "$owner")
ns=$(stat -L -c %i /proc/self/ns/net)
prefix=$template-ns$ns-p$owner-t$ownerstart
if [ ! -d "$prefix" ]; then
    {
        tmp=$(mktemp -d "$prefix.XXXXXX")
        cp -a "$template/dosdevices" "$template"/*.reg "$template/.update-timestamp" "$tmp/"
        ln -s "$template/drive_c" "$tmp/drive_c"
        if mv -T "$tmp" "$prefix"; then
            WINEPREFIX=$prefix wineserver -p
            # Wine starts its own services (services.exe, winedevice.exe
            # and others) with the first program of a server and ends them
            # after the last; started by a program, they keep its standard
            # streams, and a message of theirs (a crash report of one, say)
            # would land in that program's output. So the watcher keeps a
            # program of its own (cmd.exe waiting on an empty pipe) up for
            # the prefix's lifetime, and one silent run here has them
            # started before any program of the tests.
            setsid -f bash -c "$(declare -f started)"'
                exec 3> >(WINEPREFIX=$3 exec wine cmd.exe >/dev/null 2>&1)
                while [ "$(started "$1")" = "$2" ]; do sleep 1; done
                [ -d "$3" ] || exit 0
                rundir=$(cat "$3/wineserver" 2>/dev/null || true)
                WINEPREFIX=$3 wineserver -k
                sleep 1
                rm -rf "$3"
                case $rundir in wine-?*) rm -rf "${TMPDIR:-/tmp}/$rundir" ;; esac
            ' watcher "$owner" "$ownerstart" "$prefix"
            WINEPREFIX=$prefix wine cmd.exe /c exit 0
            touch "$prefix/.booted"
        else
            rm -rf "$tmp"
        fi
    } </dev/null >/dev/null 2>&1
fi
# The server names its run directory in the prefix: wait until it listens
# there and its services are up (both may be the work of a launcher running
# alongside), or the program would set up a second server, or start the
# services with its own output.
for _ in $(seq 400); do
    rundir=$(cat "$prefix/wineserver" 2>/dev/null || true)
    if [ -n "$rundir" ] && [ -f "$prefix/.booted" ] &&
        compgen -G "${TMPDIR:-/tmp}/$rundir/server-*/socket" >/dev/null; then
        break
    fi
    sleep 0.05
done
export WINEPREFIX=$prefix
exec wine "$@"
