#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined-
# behaviour sanitizers; preset fuzz, in its tree) and runs each for a bounded
# time: every target that cmake/sources.cmake lists, or those named.
# Exits non-zero when a target crashes or a property fails.
#   scripts/fuzz.sh [seconds per target, default 20] [targets at once, default 1] [target...]
# Each target's corpus is kept in the tree (corpus/TARGET): a run starts from
# what the runs before it found and adds to it; after a run that passed, the
# corpus is cut down to the inputs that still add coverage, so that the next
# run, short or long, starts where this one ended without first running
# through inputs that add nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
parallel=${2:-1}
shift $(($# > 2 ? 2 : $#))
dir=$(scripts/tree.sh fuzz)
scripts/build.sh fuzz

if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets <"$dir/fuzz-targets.txt"
fi

# A few seeds per target, so the runs start from the shapes that matter
# (written for the targets of this run only: another run may be cutting
# down the corpus of another target).
seed() {
    case " ${targets[*]} " in *" $1 "*) ;; *) return 0 ;; esac
    mkdir -p "$dir/corpus/$1"
    printf "$3" >"$dir/corpus/$1/$2"
}
# TEXT repeated COUNT times (for seeds longer than a line).
rep() {
    local s= i
    for ((i = 0; i < $2; i++)); do s+=$1; done
    printf '%s' "$s"
}
seed dump_fuzz short '\0\0\0\0\0A'
seed dump_fuzz lines '\370\377\377\377\0200123456789abcdefg\t\377'
seed telnet_fuzz requests '\0\0\0\377\375\001\377\373\003\377\377\375\001\377\372\030\001\377\360\377\375'
seed telnet_fuzz udp '\001\007\0\377\375\001\377\373\003\377\377\375\001\377\372\030\001\377\360\377\375'
seed telnet_fuzz slow "\\0\\0\\007$(rep '\377\375\001' 3000)\\377\\373"
# Three blocks of requests, the socket taking them slowly enough that the
# queue fills to its end.
seed telnet_fuzz wrap "\\0\\0\\050$(rep '\377\375\001' 8190)"
seed ansi_fuzz colours '\007\0\0ab\033[1;31mcd\033[0;44;7mef\033[2J\033[m'
seed ansi_fuzz zero '\007\0\0\033[31mx\0\033[32my\033[4'
# Standard output taking 2 bytes at a time, and every other call nothing.
seed ansi_fuzz paced '\007\0\001abc\033[1mdefg\033[34mhi\033[0mjk'
seed cmdline_fuzz connect '\0-vvn\0-w\0003\0-i\0002\0-p\00080\0-s\000127.0.0.2\0host\00020-25'
seed cmdline_fuzz listen '\001-L\0-u\0-p\0domain\0-g\0gw\0-G\00012\0-o\0dump\0-rtxzd\0--\0-v'
seed cmdline_fuzz refused '\0-q\0-a\0-G\0006\0-i\00065536\0-w\0000\0-p'
seed console_fuzz lines '\0abc\ndef\004\004gh\002ij\n\000k\003l\005\n\004'
seed console_fuzz asked '\001ab\002c\000\nd\003e\n\004x\005y\n'
seed console_fuzz full "\\0$(rep r 8190)\\nz\\n"
seed console_fuzz fullend "\\001$(rep s 8190)\\004\\004\\nt\\004"
seed console_fuzz long "\\0$(rep q 9000)\\nnext\\n"
seed portarg_fuzz range '\00020-25'
seed portarg_fuzz names '\000http-70000'
seed portarg_fuzz udp '\001domain-ntp'
seed services_fuzz file '\007# services\nhttp\t80/tcp www # web\nHTTP 80/udp\r\nbig 65536/tcp\ndiscard 9/udp sink null\n'

# One bounded run of a target, then its corpus cut down; prints the result
# and leaves TARGET.failed in the tree when it fails.
run() {
    local target=$1 log=$dir/$1.log corpus=$dir/corpus/$1
    mkdir -p "$corpus" "$dir/artifacts/$target"
    # The command-line targets print the program's own messages: not shown.
    local quiet=()
    case $target in cmdline_fuzz | portarg_fuzz) quiet=(-close_fd_mask=2) ;; esac
    # The longest input worth making (the target's own bound on it).
    local limit=()
    case $target in services_fuzz) limit=(-max_len=1024) ;; esac
    if ! "$dir/$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 "${quiet[@]}" "${limit[@]}" \
        -artifact_prefix="$dir/artifacts/$target/" "$corpus" >"$log" 2>&1 </dev/null; then
        touch "$dir/$target.failed"
        echo "$target FAILED: see $log and $dir/artifacts/$target/"
        tail -n 40 "$log"
        return
    fi
    local done
    done=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 || true)
    if [ -n "$done" ]; then
        echo "$target: $done" | awk '{ printf "%s (%d runs a second)\n", $0, ($6 > 0 ? $3 / $6 : $3) }'
    else
        echo "$target: $(tail -n 1 "$log")"
    fi
    rm -rf "$corpus.merged"
    mkdir -p "$corpus.merged"
    if "$dir/$target" -merge=1 -timeout=10 -rss_limit_mb=2048 "${quiet[@]}" \
        "$corpus.merged" "$corpus" >"$dir/$target.merge.log" 2>&1 </dev/null &&
        [ -n "$(ls -A "$corpus.merged")" ]; then
        rm -rf "$corpus"
        mv "$corpus.merged" "$corpus"
    else
        rm -rf "$corpus.merged" # the corpus stays as the run left it
    fi
}

echo "== ${targets[*]} (${secs}s each, $parallel at once)"
for target in "${targets[@]}"; do
    rm -f "$dir/$target.failed"
    [ -x "$dir/$target" ] || { echo "no fuzz target $target" >&2; exit 1; }
done
for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run "$target" &
done
wait
status=0
for target in "${targets[@]}"; do
    [ ! -e "$dir/$target.failed" ] || status=1
done
exit $status
