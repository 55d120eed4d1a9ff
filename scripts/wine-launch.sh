#!/usr/bin/env bash
# Runs a Windows program under Wine: scripts/wine-launch.sh PROGRAM.exe [ARGS...]
#
# Wine's server creates the program's sockets, so the server has to run in
# the network namespace of the program's peers. The end-to-end tests give
# every test process a namespace of its own; this launcher gives each
# namespace its own Wine prefix and server: the registry copied from one
# prepared prefix, SOCKMERE_WINE_TEMPLATE (/tmp/sockmere-wine unless set,
# made on first use), and its drive C: linked. The server stays up while the
# process that started the launcher lives (a test runs the program several
# times), then it is stopped and the prefix removed. Nothing is printed but
# the program's own output.
set -eu
export WINEDEBUG=${WINEDEBUG:--all}
template=${SOCKMERE_WINE_TEMPLATE:-/tmp/sockmere-wine}
if [ ! -f "$template/system.reg" ]; then
    (
        flock 9
        if [ ! -f "$template/system.reg" ]; then
            WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$template wineboot -i
            WINEPREFIX=$template wineserver -w
        fi
    ) 9>"$template.lock" </dev/null >/dev/null 2>&1
fi
ns=$(stat -L -c %i /proc/self/ns/net)
prefix=$template-ns$ns
if [ ! -d "$prefix" ]; then
    {
        tmp=$(mktemp -d "$prefix.XXXXXX")
        cp -a "$template/dosdevices" "$template"/*.reg "$template/.update-timestamp" "$tmp/"
        ln -s "$template/drive_c" "$tmp/drive_c"
        if mv -T "$tmp" "$prefix"; then
            WINEPREFIX=$prefix wineserver -p
            # The server names its run directory in the prefix: wait until it
            # listens there, or the program would set up a second one.
            for _ in $(seq 100); do
                rundir=$(cat "$prefix/wineserver" 2>/dev/null || true)
                if [ -n "$rundir" ] && compgen -G "${TMPDIR:-/tmp}/$rundir/server-*/socket"; then
                    break
                fi
                sleep 0.05
            done
            owner=$PPID
            # shellcheck disable=SC2016
            setsid -f bash -c '
                while kill -0 "$1" 2>/dev/null; do sleep 1; done
                rundir=$(cat "$2/wineserver" 2>/dev/null || true)
                WINEPREFIX=$2 wineserver -k
                sleep 1
                rm -rf "$2"
                case $rundir in wine-?*) rm -rf "${TMPDIR:-/tmp}/$rundir" ;; esac
            ' watcher "$owner" "$prefix"
        else
            rm -rf "$tmp"
        fi
    } </dev/null >/dev/null 2>&1
fi
export WINEPREFIX=$prefix
exec wine "$@"
