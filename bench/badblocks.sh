#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Read-test throughput of volinit -c on a real loop device, side by side with
# plain reads of the same device (dd bs=16k: the same request size; dd bs=1M:
# the floor) and with e2fsprogs' read-only badblocks -b 1024 (a peer). Every
# run starts with cold caches. Prints MB/s per tool and volinit's ratios.
#
#   bench/badblocks.sh [VOLINIT] [SIZE_MIB] [ROUNDS]     (as root)
set -euo pipefail

volinit=${1:-build/volinit/volinit}
size_mib=${2:-1024}
rounds=${3:-3}

if [ "$(id -u)" != 0 ]; then
    echo "badblocks.sh: needs root (loop devices, dropping caches)" >&2
    exit 1
fi
[ -x "$volinit" ] || { echo "badblocks.sh: no volinit at $volinit" >&2; exit 1; }
command -v badblocks >/dev/null || { echo "badblocks.sh: badblocks (e2fsprogs) missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/badblocks-bench.XXXXXX")
loop=""
cleanup() {
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Real blocks on the disk, not a sparse file whose holes read as free zeros.
dd if=/dev/zero of="$work/disk.img" bs=1M count="$size_mib" conv=fsync status=none
loop=$(losetup -f --show "$work/disk.img")
bytes=$((size_mib * 1024 * 1024))

cold() {
    sync
    blockdev --flushbufs "$loop"
    echo 3 >/proc/sys/vm/drop_caches
}

# Seconds that one command takes from cold caches.
timed() {
    cold
    local start end
    start=$(date +%s.%N)
    if ! "$@" >"$work/out" 2>&1; then
        echo "badblocks.sh: failed: $* ($(cat "$work/out"))" >&2
        exit 1
    fi
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }' 
}

declare -A best
tools=(volinit dd16k dd1m badblocks)
for ((round = 1; round <= rounds; round++)); do
    for tool in "${tools[@]}"; do
        case $tool in
            # Version 2, so the filesystem and the scan span the whole device.
            volinit) t=$(timed "$volinit" -v -c "$loop") ;;
            dd16k) t=$(timed dd if="$loop" of=/dev/null bs=16k) ;;
            dd1m) t=$(timed dd if="$loop" of=/dev/null bs=1M) ;;
            badblocks) t=$(timed badblocks -b 1024 "$loop") ;;
        esac
        if [ -z "${best[$tool]:-}" ] || awk -v t="$t" -v b="${best[$tool]}" 'BEGIN { exit !(t < b) }'; then
            best[$tool]=$t
        fi
    done
done

echo "read test of a ${size_mib} MiB loop device, cold caches, best of $rounds"
for tool in "${tools[@]}"; do
    printf '%-10s %8.3f s %8.1f MB/s\n' "$tool" "${best[$tool]}" \
        "$(awk -v n="$bytes" -v t="${best[$tool]}" 'BEGIN { print n / t / 1000000 }')"
done
ratio() { awk -v a="${best[$1]}" -v b="${best[volinit]}" 'BEGIN { print a / b }'; }
printf 'volinit -c / dd bs=16k      %.2fx\n' "$(ratio dd16k)"
printf 'volinit -c / dd bs=1M       %.2fx\n' "$(ratio dd1m)"
printf 'volinit -c / badblocks -b 1024  %.2fx\n' "$(ratio badblocks)"
