#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Times volinit on sparse image files against the floor (dd writing the same
# bytes at the same offsets, then a flush, as volinit does) and a peer
# (mke2fs -t ext2 -b 1024 -q on an image of the same size), and prints the ratios.
#
# usage: bench/volinit.sh [path/to/volinit]     (default: build/volinit/volinit)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
volinit=${1:-$here/build/volinit/volinit}
[ -x "$volinit" ] || { echo "no volinit at $volinit (build first)" >&2; exit 1; }
mke2fs=$(command -v mke2fs || echo /sbin/mke2fs)
work=$(mktemp -d "${TMPDIR:-/tmp}/volinit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# Best of $runs: the least disturbed measurement of each command.
best() {
    local runs=$1; shift
    local best_time=""
    for ((i = 0; i < runs; i++)); do
        "$@" prepare
        local t0 t1
        t0=$(now)
        "$@" run
        t1=$(now)
        best_time=$(echo "$t0 $t1 ${best_time:-}" | awk '{d = $2 - $1; if ($3 == "" || d < $3) print d; else print $3}')
    done
    echo "$best_time"
}

fresh() { rm -f "$work/img"; truncate -s $((blocks * 1024)) "$work/img"; }

run_volinit() {
    case $1 in
        prepare) fresh ;;
        run) "$volinit" "${options[@]}" "$work/img" "$blocks" >/dev/null ;;
    esac
}

run_dd() {
    case $1 in
        prepare) fresh ;;
        run)
            dd if="$work/boot.bin" of="$work/img" bs=512 count=1 conv=notrunc status=none
            dd if="$work/meta.bin" of="$work/img" bs=1M seek=1024 oflag=seek_bytes \
                conv=notrunc,fsync status=none
            ;;
    esac
}

run_mke2fs() {
    case $1 in
        prepare) fresh ;;
        run) "$mke2fs" -t ext2 -b 1024 -q -F "$work/img" "$blocks" >/dev/null 2>&1 ;;
    esac
}

printf '%-28s %10s %10s %10s %8s %10s\n' "filesystem" "volinit s" "dd s" "mke2fs s" "vol/dd" "vol/mke2fs"
while read -r label blocks runs peer_runs opts; do
    read -r -a options <<<"$opts"
    [ "$opts" = "-" ] && options=()
    # The bytes volinit writes: the boot block, and blocks 1 to the root
    # directory's zone (the metadata and the root directory follow one another).
    fresh
    fdz=$("$volinit" "${options[@]}" "$work/img" "$blocks" | sed -n 's/^Firstdatazone=\([0-9]*\).*/\1/p')
    dd if="$work/img" of="$work/boot.bin" bs=512 count=1 status=none
    dd if="$work/img" of="$work/meta.bin" bs=1024 skip=1 count="$fdz" status=none

    t_vol=$(best "$runs" run_volinit)
    t_dd=$(best "$runs" run_dd)
    t_mke2fs=$(best "$peer_runs" run_mke2fs)
    echo "$label $t_vol $t_dd $t_mke2fs" |
        awk '{printf "%-28s %10.4f %10.4f %10.4f %8.2f %10.3f\n", $1, $2, $3, $4, $2 / $3, $2 / $4}'
done <<'CASES'
v1-1440-blocks 1440 21 5 -
v1-65535-blocks 65535 21 5 -
v2-1GiB 1048576 11 3 -v
v2-64GiB 67108864 5 1 -v
v2-largest-503291902-blocks 503291902 3 1 -v
CASES
rm -f "$work/img"
