#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Times volinit on sparse image files against the floor (dd writing the same
# bytes at the same offsets in 1 MiB writes, then a flush, as volinit does) and
# a peer (mke2fs -t ext2 -q with the same block size on an image of the same
# size), and prints the ratios, the bytes written and volinit's peak resident
# size. volinit and dd run side by side, round by round, so both see the same
# machine; the best round of each counts. Then, for each case, what each step
# before the first write costs (volinit_step_costs, built beside volinit),
# and the cost of starting the program at all (volinit -V).
#
# usage: bench/volinit.sh [path/to/volinit] [CASE-REGEX]
#        (default: build/volinit/volinit, every case)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
volinit=${1:-$here/build/volinit/volinit}
only=${2:-.}
[ -x "$volinit" ] || { echo "no volinit at $volinit (build first)" >&2; exit 1; }
step_costs=$(dirname "$volinit")/volinit_step_costs
[ -x "$step_costs" ] || step_costs=""
mke2fs=$(command -v mke2fs || echo /sbin/mke2fs)
work=$(mktemp -d "${TMPDIR:-/tmp}/volinit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The seconds one run of a command takes (after its preparation).
once() {
    "$@" prepare
    # Read without starting a process, so the clock costs nothing measurable.
    local t0 t1
    t0=$EPOCHREALTIME
    "$@" run
    t1=$EPOCHREALTIME
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

# Best of $runs rounds for volinit and dd in turn, and for mke2fs in the
# first $peer_runs rounds: sets t_vol, t_dd and t_mke2fs.
side_by_side() {
    local runs=$1 peer_runs=$2
    t_vol="" t_dd="" t_mke2fs=""
    for ((i = 0; i < runs; i++)); do
        t_vol=$(least "$t_vol" "$(once run_volinit)")
        t_dd=$(least "$t_dd" "$(once run_dd)")
        if ((i < peer_runs)); then
            t_mke2fs=$(least "$t_mke2fs" "$(once run_mke2fs)")
        fi
    done
    [ -n "$t_mke2fs" ] || t_mke2fs=-
}

# The best of $runs for each step before the first write, one per line.
step_table() {
    local runs=$1
    for ((i = 0; i < runs; i++)); do
        fresh
        "$step_costs" "${options[@]}" "$work/img" "$blocks" 2>&1 >/dev/null
    done | awk -F'\t' '{ if (!($1 in best) || $2 < best[$1]) best[$1] = $2; if (!($1 in seen)) { seen[$1] = 1; order[n++] = $1 } }
        END { total = 0; for (i = 0; i < n; i++) { printf "    %-28s %9.3f ms\n", order[i], best[order[i]] * 1000; total += best[order[i]] }
              printf "    %-28s %9.3f ms\n", "all steps before the first write", total * 1000 }'
}

fresh() { rm -f "$work/img"; truncate -s $((blocks * bsize)) "$work/img"; }

run_volinit() {
    case $1 in
        prepare) fresh ;;
        run) "$volinit" "${options[@]}" "$work/img" "$blocks" >/dev/null ;;
    esac
}

# The superblock sits at byte 1024 whatever the block size; with blocks of
# 1024 bytes the maps follow it, with larger ones they start at block 2.
run_dd() {
    case $1 in
        prepare) fresh ;;
        run)
            dd if="$work/boot.bin" of="$work/img" bs=512 count=1 conv=notrunc status=none
            if [ "$bsize" != 1024 ]; then
                dd if="$work/super.bin" of="$work/img" bs=1024 seek=1 count=1 conv=notrunc \
                    status=none
            fi
            dd if="$work/meta.bin" of="$work/img" bs=1M seek="$meta_at" oflag=seek_bytes \
                conv=notrunc,fsync status=none
            ;;
    esac
}

run_mke2fs() {
    case $1 in
        prepare) fresh ;;
        run) "$mke2fs" -t ext2 -b "$bsize" -q -F "$work/img" "$blocks" >/dev/null 2>&1 ;;
    esac
}

