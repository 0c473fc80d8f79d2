# SPDX-License-Identifier: GPL-2.0-or-later
"""The machines the kernel checks boot: Debian's kernel and busybox fetched
into a cache, an initramfs around a guest script, the qemu command, the run
to its end with the console in a file, the guest's "KC" report lines read
back, and the closing verdict. kernelcheck.py, devicecheck.py and
armcheck.py each bring their cases, their guest script and their judging.
"""

import contextlib
import fcntl
import hashlib
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77
CACHE = os.environ.get("SYSFORGE_KERNELCHECK_CACHE", "/var/cache/sysforge-kernelcheck")


def log(message):
    print("kernelcheck: " + message, flush=True)


def verdict(program, failures, elapsed, summary):
    """Prints each failure, then one closing line; the exit status."""
    if failures:
        for f in failures:
            print("%s: FAILED %s" % (program, f), flush=True)
        log("%d failures, %.1f s" % (len(failures), elapsed))
        return 1
    log("%s; %.1f s" % (summary, elapsed))
    return 0


def skip(reason):
    print("kernelcheck: SKIPPED: " + reason, flush=True)
    sys.exit(SKIP)


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def replace_file(path, data):
    """Writes path whole or not at all, beside others doing the same: each
    writer has a temporary name of its own."""
    fd, partial = tempfile.mkstemp(dir=os.path.dirname(path), prefix=os.path.basename(path) + ".")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(partial, 0o644)
    os.rename(partial, path)


# --- Fetching and caching the kernel and busybox -----------------------------


class Fetcher:
    def __init__(self, cache, apt_options=()):
        self.cache = cache
        self.apt_options = list(apt_options)
        self.updated = False
        os.makedirs(os.path.join(cache, "debs"), exist_ok=True)

    def apt(self, args):
        # apt's download sandbox user cannot write into a root-owned cache.
        return run(["apt-get", "-q", "-o", "APT::Sandbox::User=root"] + self.apt_options + args,
                   cwd=os.path.join(self.cache, "debs"))

    def download(self, package):
        """Path of the package's .deb, fetched into the cache."""
        debs = os.path.join(self.cache, "debs")
        for attempt in range(2):
            result = self.apt(["download", package])
            if result.returncode == 0:
                break
            if attempt == 0 and not self.updated and os.geteuid() == 0:
                # A fresh machine knows no package lists yet.
                self.updated = True
                update = self.apt(["update"])
                if update.returncode != 0:
                    skip("apt-get update failed, no way to Debian's mirror: " + update.stderr.strip())
                continue
            skip("cannot download %s from Debian's mirror: %s" % (package, result.stderr.strip()))
        names = [n for n in os.listdir(debs) if n.startswith(package + "_") and n.endswith(".deb")]
        if not names:
            raise SystemExit("kernelcheck: apt-get download %s left no .deb" % package)
        newest = max(names, key=lambda n: os.path.getmtime(os.path.join(debs, n)))
        return os.path.join(debs, newest)

    def unpacked(self, package, must_hold):
        """Directory with the package unpacked (following a metapackage's
        Depends to the package that holds must_hold)."""
        marker = os.path.join(self.cache, package + ".tree")
        if os.path.exists(marker):
            tree = open(marker).read().strip()
            if os.path.isdir(tree):
                return tree
        seen = set()
        name = package
        while name not in seen:
            seen.add(name)
            deb = self.download(name)
            tree = os.path.join(self.cache, os.path.basename(deb)[:-4])
            if not os.path.isdir(tree):
                partial = tree + ".partial"
                shutil.rmtree(partial, ignore_errors=True)
                result = run(["dpkg-deb", "-x", deb, partial])
                if result.returncode != 0:
                    raise SystemExit("kernelcheck: dpkg-deb -x %s: %s" % (deb, result.stderr))
                os.rename(partial, tree)
            if must_hold(tree):
                replace_file(marker, (tree + "\n").encode())
                return tree
            depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
            following = [d.strip().split()[0] for d in re.split(r"[,|]", depends)
                         if d.strip().startswith(package.rsplit("-", 1)[0] + "-")]
            if not following:
                raise SystemExit("kernelcheck: %s holds nothing usable and depends on nothing to follow"
                                 % name)
            name = following[0]
        raise SystemExit("kernelcheck: dependency loop from %s" % package)


