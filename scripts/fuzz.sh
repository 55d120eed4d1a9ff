#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined-
# behaviour sanitizers; preset fuzz, in its tree) and runs each for a bounded
# time: every target that cmake/sources.cmake lists.
# Exits non-zero when a target crashes or a property fails.
#   scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
dir=$(scripts/tree.sh fuzz)
scripts/build.sh fuzz

# A few seeds per target, so the runs start from the shapes that matter.
seed() { mkdir -p "$dir/corpus/$1"; printf "$3" >"$dir/corpus/$1/$2"; }
seed dump_fuzz short '\0\0\0\0\0A'
seed dump_fuzz lines '\370\377\377\377\0200123456789abcdefg\t\377'
seed telnet_fuzz requests '\377\375\001\377\373\003\377\377\375\001\377\372\030\001\377\360\377\375'
seed ansi_fuzz colours '\007\0ab\033[1;31mcd\033[0;44;7mef\033[2J\033[m'
seed ansi_fuzz zero '\007\0\033[31mx\0\033[32my\033[4'
seed cmdline_fuzz connect '\0-vvn\0-w\0003\0-i\0002\0-p\00080\0-s\000127.0.0.2\0host\00020-25'
seed cmdline_fuzz listen '\001-L\0-u\0-p\0domain\0-g\0gw\0-G\00012\0-o\0dump\0-rtxzd\0--\0-v'
seed cmdline_fuzz refused '\0-q\0-a\0-G\0006\0-i\00065536\0-w\0000\0-p'
seed portarg_fuzz range '\00020-25'
seed portarg_fuzz names '\000http-70000'
seed portarg_fuzz udp '\001domain-ntp'
seed services_fuzz file '\007# services\nhttp\t80/tcp www # web\nHTTP 80/udp\r\nbig 65536/tcp\ndiscard 9/udp sink null\n'

status=0
mapfile -t targets <"$dir/fuzz-targets.txt"
for target in "${targets[@]}"; do
    echo "== $target (${secs}s)"
    mkdir -p "$dir/corpus/$target" "$dir/artifacts/$target"
    # The command-line targets print the program's own messages: not shown.
    quiet=()
    case $target in cmdline_fuzz | portarg_fuzz) quiet=(-close_fd_mask=2) ;; esac
    if ! "$dir/$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 "${quiet[@]}" \
        -artifact_prefix="$dir/artifacts/$target/" "$dir/corpus/$target" \
        >"$dir/$target.log" 2>&1; then
        echo "$target FAILED: see $dir/$target.log and $dir/artifacts/$target/"
        tail -n 40 "$dir/$target.log"
        status=1
    else
        grep -E '^Done [0-9]+ runs' "$dir/$target.log" || tail -n 1 "$dir/$target.log"
    fi
done
exit $status
