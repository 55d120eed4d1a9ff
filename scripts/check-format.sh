#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says:
#   scripts/check-format.sh          fails, naming each file that differs
#   scripts/check-format.sh --fix    formats those files in place
# The files are those git tracks (*.cc, *.h); outside a git checkout, every
# such file under src/, tests/ and bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = --fix ]; then fix=1; fi
if ! command -v clang-format >/dev/null 2>&1; then
    echo "check-format.sh: clang-format not found (Debian package clang-format)" >&2
    exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cc' '*.h')
else
    mapfile -t files < <(find src tests bench -type f \( -name '*.cc' -o -name '*.h' \) | sort)
fi
if [ ${#files[@]} = 0 ]; then
    echo "check-format.sh: no C++ files found" >&2
    exit 1
fi
if [ $fix = 1 ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
bad=()
for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
    # Show the first differences of each, as clang-format reports them.
    for f in "${bad[@]}"; do
        clang-format --dry-run -Werror "$f" 2>&1 | head -n 12 >&2 || true
    done
    echo "check-format.sh: ${#bad[@]} of ${#files[@]} files differ from .clang-format:" \
        "${bad[*]}; run scripts/check-format.sh --fix" >&2
    exit 1
fi
echo "check-format.sh: all ${#files[@]} C++ files formatted ($(clang-format --version | sed 's/.*version //'))"