@contextlib.contextmanager
def cache_lock(cache):
    """One run at a time fills the cache (the checks of several builds may meet here)."""
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def kernel_parts(tree):
    boot = os.path.join(tree, "boot")
    vmlinuz = [n for n in os.listdir(boot) if n.startswith("vmlinuz-")] if os.path.isdir(boot) else []
    if not vmlinuz:
        return None
    release = vmlinuz[0][len("vmlinuz-"):]
    return os.path.join(boot, vmlinuz[0]), os.path.join(tree, "lib", "modules", release), release


def extract_vmlinux(vmlinuz, target):
    """The uncompressed ELF kernel inside a bzImage, for a direct (PVH) boot,
    which under TCG saves the slow in-guest decompression. None when the
    payload is not xz or the ELF carries no PVH entry."""
    data = open(vmlinuz, "rb").read()
    if data[0x202:0x206] != b"HdrS" or struct.unpack_from("<H", data, 0x206)[0] < 0x208:
        return None
    setup_sects = data[0x1F1] or 4
    start = (setup_sects + 1) * 512
    offset, length = struct.unpack_from("<II", data, 0x248)
    payload = data[start + offset:start + offset + length]
    if not payload.startswith(b"\xfd7zXZ\x00"):
        return None
    elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(payload)
    # XEN_ELFNOTE_PHYS32_ENTRY (18) is the note qemu looks for.
    if not elf.startswith(b"\x7fELF") or not has_elf_note(elf, b"Xen", 18):
        return None
    replace_file(target, elf)
    return target


def has_elf_note(elf, owner, kind):
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if p_type != 4:  # PT_NOTE
            continue
        pos, end = p_offset, p_offset + p_filesz
        while pos + 12 <= end:
            namesz, descsz, note_type = struct.unpack_from("<III", elf, pos)
            name = elf[pos + 12:pos + 12 + namesz].rstrip(b"\0")
            if name == owner and note_type == kind:
                return True
            pos += 12 + ((namesz + 3) & ~3) + ((descsz + 3) & ~3)
    return False


def module_files(module_dir, wanted):
    """The wanted modules and all they depend on, dependencies first. The
    package carries no modules.dep (depmod makes it at install), so the
    dependencies are read from each module's own modinfo."""
    by_name = {}
    for root, _, files in os.walk(os.path.join(module_dir, "kernel")):
        for f in files:
            if f.endswith(".ko"):
                by_name[f[:-3].replace("-", "_")] = os.path.join(root, f)
    order = []

    def visit(name, chain):
        if name in order:
            return
        if name in chain:
            raise SystemExit("kernelcheck: module dependency loop at " + name)
        if name not in by_name:
            raise SystemExit("kernelcheck: the kernel package has no module " + name)
        data = open(by_name[name], "rb").read()
        at = data.find(b"\0depends=")
        depends = data[at + 9:data.find(b"\0", at + 9)].decode() if at >= 0 else ""
        for d in filter(None, depends.split(",")):
            visit(d.replace("-", "_"), chain + [name])
        order.append(name)

    for w in wanted:
        visit(w, [])
    return [(name, by_name[name]) for name in order]


class Board:
    """A kind of machine: Debian's kernel package for it, the qemu that runs
    it and how, and where the fetched packages go in the cache."""

    def __init__(self, arch, qemu, machine, kernel_package, cache_folder, qemu_package=None):
        self.arch = arch
        self.qemu = qemu
        self.machine = machine  # qemu's -M and -cpu arguments
        self.kernel_package = kernel_package
        self.cache_folder = cache_folder
        self.qemu_package = qemu_package  # installed as root when qemu is missing


PC = Board("amd64", "qemu-system-x86_64", ["-M", "pc"], "linux-image-amd64", "",
           qemu_package="qemu-system-x86")
# The arm64 packages have package lists of their own: the host's apt and
# dpkg state stay as they are.
ARM_VIRT = Board("arm64", "qemu-system-aarch64", ["-M", "virt", "-cpu", "cortex-a57"],
                 "linux-image-arm64", "arm64")


