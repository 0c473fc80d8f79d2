#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Times volinit -d, which fills a filesystem from a directory, on four trees:
# this project's own source tree, 10,000 small files, one 1 GiB file and a
# sparse file. Side by side in one run:
#   floor  the same image bytes written with dd bs=1M at the same offsets, then
#          a flush (what volinit cannot beat);
#   peer   mke2fs -d on the same tree (ext2, 1024-byte blocks);
#   today  an empty volinit filesystem, loop-mounted, cp -a, unmounted (root
#          and the kernel's minix driver only; skipped with the reason otherwise).
# Prints the times, the ratios and volinit's peak resident size. The layout
# is MINIX 3 with 1024-byte blocks: the source tree has names past 30 bytes.
#
# usage: bench/volinit-tree.sh [path/to/volinit]   (default: build/volinit/volinit)
#        RUNS=n (default 3) takes the best of n runs of each command.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
volinit=${1:-$here/build/volinit/volinit}
[ -x "$volinit" ] || { echo "no volinit at $volinit (build first)" >&2; exit 1; }
mke2fs=$(command -v mke2fs || echo /sbin/mke2fs)
runs=${RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/volinit-tree-bench.XXXXXX")
mounted="" loop=""
cleanup() {
    [ -n "$mounted" ] && umount "$mounted" 2>/dev/null
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# The trees.
echo "making the trees in $work ..." >&2
mkdir "$work/source" "$work/small" "$work/big" "$work/sparse"
git -C "$here" ls-files -z | (cd "$here" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$work/source"
for d in $(seq 0 99); do
    mkdir "$work/small/d$d"
    for f in $(seq 0 99); do
        head -c $((100 + (d * 100 + f) % 3900)) /dev/zero | tr '\0' "$((f % 10))" >"$work/small/d$d/f$f"
    done
done
head -c 1G /dev/urandom >"$work/big/one-gib"
truncate -s 1G "$work/sparse/holes"
for at in 0 300 700 1023; do
    head -c 1M /dev/urandom | dd of="$work/sparse/holes" bs=1M seek="$at" conv=notrunc status=none
done

# Blocks of 1024 bytes for the tree: its data, a block per entry, and room.
blocks_for() {
    local kib entries
    kib=$(du -sk --apparent-size "$1" | cut -f1)
    entries=$(find "$1" | wc -l)
    echo $((kib + kib / 8 + entries * 2 + 4096))
}

image="$work/img"
fresh() { rm -f "$image"; truncate -s $((blocks * 1024)) "$image"; }

# The byte ranges an image file holds data in, as "offset length" lines.
extents() {
    python3 - "$1" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
end = os.fstat(fd).st_size
at = 0
while at < end:
    try:
        data = os.lseek(fd, at, os.SEEK_DATA)
    except OSError:
        break
    hole = os.lseek(fd, data, os.SEEK_HOLE)
    print(data, hole - data)
    at = hole
PY
}

best() {
    local best_time="" t0 t1
    for ((i = 0; i < runs; i++)); do
        "$1" prepare
        t0=$(now)
        "$1" run
        t1=$(now)
        best_time=$(awk -v d="$(elapsed "$t0" "$t1")" -v b="$best_time" \
            'BEGIN { if (b == "" || d < b) print d; else print b }')
    done
    echo "$best_time"
}

run_volinit() {
    case $1 in
        prepare) fresh ;;
        run) "$volinit" -3 -d "$tree" "$image" "$blocks" >/dev/null ;;
    esac
}

run_floor() {
    case $1 in
        prepare) fresh ;;
        run)
            while read -r offset length; do
                dd if="$work/reference" of="$image" bs=1M iflag=skip_bytes,count_bytes \
                    oflag=seek_bytes skip="$offset" seek="$offset" count="$length" \
                    conv=notrunc status=none
            done <"$work/extents"
            sync -d "$image"
            ;;
    esac
}

run_peer() {
    case $1 in
        prepare) fresh ;;
        run) "$mke2fs" -q -F -t ext2 -b 1024 -d "$tree" "$image" "$blocks" ;;
    esac
}

today_skip=""
if [ "$(id -u)" -ne 0 ]; then
    today_skip="needs root for the loop device and the mount"
elif ! grep -qw minix /proc/filesystems; then
    today_skip="the kernel's minix driver is not loaded here"
fi
run_today() {
    case $1 in
        prepare) fresh ;;
        run)
            "$volinit" -3 "$image" "$blocks" >/dev/null
            loop=$(losetup --find --show "$image")
            mkdir -p "$work/mnt"
            mount -t minix "$loop" "$work/mnt"
            mounted=$work/mnt
            cp -a "$tree/." "$work/mnt/"
            umount "$work/mnt"
            mounted=""
            losetup -d "$loop"
            loop=""
            ;;
    esac
}

printf '%-8s %9s %8s %8s %8s %8s %9s %9s %9s %8s\n' tree blocks volinit floor peer today \
    'v/floor' 'v/peer' 'v/today' 'RSS KiB'
for name in source small big sparse; do
    tree=$work/$name
    blocks=$(blocks_for "$tree")
    echo "$name: $blocks blocks ..." >&2
    # The reference image, and what volinit's peak memory was.
    fresh
    rss=$( { /usr/bin/time -f '%M' "$volinit" -3 -d "$tree" "$image" "$blocks" >/dev/null; } 2>&1 | tail -1)
    # What volinit wrote on the fresh sparse file is what its writes
    # allocated, zeros and all: the floor writes those ranges.
    extents "$image" >"$work/extents"
    cp "$image" "$work/reference"
    t_volinit=$(best run_volinit)
    cmp -s "$image" "$work/reference" || { echo "volinit made different bytes twice" >&2; exit 1; }
    t_floor=$(best run_floor)
    t_peer=$(best run_peer)
    t_today=-
    [ -z "$today_skip" ] && t_today=$(best run_today)
    printf '%-8s %9s %8s %8s %8s %8s %9s %9s %9s %8s\n' "$name" "$blocks" "$t_volinit" "$t_floor" \
        "$t_peer" "$t_today" "$(ratio "$t_volinit" "$t_floor")" "$(ratio "$t_volinit" "$t_peer")" \
        "$(ratio "$t_volinit" "$t_today")" "$rss"
done
[ -z "$today_skip" ] || echo "today (empty volinit, mount, cp -a, umount) skipped: $today_skip"
echo "seconds, best of $runs; floor: dd bs=1M of the same image bytes and a flush; peer: mke2fs -d, ext2, 1024-byte blocks"
