#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Filesystems filled from a directory tree (volinit -d), for the kernel check.

Each case builds a source tree with every kind of entry a MINIX filesystem
holds (holes, hard links, special modes, links of several blocks' text, a name
at the layout's limit, a FIFO, and under fakeroot device nodes and owners),
lists it the way the guest probe lists the mounted image, and then compares
the two entry by entry: type and mode, owner, group, size, the times the
layout keeps, link count and which names share an inode, the link's text and
the file's bytes (by hash), the device number.

Run as "tree_cases.py list DIR" it prints the listing of DIR; kernelcheck.py
runs it so inside the fakeroot session that made the tree.
"""

import os
import stat
import subprocess
import sys
import time
import zlib

BLOCK = 1024

# (ident, volinit options, name length, version, block size)
LAYOUTS = [
    ("v1-14", ["-n", "14"], 14, 1, 1024),
    ("v1-30", [], 30, 1, 1024),
    ("v2-14", ["-v", "-n", "14"], 14, 2, 1024),
    ("v2-30", ["-v"], 30, 2, 1024),
    ("v3-1024", ["-3"], 60, 3, 1024),
    ("v3-2048", ["-3", "-B", "2048"], 60, 3, 2048),
    ("v3-4096", ["-3", "-B", "4096"], 60, 3, 4096),
]
IMAGE_BYTES = 8 << 20


def file_hash(path):
    """The guest probe's hash of a file's bytes: CRC-32, as zlib computes it."""
    crc = 0
    fd = os.open(path, os.O_RDONLY | os.O_NOATIME)
    try:
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return crc
            crc = zlib.crc32(chunk, crc)
    finally:
        os.close(fd)


def listing(root):
    """path -> [mode, uid, gid, size, atime, mtime, ctime, nlink, ino, rdev, hash], as the probe
    prints them; directories listed without touching their access times, sockets left out."""
    out = {}

    def walk(below):
        fd = os.open(os.path.join(root, below) if below else root,
                     os.O_RDONLY | os.O_DIRECTORY | os.O_NOATIME)
        try:
            names = sorted(os.listdir(fd), key=os.fsencode)
        finally:
            os.close(fd)
        for name in names:
            path = below + "/" + name if below else name
            full = os.path.join(root, path)
            st = os.lstat(full)
            if stat.S_ISSOCK(st.st_mode):
                continue
            digest = 0
            if stat.S_ISREG(st.st_mode):
                digest = file_hash(full)
            elif stat.S_ISLNK(st.st_mode):
                digest = zlib.crc32(os.fsencode(os.readlink(full)))
            out[path] = ["%o" % st.st_mode, str(st.st_uid), str(st.st_gid), str(st.st_size),
                         str(int(st.st_atime)), str(int(st.st_mtime)), str(int(st.st_ctime)),
                         str(st.st_nlink), str(st.st_ino),
                         "%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)),
                         "%08x" % digest]
            if stat.S_ISDIR(st.st_mode):
                walk(path)

    walk("")
    return out


def write_at(path, offset, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        os.pwrite(fd, data, offset)
    finally:
        os.close(fd)


def pattern(n, seed):
    return bytes((i * 131 + seed * 7 + i // 1000) & 0xFF for i in range(n))


def make_tree(root, names, version):
    """The fixture: every kind of entry but devices (made under fakeroot)."""
    os.makedirs(root)
    os.chmod(root, 0o755)
    write_at(root + "/hello", 0, b"hello, kernel\n")
    write_at(root + "/empty", 0, b"")
    write_at(root + "/setuid", 0, b"#!/bin/sh\n")
    os.chmod(root + "/setuid", 0o4755)
    os.mkdir(root + "/sticky")
    os.chmod(root + "/sticky", 0o1777)
    os.mkdir(root + "/shared")
    os.chmod(root + "/shared", 0o2750)
    os.mkdir(root + "/shared/deep")
    # Past the direct and single-indirect zones of 1024-byte blocks.
    write_at(root + "/shared/deep/big", 0, pattern(600 * 1024 + 17, 3))
    os.link(root + "/hello", root + "/shared/hello-again")
    os.link(root + "/hello", root + "/sticky/hello-third")
    # Holes: data, 2 MiB of nothing, data; and one block deep in the trees
    # (version 2's triple-indirect tree begins at 64 MiB + 263 KiB).
    sparse = root + "/sparse"
    write_at(sparse, 0, pattern(5000, 1))
    write_at(sparse, 5000 + (2 << 20), pattern(3000, 2))
    deep = (20 << 20) if version == 1 else (70 << 20)
    write_at(sparse, deep, b"the far end")
    os.truncate(sparse, deep + (1 << 20))
    os.symlink("shared/deep/big", root + "/link")
    os.symlink("x/" * 750, root + "/long-link")  # 1500 bytes: two blocks of text
    os.mkfifo(root + "/fifo", 0o620)
    write_at(root + "/" + ("n" * names), 0, b"a name at the limit\n")
    # Times apart from one another; the access times later than the change
    # times, so that reading does not move them (relatime).
    later = int(time.time()) + 3600
    for i, path in enumerate(sorted(listing(root))):
        os.utime(os.path.join(root, path), ns=((later + i) * 10**9, (1500000000 + i) * 10**9),
                 follow_symlinks=False)
    os.utime(root, ns=(later * 10**9, 1400000000 * 10**9))


class TreeCase:
    """A case of the kernel check whose image volinit filled from a tree."""

    def __init__(self, layout, mode="plain", bad=False):
        self.layout_id, self.options, self.names, self.version, self.block = layout
        self.mode = mode  # "plain", "fakeroot" or "allroot"
        self.bad = bad
        self.id = "tree-%s%s%s" % (self.layout_id, "" if mode == "plain" else "-" + mode,
                                   "-bad" if bad else "")
        self.expect = "ok"
        self.tree = True
        self.mutate = None
        self.flagged = ()
        self.fill = False
        self.file_bytes = 0
        self.names_length = self.names
        self.image = None
        self.disk = None
        self.serial = None
        self.source = None
        self.listed = {}
        self.bad_list = []


def plant_changed_byte(case, disk):
    """A control: one byte of a file's data changed in the kernel's copy,
    which the comparison must see in each of its names."""
    with open(disk, "r+b") as f:
        data = f.read()
        at = data.find(b"hello, kernel\n")
        f.seek(at)
        f.write(b"j")


def cases():
    c = [TreeCase(layout) for layout in LAYOUTS]
    control = TreeCase(LAYOUTS[3])
    control.id += "-planted"
    control.expect = "flagged"
    control.mutate = plant_changed_byte
    control.flagged = (r"^hello: hash ", r"^sticky/hello-third: hash ")
    c.append(control)
    c += [TreeCase(layout, bad=True) for layout in LAYOUTS]
    by_id = {layout[0]: layout for layout in LAYOUTS}
    c += [TreeCase(by_id[i], "fakeroot") for i in ("v1-30", "v2-30", "v3-1024")]
    c += [TreeCase(by_id[i], "allroot") for i in ("v2-30", "v3-4096")]
    return c


class TreeCaseError(Exception):
    pass


def super_fields(path, version):
    with open(path, "rb") as f:
        f.seek(1024)
        sb = f.read(32)
    if version == 3:
        return int.from_bytes(sb[10:12], "little"), int.from_bytes(sb[20:24], "little")
    zones = int.from_bytes(sb[2:4], "little") if version == 1 else int.from_bytes(sb[20:24], "little")
    return int.from_bytes(sb[8:10], "little"), zones


def make_image(volinit, case, work):
    """Builds the case's tree and image, and what the guest must list."""
    here = os.path.dirname(os.path.abspath(__file__))
    case.source = os.path.join(work, "trees", case.id)
    make_tree(case.source, case.names, case.version)
    image = os.path.join(work, "images", case.id + ".img")
    with open(image, "wb") as f:
        f.truncate(IMAGE_BYTES)
    args = [volinit] + case.options
    if case.bad:
        # In the data area, where the tree's files go: a first build shows it.
        result = subprocess.run(args + ["-d", case.source, image], capture_output=True, text=True)
        if result.returncode != 0:
            raise TreeCaseError("%s: volinit failed: %s" % (case.id, result.stderr.strip()))
        first, zones = super_fields(image, case.version)
        case.bad_list = [first, first + 1, first + 5, first + 40, first + 300, zones - 1]
        with open(image + ".bad", "w") as f:
            f.write("\n".join(str(b) for b in case.bad_list) + "\n")
        args += ["-l", image + ".bad"]
    if case.mode == "allroot":
        args.append("-U")
    args += ["-d", case.source, image]
    lister = [sys.executable, os.path.join(here, "tree_cases.py"), "list", case.source]
    if case.mode == "fakeroot":
        # Owners and device nodes made in the session reach the image, and the
        # listing taken in the same session.
        script = ('set -e; d="$1"; shift; mknod "$d/tty0" c 4 0; mknod "$d/disk" b 8 17; '
                  'chown 1234:56 "$d/hello" "$d/tty0"; chown 7:200 "$d/disk"; '
                  'touch -h -m -d @1450000000 "$d/tty0" "$d/disk"; '
                  '"$@" >/dev/null && exec ' + " ".join("'%s'" % w for w in lister))
        command = ["fakeroot", "--", "/bin/sh", "-c", script, "sh", case.source] + args
    else:
        command = ["/bin/sh", "-c", '"$@" >/dev/null && exec ' + " ".join("'%s'" % w for w in lister),
                   "sh"] + args
    result = subprocess.run(command, capture_output=True, text=True,
                            env=dict(os.environ, LC_ALL="C"))
    if result.returncode != 0:
        raise TreeCaseError("%s: volinit or the listing failed: %s" % (case.id, result.stderr.strip()))
    for line in result.stdout.splitlines():
        path, *fields = line.split(" ")
        case.listed[path] = fields
    case.image = image


def judge(case, lines):
    """Problems between what the guest listed and the source (empty when they agree)."""
    problems = []
    klog = [rest for kind, rest in lines if kind == "KLOG"]
    kinds = [kind for kind, _ in lines]
    if "END" not in kinds:
        problems.append("the guest never finished this image")
    for kind, rest in lines:
        if kind in ("FAIL", "REFUSED"):
            problems.append("guest: %s %s" % (kind, rest))
    seen = {}
    for kind, rest in lines:
        if kind == "ENTRY":
            path, *fields = rest.split(" ")
            seen[path] = fields
    if case.bad:
        if ".badblocks" not in seen:
            problems.append("the root does not name .badblocks")
        seen.pop(".badblocks", None)
    if set(seen) != set(case.listed):
        problems.append("names only in the source: %s; only in the image: %s"
                        % (sorted(set(case.listed) - set(seen)), sorted(set(seen) - set(case.listed))))
    names = ("mode", "owner", "group", "size", "atime", "mtime", "ctime", "links", "inode",
             "device", "hash")
    for path in sorted(set(seen) & set(case.listed)):
        want, got = list(case.listed[path]), seen[path]
        if case.mode == "allroot":
            want[1] = want[2] = "0"
        if case.version == 1:
            want[4] = want[6] = want[5]  # one time, read as all three
        for i, name in enumerate(names):
            if name == "inode" or (name == "size" and want[0].startswith("4")):
                continue  # compared as groups below; a directory's size is the layout's
            if want[i] != got[i]:
                problems.append("%s: %s %s in the image, %s in the source" % (path, name, got[i], want[i]))
    # The names that share an inode in the source share one in the image, and only those.
    def groups(listed):
        by = {}
        for path, fields in listed.items():
            by.setdefault(fields[8], set()).add(path)
        return sorted(sorted(g) for g in by.values())
    common = set(seen) & set(case.listed)
    if groups({p: seen[p] for p in common}) != groups({p: case.listed[p] for p in common}):
        problems.append("the names sharing an inode differ from the source")
    return problems, klog


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "list":
        for path, fields in listing(sys.argv[2]).items():
            print(path, " ".join(fields))
        sys.exit(0)
    sys.exit("usage: tree_cases.py list DIR")