def prepare(board, cache, module_sets):
    """The kernel to boot, busybox, for each list of wanted modules those
    modules with what they need, and the kernel release; fetched into the
    cache once. Skips (status 77) when this machine cannot have them."""
    foreign = board.arch != PC.arch
    for tool in ("apt-get", "dpkg-deb"):
        if not shutil.which(tool):
            skip("no %s here to fetch Debian's %skernel with" % (tool, board.arch + " " if foreign else ""))
    if not shutil.which(board.qemu):
        if board.qemu_package:
            if os.geteuid() == 0:
                run(["apt-get", "-q", "update"])
                run(["apt-get", "install", "-y", "-q", "--no-install-recommends", board.qemu_package],
                    env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            if not shutil.which(board.qemu):
                skip("%s is not installed and the %s package cannot be had" % (board.qemu, board.qemu_package))
        else:
            skip("%s is not installed (Debian's qemu-system-arm)" % board.qemu)
    own = os.path.join(cache, board.cache_folder) if board.cache_folder else cache
    apt_options = []
    try:
        os.makedirs(own, exist_ok=True)
        if foreign:
            for d in ("lists/partial", "apt/archives/partial"):
                os.makedirs(os.path.join(own, d), exist_ok=True)
            apt_options = ["-o", "APT::Architecture=" + board.arch, "-o", "APT::Architectures=" + board.arch,
                           "-o", "Dir::State::Lists=" + os.path.join(own, "lists"),
                           "-o", "Dir::Cache=" + os.path.join(own, "apt"),
                           "-o", "Dir::State::status=/dev/null"]
    except OSError as e:
        skip("no cache directory %s: %s" % (own, e))
    with cache_lock(own):
        fetcher = Fetcher(own, apt_options)
        ktree = fetcher.unpacked(board.kernel_package, lambda t: kernel_parts(t) is not None)
        vmlinuz, module_dir, release = kernel_parts(ktree)
        btree = fetcher.unpacked("busybox-static",
                                 lambda t: os.path.exists(os.path.join(t, "bin", "busybox")))
        busybox = os.path.join(btree, "bin", "busybox")
        kernel = vmlinuz
        if not foreign:
            kernel = os.path.join(cache, "vmlinux-" + release)
            if not os.path.exists(kernel):
                kernel = extract_vmlinux(vmlinuz, kernel) or vmlinuz
        modules = [module_files(module_dir, wanted) for wanted in module_sets]
    if foreign:
        log("%s kernel %s" % (board.arch, release))
    else:
        log("kernel %s (%s), modules %s" % (release, "PVH" if kernel != vmlinuz else "bzImage",
                                           " ".join(n for n, _ in modules[0])))
    return kernel, busybox, modules, release


# --- The initramfs ------------------------------------------------------------


def cpio_newc(entries):
    """An uncompressed newc archive of (name, mode, data) entries."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        out += b"070701" + "".join("%08x" % v for v in fields).encode() + name.encode() + b"\0"
        out += b"\0" * (-len(out) % 4)
        out += data
        out += b"\0" * (-len(out) % 4)
    out += b"\0" * (-len(out) % 512)
    return bytes(out)


def folder(name):
    return (name, 0o40755, b"")


def program(name, data):
    return (name, 0o100755, data)


def text_file(name, text):
    return (name, 0o100644, text.encode() if isinstance(text, str) else text)


def write_initramfs(path, busybox, init, modules, entries):
    """An initramfs with busybox in /bin, init (a guest script's text or
    bytes) as /init, the modules in /modules.d and their load order in
    /modules, and the caller's (name, mode, data) entries, folders first."""
    head = [folder("bin"), folder("modules.d")]
    head += [e for e in entries if e[1] == 0o40755 and e[0] not in ("bin", "modules.d")]
    body = [program("bin/busybox", open(busybox, "rb").read()),
            program("init", init.encode() if isinstance(init, str) else init),
            text_file("modules", "".join(n + "\n" for n, _ in modules))]
    body += [e for e in entries if e[1] != 0o40755]
    body += [text_file("modules.d/%s.ko" % name, open(f, "rb").read()) for name, f in modules]
    with open(path, "wb") as f:
        f.write(cpio_newc(head + body))


def shared_libraries(paths):
    """The shared libraries host programs load (for an initramfs of the same system)."""
    libs = set()
    for p in paths:
        for line in run(["ldd", p]).stdout.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m:
                libs.add(m.group(1))
    return sorted(libs)


def guest_script(name):
    """A guest script of this folder, as bytes for write_initramfs."""
    return open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name), "rb").read()


# --- qemu ---------------------------------------------------------------------


