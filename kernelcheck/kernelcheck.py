#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Lets the Linux kernel's own MINIX driver judge the filesystems volinit makes.

Versions 1 and 2 (1024-byte blocks) and version 3 at each block size volinit
makes (1024, 2048, 4096: the guest kernel's page size is 4096). Files stay
within the double-indirect tree, whose zones are counted here.

Boots a Debian kernel under qemu with a tiny busybox initramfs and the minix
module, hands it copies of volinit's images as disks, and compares what the
kernel reports (statfs totals and free counts, the root directory, .badblocks,
files written, a filesystem filled until the kernel says it is full, all read
back after a remount) with the superblock and bitmaps decoded here by byte
offset. Exits 0 when the kernel agrees on every image, 1 when it does not, and
77 (a skip) only when this machine cannot run the check at all.
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import machine
import tree_cases
from machine import PC, log, run, run_machine

BLOCK = 1024  # versions 1 and 2; the superblock's offset and size in every version
MAGIC_V3 = 0x4D5A
# Modules the guest loads, with what they need found through their modinfo.
WANTED_MODULES = ["virtio_pci", "virtio_blk", "minix"]
# The machines run side by side, each with its share of the disks; a machine
# has PCI slots for somewhat more than this many.
MOST_MACHINES = 4
MOST_DISKS_PER_MACHINE = 24
BOOT_TIMEOUT = 420
# The largest version 2 block count volinit accepts with the inode count it
# chooses: one more would push the first data zone past its 16-bit field. The
# check also makes sure volinit refuses one more.
V2_LARGEST = 503291902
# The largest version 3 count of 1024-byte blocks: one more needs a 65532nd
# zone map block beside one inode map and one inode table block.
V3_LARGEST_1024 = 536895486


def make_initramfs(path, busybox, modules, cases_text, probe=None):
    entries = [machine.text_file("cases", cases_text)]
    if probe:
        # It lists the filled images' trees.
        entries.append(machine.program("bin/probe", open(probe, "rb").read()))
    machine.write_initramfs(path, busybox, machine.guest_script("guest-init"), modules, entries)


def boot(kernel, initrd, accel, disks, console, timeout):
    return run_machine(machine.qemu_command(PC, accel, 1024, kernel, initrd,
                                            machine.serial_console(console),
                                            machine.virtio_disks(disks)), console, timeout)


# --- Reading images by byte offset ---------------------------------------------
# What statfs must report is worked out here from the image's bytes, the way
# the driver counts (whole bitmap blocks, padding bits and all), apart from the
# C++ reader on purpose: the reader's verdict on the same images comes in
# through --checker, and one fault in a shared decoder must not silence both.
# The rest reads only the superblock fields that place bad blocks and faults.


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def read_super(path):
    """The superblock, at byte 1024 in every version; version 3 is told by its
    magic at byte 24 (the kernel looks for versions 1 and 2 at byte 16 first)
    and has no state field."""
    with open(path, "rb") as f:
        f.seek(BLOCK)
        sb = f.read(BLOCK)
    magic = u16(sb, 16)
    if magic not in (0x137F, 0x138F, 0x2468, 0x2478) and u16(sb, 24) == MAGIC_V3:
        return {
            "ninodes": u32(sb, 0), "imap_blocks": u16(sb, 6), "zmap_blocks": u16(sb, 8),
            "firstdatazone": u16(sb, 10), "log_zone_size": u16(sb, 12), "max_size": u32(sb, 16),
            "zones": u32(sb, 20), "magic": MAGIC_V3, "block_size": u16(sb, 28), "state": None,
            "version": 3, "zone_count": u32(sb, 20),
        }
    version2 = magic in (0x2468, 0x2478)
    return {
        "ninodes": u16(sb, 0), "nzones": u16(sb, 2), "imap_blocks": u16(sb, 4),
        "zmap_blocks": u16(sb, 6), "firstdatazone": u16(sb, 8), "log_zone_size": u16(sb, 10),
        "max_size": u32(sb, 12), "magic": magic, "state": u16(sb, 18), "zones": u32(sb, 20),
        "block_size": BLOCK, "version": 2 if version2 else 1,
        "zone_count": u32(sb, 20) if version2 else u16(sb, 2),
    }


def clear_bits(path, first_block, blocks, block_size):
    """Clear bits in whole bitmap blocks, the way the driver counts free ones."""
    clear = 0
    with open(path, "rb") as f:
        f.seek(first_block * block_size)
        for _ in range(blocks):
            chunk = f.read(block_size)
            clear += block_size * 8 - int.from_bytes(chunk, "little").bit_count()
    return clear


def blocks_needed(bits, block_size):
    return (bits + block_size * 8 - 1) // (block_size * 8)


def kernel_view(path):
    """What statfs must report for an untouched image, from its bytes."""
    sb = read_super(path)
    bs = sb["block_size"]
    zone_bits = sb["zone_count"] - sb["firstdatazone"] + 1
    return sb, {
        "blocks": sb["zone_count"] - sb["firstdatazone"],
        "bfree": clear_bits(path, 2 + sb["imap_blocks"], blocks_needed(zone_bits, bs), bs),
        "files": sb["ninodes"],
        "ffree": clear_bits(path, 2, blocks_needed(sb["ninodes"] + 1, bs), bs),
    }


def file_blocks(size, case):
    """Zones a file of size bytes holds, indirect ones included."""
    data = (size + case.block - 1) // case.block
    per = case.per
    total, rest = data, max(0, data - 7)
    if rest:
        total += 1
        rest = max(0, rest - per)
    if rest:
        total += 1 + (rest + per - 1) // per
    return total


def next_block_needs(data_blocks, case):
    """Zones that one more data block of a file takes: itself and the
    indirect blocks that begin with it (within the double-indirect tree)."""
    per = case.per
    beyond = data_blocks - 7 - per
    if data_blocks == 7 or (beyond > 0 and beyond % per == 0):
        return 2
    return 3 if beyond == 0 else 1


def bad_inode_zones(count, case):
    """Indirect zones the bad-block inode takes for count bad blocks."""
    return file_blocks(count * case.block, case) - count


def stamp(block, block_size):
    """What a bad block holds: .badblocks must read back as these, in order."""
    return (b"bad block %010d\n" % block) * (block_size // 21) + b"\n" * (block_size % 21)


def yes_prefix_md5(word, size):
    line = (word + "\n").encode()
    digest = hashlib.md5()
    whole, rest = divmod(size, len(line))
    chunk = line * 4096
    for _ in range(whole // 4096):
        digest.update(chunk)
    digest.update(line * (whole % 4096))
    digest.update(line[:rest])
    return digest.hexdigest()


# --- The cases -------------------------------------------------------------------


class Case:
    def __init__(self, ident, version, names, blocks, bad=None, fill=False, file_bytes=1000,
                 expect="ok", mutate=None, refusal=None, flagged=(), from_zero=False,
                 block=BLOCK):
        self.id = ident
        self.version = version
        self.names = names
        self.blocks = blocks      # in blocks of self.block bytes
        self.block = block
        # Zone numbers in an indirect block: 16 bits in version 1, else 32.
        self.per = block // (2 if version == 1 else 4)
        self.bad = bad            # None, or a function of (firstdatazone, zone count) -> list
        self.fill = fill
        self.file_bytes = file_bytes
        self.expect = expect      # "ok", "refused" or "flagged"
        self.mutate = mutate      # plants a fault in the copy: a control
        self.refusal = refusal    # the kernel line a refused control must draw
        self.flagged = flagged    # what the check must find in a "flagged" control
        self.from_zero = from_zero
        self.bad_list = []
        self.image = None
        self.disk = None
        self.serial = None
        self.report = {}


def spread(count, with_edges=True, seed=0):
    """count distinct bad blocks across the data area, the first data zone
    and the last zone among them."""

    def choose(first, zones):
        rng = random.Random("%d-%d-%d" % (count, zones, seed))
        edges = [first, zones - 1] if with_edges else []
        rest = rng.sample(range(first + 1, zones - 1), count - len(edges))
        return sorted(set(edges + rest))

    return choose


def cases(v2_max):
    c = []
    for version in (1, 2):
        per = 256 if version == 2 else 512
        top = 65535 if version == 1 else v2_max
        for names in (14, 30):
            tag = "v%d-n%d" % (version, names)
            c.append(Case(tag + "-smallest", version, names, 10, fill=True, file_bytes=1500))
            c.append(Case(tag + "-largest", version, names, top, file_bytes=70000))
            c.append(Case(tag + "-bad-direct", version, names, 4096, bad=spread(5), fill=True,
                          file_bytes=20000))
            c.append(Case(tag + "-bad-indirect", version, names, 4096, bad=spread(7 + per),
                          fill=True, file_bytes=20000))
            c.append(Case(tag + "-bad-double", version, names, 4096, bad=spread(7 + 2 * per + 3),
                          fill=True, file_bytes=20000))
        c.append(Case("v%d-n30-smallest-bad-last" % version, version, 30, 10,
                      bad=lambda first, zones: [zones - 1], fill=True, file_bytes=1000))
        names = 30 if version == 1 else 14
        c.append(Case("v%d-n%d-largest-bad-double" % (version, names), version, names, top,
                      bad=spread(7 + per + per + 1), file_bytes=70000))
    # Version 3: names of 60 characters, a zone of each block size, the
    # bad-block file with block size / 4 zone numbers per indirect block.
    for bs in (1024, 2048, 4096):
        per = bs // 4
        tag = "v3-b%d" % bs
        c.append(Case(tag + "-smallest", 3, 60, 10, fill=True, file_bytes=1500, block=bs))
        c.append(Case(tag + "-bad-direct", 3, 60, 4096, bad=spread(5), fill=True,
                      file_bytes=20000, block=bs))
        c.append(Case(tag + "-bad-indirect", 3, 60, 4096, bad=spread(7 + per), fill=True,
                      file_bytes=20000, block=bs))
        c.append(Case(tag + "-bad-double", 3, 60, 4096, bad=spread(7 + 2 * per + 3), fill=True,
                      file_bytes=20000, block=bs))
        # More than one bitmap block of each kind, and a file through the
        # double-indirect block.
        c.append(Case(tag + "-medium", 3, 60, 3 * bs * 8 + 100, file_bytes=3 << 20, block=bs))
    c.append(Case("v3-b1024-largest", 3, 60, V3_LARGEST_1024, file_bytes=70000))
    c.append(Case("v3-b1024-largest-bad-double", 3, 60, V3_LARGEST_1024,
                  bad=spread(7 + 256 + 256 + 1), file_bytes=70000))
    # Negative controls: the kernel must refuse these, and the check must see it.
    c.append(Case("control-all-zero", 1, 30, 1440, expect="refused", from_zero=True,
                  refusal=r"VFS: Can't find a Minix filesystem V1 \| V2 \| V3 on device"))
    c.append(Case("control-short-zone-map", 1, 30, 20000, expect="refused",
                  mutate=lambda c, path: poke16(path, BLOCK + 6, read_super(path)["zmap_blocks"] - 1),
                  refusal=r"MINIX-fs: file system does not have enough zmap blocks allocated"))
    c.append(Case("control-short-inode-map", 2, 30, 65536, expect="refused",
                  mutate=lambda c, path: poke16(path, BLOCK + 4, read_super(path)["imap_blocks"] - 1),
                  refusal=r"MINIX-fs: file system does not have enough imap blocks allocated"))
    # Version 3's maps hold block size * 8 bits a block: one zone map block
    # fewer than volinit wrote cannot cover the zones.
    c.append(Case("control-v3-short-zone-map", 3, 60, 40000, expect="refused", block=4096,
                  mutate=lambda c, path: poke16(path, BLOCK + 8, read_super(path)["zmap_blocks"] - 1),
                  refusal=r"MINIX-fs: file system does not have enough zmap blocks allocated"))
    # Controls the kernel mounts: the check itself must find what was planted.
    c.append(Case("control-bad-block-freed", 1, 30, 4096, bad=spread(5), fill=True, file_bytes=20000,
                  expect="flagged", mutate=lambda c, path: flip_zone_bit(path, c.bad_list[2]),
                  flagged=(r"statfs bfree is \d+, the image's superblock and bitmaps say",
                           r"\.badblocks does not read back as the bad blocks in order \(written\)",
                           r"checker rejects the image after the kernel: .*claimed")))
    c.append(Case("control-padding-bit-clear", 2, 14, 10, fill=True, file_bytes=1500,
                  expect="flagged", mutate=lambda c, path: flip_map_bit(path, "zmap", 8191),
                  flagged=(r"statfs bfree is 5, the image's superblock and bitmaps say 4",)))
    return c


def poke16(path, offset, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack("<H", value))


def flip_map_bit(path, which, bit):
    sb = read_super(path)
    first = 2 if which == "imap" else 2 + sb["imap_blocks"]
    with open(path, "r+b") as f:
        f.seek(first * sb["block_size"] + bit // 8)
        byte = f.read(1)[0]
        f.seek(first * sb["block_size"] + bit // 8)
        f.write(bytes([byte ^ (1 << (bit % 8))]))


def flip_zone_bit(path, zone):
    flip_map_bit(path, "zmap", zone - read_super(path)["firstdatazone"] + 1)


def volinit_args(case, bad_list_path=None):
    if case.version == 3:
        args = ["-3", "-B", str(case.block)]
    else:
        args = ["-n%d" % case.names]
    if case.version == 2:
        args.append("-v")
    if bad_list_path:
        args += ["-l", bad_list_path]
    return args


def run_volinit(volinit, case, image, bad_list_path=None):
    args = [volinit] + volinit_args(case, bad_list_path) + [image, str(case.blocks)]
    env = dict(os.environ, LC_ALL="C", TZ="UTC")
    result = run(args, env=env, timeout=300)
    if result.returncode != 0:
        raise CaseError("%s: %s exited %d: %s" % (case.id, " ".join(args), result.returncode,
                                                   result.stderr.strip()))
    return result


class CaseError(Exception):
    pass


def make_image(volinit, case, work):
    image = os.path.join(work, "images", case.id + ".img")
    if case.from_zero:
        with open(image, "wb") as f:
            f.truncate(case.blocks * case.block)
        case.image = image
        return
    if case.bad:
        # The bad blocks must lie in the data area, which a first build shows.
        scratch = image + ".plan"
        with open(scratch, "wb") as f:
            f.truncate(case.blocks * case.block)
        run_volinit(volinit, case, scratch)
        sb = read_super(scratch)
        os.unlink(scratch)
        case.bad_list = case.bad(sb["firstdatazone"], sb["zone_count"])
    with open(image, "wb") as f:
        f.truncate(case.blocks * case.block)
        for b in case.bad_list:
            f.seek(b * case.block)
            f.write(stamp(b, case.block))
    list_path = None
    if case.bad:
        list_path = image + ".bad"
        with open(list_path, "w") as f:
            f.write("\n".join(str(b) for b in reversed(case.bad_list)) + "\n")
    run_volinit(volinit, case, image, list_path)
    size = os.path.getsize(image)
    if size != case.blocks * case.block:
        raise CaseError("%s: volinit left the image %d bytes long, not the %d it was"
                        % (case.id, size, case.blocks * case.block))
    case.image = image


def long_name(case):
    return ("kc%d-" % case.names + "abcdefghijklmnopqrstuvwxyz0123456789" * 2)[:case.names]


# --- Judging what the guest reported --------------------------------------------


# Kernel lines that mean the driver or the block layer saw something wrong.
TROUBLE = re.compile(r"minix|vfs|i/o error|buffer|error|warn|bug|oops|corrupt", re.I)


def judge(case, lines):
    """Problems found in one image's report (empty when all is well), and the
    kernel's own lines about it."""
    problems = []
    klog = [rest for kind, rest in lines if kind == "KLOG"]
    by_kind = {}
    for kind, rest in lines:
        by_kind.setdefault(kind, []).append(rest)
    if "END" not in by_kind:
        problems.append("the guest never finished this image")
    for rest in by_kind.get("FAIL", []):
        problems.append("guest step failed: " + rest)

    if case.expect == "refused":
        if "MOUNTED" in by_kind:
            problems.append("the kernel mounted a negative control")
        if not any(re.search(case.refusal, k) for k in klog):
            problems.append("the kernel did not say /%s/" % case.refusal)
        return problems, klog

    if "REFUSED" in by_kind:
        problems.append("the kernel refused to mount it: " + by_kind["REFUSED"][0])
        return problems, klog
    for k in klog:
        if TROUBLE.search(k):
            problems.append("kernel said: " + k)

    sb, want = case.expected_sb, case.expected
    statfs = {}
    for rest in by_kind.get("STATFS", []):
        fields = rest.split()
        statfs[fields[0]] = dict(zip(["blocks", "bfree", "files", "ffree", "namelen", "bsize"],
                                     map(int, fields[1:])))
    fresh = statfs.get("fresh")
    if not fresh:
        problems.append("no statfs report")
        return problems, klog
    for key in ("blocks", "bfree", "files", "ffree"):
        if fresh[key] != want[key]:
            problems.append("statfs %s is %d, the image's superblock and bitmaps say %d"
                            % (key, fresh[key], want[key]))
    if fresh["namelen"] != case.names:
        problems.append("statfs name length %d, asked for %d" % (fresh["namelen"], case.names))
    if fresh["bsize"] != case.block:
        problems.append("statfs block size %d" % fresh["bsize"])

    # What the bitmaps hold must also be what the build means: the root's zone,
    # the bad blocks and the bad-block inode's indirect zones are used, all else free.
    bad = len(case.bad_list)
    meant_bfree = want["blocks"] - 1 - bad - (bad_inode_zones(bad, case) if bad else 0)
    meant_ffree = sb["ninodes"] - 1 - (1 if bad else 0)
    if want["bfree"] != meant_bfree:
        problems.append("the zone bitmap counts %d free zones, %d are free" % (want["bfree"], meant_bfree))
    if want["ffree"] != meant_ffree:
        problems.append("the inode bitmap counts %d free inodes, %d are free" % (want["ffree"], meant_ffree))
    if sb["state"] not in (1, None):
        problems.append("s_state is %d before the kernel saw it" % sb["state"])
    if sb["block_size"] != case.block or sb["version"] != case.version:
        problems.append("the superblock says version %d, %d-byte blocks"
                        % (sb["version"], sb["block_size"]))

    root = by_kind.get("ROOT", [""])[0].split()
    meant_root = sorted([".", ".."] + ([".badblocks"] if bad else []))
    if root != meant_root:
        problems.append("root directory lists %s, expected %s" % (root, meant_root))

    badsum = hashlib.md5(b"".join(stamp(b, case.block)
                                  for b in sorted(set(case.bad_list)))).hexdigest()
    reports = {}
    for rest in by_kind.get("BADBLOCKS", []):
        phase, size, links, mode, rest2 = rest.split(" ", 4)
        reports[phase] = (int(size), int(links), mode, rest2)
    if bad:
        for phase in ("fresh", "written", "remount"):
            if phase not in reports:
                problems.append(".badblocks missing (%s)" % phase)
                continue
            size, links, mode, rest2 = reports[phase]
            kind_text, _, digest = rest2.rpartition(" ")
            if size != bad * case.block:
                problems.append(".badblocks size %d, expected %d (%s)"
                                % (size, bad * case.block, phase))
            if links != 1 or mode != "0" or kind_text != "regular file":
                problems.append(".badblocks is %s, links %d, mode %s (%s)" % (kind_text, links, mode, phase))
            if digest != badsum:
                problems.append(".badblocks does not read back as the bad blocks in order (%s)" % phase)
    elif reports:
        problems.append(".badblocks present without bad blocks")

    long_reports = by_kind.get("LONGNAME", [""])
    if not long_reports[0].startswith("refused"):
        problems.append("a name of %d characters was accepted" % (case.names + 1))
    listing = by_kind.get("LIST", [""])[0].split()
    if listing != sorted([".", "..", long_name(case)]):
        problems.append("directory after remount lists %s" % listing)

    file_md5 = yes_prefix_md5("kernelcheck", case.file_bytes)
    for rest in by_kind.get("FILE", []):
        phase, size, digest = rest.split()
        if int(size) != case.file_bytes or digest != file_md5:
            problems.append("the file reads back wrong (%s): %s bytes" % (phase, size))
    if len(by_kind.get("FILE", [])) != 2:
        problems.append("the file was not read back both times")

    used = 1 + file_blocks(case.file_bytes, case)  # the directory and the file
    if case.fill:
        fill = by_kind.get("FILL", [""])[0]
        if fill.split(" ", 1)[0] == "0" or fill.count("No space left on device") != 2:
            problems.append("filling did not end with the kernel saying the device is full: " + fill)
        sums = {}
        for rest in by_kind.get("FILLSUM", []):
            phase, size, digest = rest.split()
            sums[phase] = (int(size), digest)
        if set(sums) != {"written", "remount"} or sums["written"] != sums["remount"]:
            problems.append("the fill file does not read back the same after a remount: %s" % sums)
        else:
            size, digest = sums["written"]
            if digest != yes_prefix_md5("kernelcheck-fil", size):
                problems.append("the fill file's contents are wrong")
            used += file_blocks(size, case)
            left = meant_bfree - used
            if not 0 <= left < next_block_needs((size + case.block - 1) // case.block, case):
                problems.append("full with %d bytes filled, yet %d zones should remain" % (size, left))
    for phase in ("written", "remount"):
        s = statfs.get(phase)
        if not s:
            problems.append("no statfs report (%s)" % phase)
            continue
        if s["bfree"] != meant_bfree - used:
            problems.append("statfs free zones %d after writing, expected %d (%s)"
                            % (s["bfree"], meant_bfree - used, phase))
        meant_files = meant_ffree - 2 - (1 if case.fill else 0)
        if s["ffree"] != meant_files:
            problems.append("statfs free inodes %d after writing, expected %d (%s)"
                            % (s["ffree"], meant_files, phase))
    return problems, klog


# --- The run ----------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--volinit", required=True)
    parser.add_argument("--checker", help="image checker run on every copy afterwards")
    parser.add_argument("--probe", help="the guest probe, for the images filled from a tree")
    parser.add_argument("--work", help="directory for images and logs (default: a temporary one)")
    parser.add_argument("--cache", default=machine.CACHE)
    parser.add_argument("--v2-largest", type=int, default=V2_LARGEST)
    parser.add_argument("--only", help="run only the cases whose name holds this text")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    options = parser.parse_args()
    started = time.monotonic()

    if not os.access(options.volinit, os.X_OK):
        raise SystemExit("kernelcheck: no volinit at " + options.volinit)
    kernel, busybox, (modules,), release = machine.prepare(PC, options.cache, [WANTED_MODULES])

    work = options.work or tempfile.mkdtemp(prefix="kernelcheck-")
    shutil.rmtree(os.path.join(work, "images"), ignore_errors=True)
    shutil.rmtree(os.path.join(work, "disks"), ignore_errors=True)
    shutil.rmtree(os.path.join(work, "trees"), ignore_errors=True)
    os.makedirs(os.path.join(work, "images"))
    os.makedirs(os.path.join(work, "disks"))
    os.makedirs(os.path.join(work, "trees"))
    try:
        return check(options, work, kernel, busybox, modules, release, started)
    finally:
        if options.keep:
            log("work directory kept: " + work)
        elif options.work:
            # The consoles stay for a look afterwards; the images are large.
            shutil.rmtree(os.path.join(work, "images"), ignore_errors=True)
            shutil.rmtree(os.path.join(work, "disks"), ignore_errors=True)
            shutil.rmtree(os.path.join(work, "trees"), ignore_errors=True)
        else:
            shutil.rmtree(work, ignore_errors=True)


def is_tree(case):
    return getattr(case, "tree", False)


FSCK_MINIX = "/usr/sbin/fsck.minix"


def judge_in_machines(ready, work, start, busybox, modules, checker, probe=None):
    """Lets the kernel mount, fill and read back copies of the images of the
    cases, in machines side by side; start(initrd, disks, console) runs one
    to its end. Returns (failures, the controls whose planted fault was
    found, the kernel's refusals)."""
    failures = []
    for number, c in enumerate(ready):
        c.expected_sb, c.expected = kernel_view(c.image) if c.expect != "refused" else (None, None)
        first = c.expected_sb["firstdatazone"] if c.expected_sb else 1
        c.warm_mib = (first * c.block + (1 << 20) - 1) >> 20
        c.serial = "kc%d" % number
        c.disk = os.path.join(work, "disks", c.id + ".img")
        # The kernel works on a copy; the image under test stays as volinit left it.
        subprocess.run(["cp", "--sparse=always", c.image, c.disk], check=True)
        if c.mutate:
            c.mutate(c, c.disk)

    machines = max(1, min(MOST_MACHINES, os.cpu_count() or 1, len(ready)),
                   -(-len(ready) // MOST_DISKS_PER_MACHINE))
    groups = [ready[i::machines] for i in range(machines)]
    booted = time.monotonic()

    def run_group(index, group):
        lines = "".join("%s %s %s %s %d %s %d\n" % (c.id, c.serial,
                                                    "tree" if is_tree(c) else
                                                    "refused" if c.expect == "refused" else "ok",
                                                    "-" if is_tree(c) else long_name(c),
                                                    c.file_bytes, "fill" if c.fill else "nofill",
                                                    c.warm_mib)
                        for c in group)
        initrd = os.path.join(work, "boot%d.cpio" % index)
        make_initramfs(initrd, busybox, modules, lines, probe)
        console = os.path.join(work, "boot%d.log" % index)
        return start(initrd, [(c.serial, c.disk) for c in group], console)

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(groups)) as pool:
        outcomes = list(pool.map(lambda g: run_group(*g), enumerate(groups)))
    log("%d machines with %d disks ran in %.1f s" % (len(groups), len(ready), time.monotonic() - booted))

    refusals = []
    for group, (text, trouble) in zip(groups, outcomes):
        reports = machine.parse_reports(text)
        if trouble:
            tail = "\n    ".join(text.splitlines()[-15:])
            failures.append("machine with %s: %s; its console ended:\n    %s"
                            % (", ".join(c.id for c in group), trouble, tail))
        for c in group:
            c.problems, c.klog = (tree_cases.judge if is_tree(c) else judge)(c, reports.get(c.id, []))
            if c.expect == "refused" or any(k == "REFUSED" for k, _ in reports.get(c.id, [])):
                refusals.append((c.id, [k for k in c.klog if TROUBLE.search(k)]))

    def after_kernel(c):
        """After a clean unmount the copy must be whole and marked clean."""
        if c.expect == "refused":
            return []
        problems = []
        state = read_super(c.disk)["state"]
        if state not in (1, None):  # version 3 has no state field
            problems.append("s_state is %d after the kernel unmounted it" % state)
        if is_tree(c) and c.block == BLOCK and os.access(FSCK_MINIX, os.X_OK):
            # fsck.minix reads 1024-byte blocks only; -f without -a or -r only checks.
            result = run([FSCK_MINIX, "-f", c.image], timeout=600)
            if result.returncode != 0:
                problems.append("fsck.minix -f rejects the image as made (%d): %s"
                                % (result.returncode, (result.stdout + result.stderr).strip()))
        if checker:
            for path, what in ((c.image, "as made"), (c.disk, "after the kernel")):
                result = run([checker, path], timeout=600)
                if result.returncode != 0:
                    said = (result.stdout + result.stderr).strip().splitlines()
                    shown = said[:10] + (["(%d more)" % (len(said) - 10)] if len(said) > 10 else [])
                    problems.append("the image checker rejects the image %s: %s"
                                    % (what, "\n      ".join(shown)))
        return problems

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for c, extra in zip(ready, pool.map(after_kernel, ready)):
            c.problems += extra

    planted = []
    for c in ready:
        if c.expect == "flagged":
            missed = [f for f in c.flagged if not any(re.search(f, p) for p in c.problems)]
            if missed:
                failures.append("%s: the check missed the fault planted in the copy: /%s/; it found:\n    %s"
                                % (c.id, "/, /".join(missed), "\n    ".join(c.problems) or "nothing"))
            else:
                planted.append(c.id)
                log("the check found the fault planted in %s: %s" % (c.id, " | ".join(
                    p for p in c.problems if any(re.search(f, p) for f in c.flagged))))
        elif c.problems:
            failures.append("%s:\n    %s%s" % (c.id, "\n    ".join(c.problems),
                                               "".join("\n    kernel: " + k for k in c.klog)))

    return failures, planted, refusals


def check(options, work, kernel, busybox, modules, release, started):
    accel, why = machine.choose_accel(options.cache, kernel, busybox, work, release)
    log("accelerator %s (%s)" % (accel, why))

    v2_max = options.v2_largest
    all_cases = cases(v2_max)
    if options.probe:
        trees = tree_cases.cases()
        if not shutil.which("fakeroot"):
            log("fakeroot is not installed: the tree cases made under it are left out")
            trees = [c for c in trees if c.mode != "fakeroot"]
        all_cases += trees
    else:
        log("no --probe: the images filled from a tree are left out")
    all_cases = [c for c in all_cases if not options.only or options.only in c.id]
    failures = []

    # The largest count must really be the largest: one more is refused, and
    # a refusal writes nothing, so this costs no disk.
    probe_image = os.path.join(work, "images", "beyond.img")
    with open(probe_image, "wb") as f:
        f.truncate(BLOCK * 16)
    for args, largest, what in ((["-v"], v2_max, "version 2"),
                                (["-3", "-B", "1024"], V3_LARGEST_1024, "version 3")):
        result = run([options.volinit] + args + [probe_image, str(largest + 1)],
                     env=dict(os.environ, LC_ALL="C"), timeout=60)
        if result.returncode == 0:
            failures.append("volinit accepted %d %s blocks, beyond the %d this check takes as the "
                            "largest" % (largest + 1, what, largest))
    os.unlink(probe_image)

    made = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        futures = {pool.submit(tree_cases.make_image if is_tree(c) else make_image,
                               options.volinit, c, work): c for c in all_cases}
        for future in concurrent.futures.as_completed(futures):
            try:
                future.result()
            except (CaseError, tree_cases.TreeCaseError) as e:
                failures.append(str(e))
    ready = [c for c in all_cases if c.image]
    log("%d images made in %.1f s" % (len(ready), time.monotonic() - made))

    def start(initrd, disks, console):
        return boot(kernel, initrd, accel, disks, console, BOOT_TIMEOUT)

    found, planted, refusals = judge_in_machines(ready, work, start, busybox, modules, options.checker,
                                                 options.probe)
    failures += found

    for ident, klog in refusals:
        log("the kernel refused %s: %s" % (ident, " | ".join(klog) or "(nothing in its log)"))
    elapsed = time.monotonic() - started
    if failures:
        for f in failures:
            print("kernelcheck: FAILED " + f, flush=True)
        log("%d failures over %d images, %.1f s" % (len(failures), len(all_cases), elapsed))
        return 1
    log("the kernel agrees on all %d images of volinit; %d controls refused and %d planted faults "
        "found as they must be; %.1f s"
        % (sum(1 for c in ready if c.expect == "ok"), sum(1 for c in ready if c.expect == "refused"),
           len(planted), elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