# volinit's peak resident size, in MiB, as GNU time (package "time") reports
# it. A child forked by a larger program would count that program's pages
# before its exec, so nothing larger than time stands between.
peak_mib() {
    fresh
    if [ ! -x /usr/bin/time ]; then
        echo -
        return
    fi
    /usr/bin/time -f %M -o "$work/rss" "$volinit" "${options[@]}" "$work/img" "$blocks" >/dev/null
    awk '{printf "%.1f\n", $1 / 1024}' "$work/rss"
}

start=""
for ((i = 0; i < 21; i++)); do
    t0=$EPOCHREALTIME
    "$volinit" -V >/dev/null
    t1=$EPOCHREALTIME
    start=$(least "$start" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
done
printf 'starting and ending volinit (volinit -V): %.3f ms\n' "$(awk -v s="$start" 'BEGIN { print s * 1000 }')"
printf '%-30s %10s %10s %10s %7s %10s %10s %9s\n' "filesystem" "volinit s" "dd s" "mke2fs s" \
    "vol/dd" "vol/mke2fs" "written MB" "peak MiB"
steps_text=""
while read -r label blocks runs peer_runs opts; do
    [[ $label =~ $only ]] || continue
    read -r -a options <<<"$opts"
    [ "$opts" = "-" ] && options=()
    bsize=1024
    for ((k = 0; k < ${#options[@]}; k++)); do
        [ "${options[k]}" = "-B" ] && bsize=${options[k + 1]}
    done
    # The bytes volinit writes: the boot block, the superblock and the blocks
    # from the inode map to the root directory's zone (the metadata and the
    # root directory follow one another).
    fresh
    fdz=$("$volinit" "${options[@]}" "$work/img" "$blocks" | sed -n 's/^Firstdatazone=\([0-9]*\).*/\1/p')
    dd if="$work/img" of="$work/boot.bin" bs=512 count=1 status=none
    if [ "$bsize" = 1024 ]; then
        meta_at=1024
        dd if="$work/img" of="$work/meta.bin" bs=1024 skip=1 count="$fdz" status=none
    else
        meta_at=$((2 * bsize))
        dd if="$work/img" of="$work/super.bin" bs=1024 skip=1 count=1 status=none
        dd if="$work/img" of="$work/meta.bin" bs="$bsize" skip=2 count=$((fdz - 1)) status=none
    fi
    written=$(stat -c %s "$work/meta.bin")

    side_by_side "$runs" "$peer_runs"
    peak=$(peak_mib)
    if [ -n "$step_costs" ]; then
        steps_text+="$label"$'\n'"$(step_table "$runs")"$'\n'
    fi
    echo "$label $t_vol $t_dd $t_mke2fs $written $peak" |
        awk '{peer = $4 == "-" ? "-" : sprintf("%.4f", $4);
              ratio = $4 == "-" ? "-" : sprintf("%.3f", $2 / $4);
              printf "%-30s %10.4f %10.4f %10s %7.2f %10s %10.1f %9s\n",
                     $1, $2, $3, peer, $2 / $3, ratio, $5 / 1e6, $6}'
done <<'CASES'
v1-1440-blocks 1440 21 5 -
v1-65535-blocks 65535 21 5 -
v2-1GiB 1048576 11 3 -v
v2-64GiB 67108864 5 1 -v
v2-largest-503291902-blocks 503291902 3 1 -v
v3-b1024-1GiB 1048576 11 3 -3
v3-b4096-1GiB 262144 11 3 -3 -B 4096
v3-b1024-64GiB 67108864 5 1 -3
v3-b2048-64GiB 33554432 5 1 -3 -B 2048
v3-b4096-64GiB 16777216 5 1 -3 -B 4096
v3-b1024-largest-536895486 536895486 3 0 -3
v3-b2048-largest-1073725438 1073725438 3 0 -3 -B 2048
v3-b4096-largest-2147385342 2147385342 3 0 -3 -B 4096
CASES
rm -f "$work/img"
if [ -n "$steps_text" ]; then
    echo
    echo "what each step before the first write costs (best of the same rounds):"
    printf '%s' "$steps_text"
fi