class Console:
    """The channel the guest's console (and so its report) goes out on: the
    kernel's name for it (console=), the file it is written into, and qemu's
    arguments that carry it there. A board whose UARTs are all the cases'
    can carry it on a virtio console (hvc0) instead."""

    def __init__(self, device, path, arguments):
        self.device = device
        self.path = path
        self.arguments = arguments


def serial_console(path, device="ttyS0"):
    """The first UART of the board (ttyS0 on a PC, ttyAMA0 on arm's virt)."""
    return Console(device, path, ["-serial", "file:" + path])


def virtio_console(path):
    """A virtio console (hvc0) on the board's virtio-mmio bus; the guest must
    load virtio_mmio and virtio_console before it can report."""
    return Console("hvc0", path, ["-device", "virtio-serial-device", "-chardev", "file,id=hvc,path=" + path,
                                  "-device", "virtconsole,chardev=hvc"])


def qemu_command(board, accel, memory, kernel, initrd, console, extra=()):
    return ([board.qemu, "-accel", accel] + board.machine +
            ["-m", str(memory), "-smp", "1", "-nodefaults", "-display", "none", "-monitor", "none",
             "-no-reboot"] + console.arguments +
            ["-kernel", kernel, "-initrd", initrd,
             "-append", "console=%s loglevel=1 panic=-1 quiet" % console.device] + list(extra))


def virtio_disks(disks, options=""):
    """qemu arguments for (serial, path) disks on virtio-blk, each told by its serial."""
    args = []
    for serial, path in disks:
        args += ["-drive", "file=%s,format=raw,if=none,id=%s,cache=unsafe" % (path, serial),
                 "-device", "virtio-blk-pci,drive=%s,serial=%s%s" % (serial, serial, options)]
    return args


def run_machine(cmd, console, timeout):
    """Runs one machine to its end. Returns (console text, qemu's complaint or None)."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        trouble = None if proc.returncode == 0 else "qemu exited with %d: %s" % (proc.returncode,
                                                                            out.strip())
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        trouble = "no end after %d s" % timeout
    text = open(console, errors="replace").read() if os.path.exists(console) else ""
    if trouble is None and "KC DONE" not in text:
        trouble = "the machine stopped before its work was done"
    return text, trouble


TRIAL_INIT = "#!/bin/busybox sh\n/bin/busybox echo 'KC DONE'\n/bin/busybox poweroff -f\n"


def choose_accel(cache, kernel, busybox, work, release):
    """KVM where it truly runs this kernel, TCG otherwise. /dev/kvm can be
    there and still never start a stock kernel (a paravirtual KVM), so a
    short trial boot decides, and its verdict is kept for this host."""
    forced = os.environ.get("SYSFORGE_KERNELCHECK_ACCEL")
    if forced:
        return forced, "asked for"
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg", "no usable /dev/kvm"
    qemu_version = run([PC.qemu, "--version"]).stdout.splitlines()[0]
    key = hashlib.sha256(("%s|%s|%s" % (os.uname().release, qemu_version, release)).encode()).hexdigest()[:16]
    verdict_file = os.path.join(cache, "accel-" + key)
    if os.path.exists(verdict_file):
        accel = open(verdict_file).read().strip()
        return accel, "trial boot verdict kept in " + verdict_file
    initrd = os.path.join(work, "trial.cpio")
    write_initramfs(initrd, busybox, TRIAL_INIT, [], [])
    console = serial_console(os.path.join(work, "kvm-trial.log"))
    _, trouble = run_machine(qemu_command(PC, "kvm", 1024, kernel, initrd, console), console.path, 15)
    accel = "tcg" if trouble else "kvm"
    # Checks that start together may both try: each writes the verdict whole.
    replace_file(verdict_file, (accel + "\n").encode())
    return accel, ("KVM trial boot failed (%s)" % trouble) if trouble else "KVM trial boot ran"


# --- The guest's report -------------------------------------------------------


def parse_reports(text):
    """The console's "KC KIND IDENT REST" lines: ident -> [(kind, rest)], in order."""
    reports = {}
    for line in text.splitlines():
        line = line.rstrip("\r")
        if not line.startswith("KC "):
            continue
        parts = line.split(" ", 3)
        if len(parts) >= 3:
            reports.setdefault(parts[2], []).append((parts[1], parts[3] if len(parts) > 3 else ""))
    return reports
