#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Lets Debian's arm64 kernel judge the arm64 build of lineconf and volinit.

Boots the kernel under qemu-system-aarch64 (-M virt, a Cortex-A57, TCG) twice
with a busybox initramfs. The first machine reports on a virtio console and
has the board's own PL011 UART (ttyAMA0, with its RS-485 mode), two PCI 16550s
(ttyS0 and ttyS1, their output written into files here) and the 8250
driver's two empty slots; the arm64 lineconf, lineconf-save and
lineconf-restore run case after case there, their streams and statuses
compared byte for byte with what they must print, every port's record read
back through sysfs after each case and the PL011's RS-485 record through the
probe. The same
machine's arm64 volinit then makes images on blank disks, with the command
the native volinit makes them with here (SOURCE_DATE_EPOCH set), and every
image must match the native one byte for byte. In the second machine the
arm64 MINIX driver mounts, fills and reads back copies of the arm64 images,
judged as kernelcheck.py judges the amd64 kernel's view. Exits 0 when all
holds, 1 when something does not, 77 (a skip) when this machine cannot run
the check.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import struct
import sys
import tempfile
import time

import devicecheck as dc
import kernelcheck as kc
import machine
from devicecheck import Case, Run, lc

# The virtio console first: the machine reports on it.
MAKING_MODULES = ["virtio_mmio", "virtio_console", "virtio_pci", "virtio_scsi", "sd_mod"]
JUDGING_MODULES = ["virtio_pci", "virtio_blk", "minix"]
BOOT_TIMEOUT = 600
# Any fixed time: both builds store it in place of the clock.
EPOCH = "1700000000"
PORTS = ["ttyAMA0", "ttyS0", "ttyS1", "ttyS2", "ttyS3"]

# --- The serial cases ------------------------------------------------------------

AMA = "/dev/ttyAMA0"
S0 = "/dev/ttyS0"
S1 = "/dev/ttyS1"
S2 = "/dev/ttyS2"
ENOTTY = dc.ENOTTY
EINVAL = dc.EINVAL
EPERM = dc.EPERM

# The PL011's type, 32, has no name: the one-line form leaves the word out.
AMA_NORMAL = "/dev/ttyAMA0, UART: undefined, Port: 0x0000, IRQ: 13\n"
AMA_HEAD = ("/dev/ttyAMA0, Line 0, UART: undefined, Port: 0x0000, IRQ: 13\n"
            "\tBaud_base: 1500000, close_delay: 50, divisor: 0\n\tclosing_wait: 3000\n")
AMA_FLAGS = "\tFlags: spd_normal\n\n"
# RS-485 at boot: off (the serial core keeps rts_on_send in the record).
AMA_ALL = AMA_HEAD + "\tRS-485: off\n" + AMA_FLAGS
AMA_G_SERIAL = "/dev/ttyAMA0 port 0x0000 irq 13 baud_base 1500000 spd_normal"
AMA_G = AMA_G_SERIAL + " ^rs485\n"
S0_NORMAL = "/dev/ttyS0, UART: 16550A, Port: 0x1000, IRQ: 16\n"
S1_NORMAL = "/dev/ttyS1, UART: 16550A, Port: 0x1008, IRQ: 17\n"
S0_ALL = ("/dev/ttyS0, Line 0, UART: 16550A, Port: 0x1000, IRQ: 16\n"
          "\tBaud_base: 115200, close_delay: 50, divisor: 0\n\tclosing_wait: 3000\n"
          "\tFlags: spd_normal skip_test\n\n")
S0_G = "/dev/ttyS0 uart 16550A port 0x1000 irq 16 baud_base 115200 spd_normal skip_test\n"
# The PCI ports' flag word at boot: bit 28 and the shared interrupt (24) are
# the driver's own; skip_test is ours.
S0_FLAGS = 0x11000040
SAVE = "cp /tmp/out /tmp/saved"
RESTORE = "set -- -z $(cat /tmp/saved)"


def probe_rs485(flags, before=0, after=0, path=AMA):
    """The probe's reading of a port's RS-485 record."""
    return Run(["guest_probe", "rs485", path],
               out="flags=0x%x delay_rts_before_send=%d delay_rts_after_send=%d addr_recv=0 addr_dest=0\n"
               % (flags, before, after))


# The serial core's RS-485 bits.
ENABLED, ON_SEND, AFTER_SEND, RX_DURING_TX = 0x1, 0x2, 0x4, 0x10
RS485_OFF = "guest_probe rs485-off /dev/ttyAMA0"


def ama_cases():
    """The PL011: reports first, its RS-485 record as at boot among them."""
    return [
        Case("ama-normal", [lc(AMA, out=AMA_NORMAL)]),
        Case("ama-all", [lc("-a", AMA, out=AMA_ALL), probe_rs485(ON_SEND)]),
        Case("ama-brief", [lc("-b", AMA, out="/dev/ttyAMA0 at 0x0000 (irq = 13) is a undefined\n")]),
        Case("ama-one-line", [lc("-G", AMA, out=AMA_G)]),
        Case("ama-user-reports", [lc("-a", AMA, mode="user", out=AMA_ALL),
                                  lc("-G", AMA, mode="user", out=AMA_G)]),
        Case("ama-several", [lc("-g", AMA, S0, S1, out=AMA_NORMAL + S0_NORMAL + S1_NORMAL)]),
        Case("ama-several-one-line", [lc("-g", "-G", AMA, S0, out=AMA_G + S0_G)]),
        Case("ama-wild", [lc("-W", AMA, status=1,
                             err="Cannot scan for wild interrupts: %s\n" % ENOTTY)]),
        Case("ama-get-multiport", [lc(AMA, "get_multiport", status=1,
                                      err="Cannot get multiport config: %s\n" % ENOTTY)]),
        # A minor of the driver with no port behind it.
        Case("ama-driver-minor-without-port", [lc("/dev/ttyAMA5",
                                                  err="/dev/ttyAMA5: No such device or address\n")],
             setup="mknod /dev/ttyAMA5 c 204 69", after="rm /dev/ttyAMA5"),
        # Free of console duty, the PL011 takes changes.
        Case("ama-set-close-delay", [lc(AMA, "close_delay", "20")],
             changes={"ttyAMA0": {"close_delay": "20"}}),
    ]


def rs485_cases():
    """The PL011's RS-485 mode, set, reported, read back and restored, with the
    serial core's own sanitising named by the read-back; the PCI 16550 has none."""
    kept = lambda word, asked, held: dc.kept_not(AMA, word, asked, held)  # noqa: E731
    flags = lambda asked, held: kept("RS-485 flags", asked, held)  # noqa: E731
    on_g = (AMA_G_SERIAL + " rs485 ^rts_on_send rts_after_send rx_during_tx ^terminate_bus "
            "delay_rts_before_send 5 delay_rts_after_send 7 ^addrb\n")
    on_all = (AMA_HEAD + "\tRS-485: on, flags: rts_after_send rx_during_tx, delay_rts_before_send: 5, "
              "delay_rts_after_send: 7\n" + AMA_FLAGS)
    conf = "/tmp/ama.conf"
    saved = dc.saved_line(on_g, ["close_delay", "50", "closing_wait", "3000", "divisor", "0"])
    c = [
        Case("rs485-set-and-report", [
            lc(AMA, "rs485", "rts_after_send", "^rts_on_send", "rx_during_tx", "delay_rts_before_send", "5",
               "delay_rts_after_send", "7"),
            probe_rs485(ENABLED | AFTER_SEND | RX_DURING_TX, 5, 7),
            lc("-a", AMA, out=on_all),
            lc("-G", AMA, out=on_g),
            # Serial changes leave the RS-485 record alone.
            lc(AMA, "close_delay", "30"),
            probe_rs485(ENABLED | AFTER_SEND | RX_DURING_TX, 5, 7)],
            changes={"ttyAMA0": {"close_delay": "30"}}, after=RS485_OFF),
        Case("rs485-sanitised-by-the-kernel", [
            lc(AMA, "rs485", "terminate_bus", "delay_rts_after_send", "250", status=1,
               err=flags("terminate_bus", "^terminate_bus") + kept("delay_rts_after_send", "250", "100")),
            probe_rs485(ENABLED | ON_SEND, 0, 100),
            lc(AMA, "rts_on_send", "rts_after_send", status=1,
               err=flags("rts_after_send", "^rts_after_send")),
            lc(AMA, "^rts_on_send", "^rts_after_send", status=1, err=flags("^rts_on_send", "rts_on_send")),
            probe_rs485(ENABLED | ON_SEND, 0, 100),
            lc(AMA, "^rs485", "rx_during_tx", "delay_rts_before_send", "3", status=1,
               err=flags("rx_during_tx", "^rx_during_tx") + kept("delay_rts_before_send", "3", "0")),
            probe_rs485(0)], after=RS485_OFF),
        # Addressing is not the PL011's: the kernel refuses the record, and
        # nothing of the line is changed (sak is checked through sysfs).
        Case("rs485-addressing-refused", [
            lc(AMA, "rs485", "delay_rts_before_send", "2"),
            lc(AMA, "sak", "rs485", "addrb", status=1, err="Cannot set serial info: %s\n" % EINVAL),
            probe_rs485(ENABLED | ON_SEND, 2)], after=RS485_OFF),
        # A user may set RS-485; a serial field the user may not change puts
        # the RS-485 record back.
        Case("rs485-user", [
            lc(AMA, "rs485", "rx_during_tx", mode="user"),
            probe_rs485(ENABLED | ON_SEND | RX_DURING_TX),
            lc(AMA, "^rs485", "close_delay", "20", mode="user", status=1,
               err="Cannot set serial info: %s\n" % EPERM),
            probe_rs485(ENABLED | ON_SEND | RX_DURING_TX)], after=RS485_OFF),
        # The one-line form and the saved line give the record back.
        Case("rs485-one-line-restores", [
            lc(AMA, "rs485", "rts_after_send", "^rts_on_send", "delay_rts_after_send", "9"),
            lc("-G", AMA, out=AMA_G_SERIAL + " rs485 ^rts_on_send rts_after_send ^rx_during_tx "
               "^terminate_bus delay_rts_before_send 0 delay_rts_after_send 9 ^addrb\n"),
            lc(AMA, "^rs485"),
            Run(None),
            probe_rs485(ENABLED | AFTER_SEND, 0, 9)], between={2: SAVE, 3: RESTORE}, after=RS485_OFF),
        Case("rs485-save-scramble-restore", [
            lc(AMA, "rs485", "rts_after_send", "^rts_on_send", "rx_during_tx", "delay_rts_before_send", "5",
               "delay_rts_after_send", "7"),
            Run([dc.SAVE, "-f", conf, AMA]),
            Run(["cat", conf], out=saved),
            lc(AMA, "rs485", "rts_on_send", "^rts_after_send", "^rx_during_tx", "delay_rts_after_send", "1"),
            probe_rs485(ENABLED | ON_SEND, 5, 1),
            Run([dc.RESTORE, "-f", conf]),
            probe_rs485(ENABLED | AFTER_SEND | RX_DURING_TX, 5, 7)],
            setup="rm -f %s" % conf, after="rm -f %s; %s" % (conf, RS485_OFF)),
        # The PCI 16550 has no RS-485 mode: asked first, nothing changed.
        Case("rs485-none-on-the-16550", [
            lc(S0, "sak", "rs485", "delay_rts_after_send", "3", status=1,
               err="/dev/ttyS0: the driver has no RS-485 mode\n"),
            lc(S0, "^rs485", status=1, err="/dev/ttyS0: the driver has no RS-485 mode\n"),
            probe_rs485(0, path=S0),
            lc("-a", S0, out=S0_ALL)]),
        # An empty slot cannot say.
        Case("rs485-empty-slot", [
            lc(S2, "rs485", status=1, err="Cannot get serial info: Input/output error\n")]),
    ]
    return c


def pci_cases():
    c = [Case("pci-report-all", [lc("-a", S0, out=S0_ALL)]),
         Case("pci-report-brief", [lc("-b", S0, out="/dev/ttyS0 at 0x1000 (irq = 16) is a 16550A\n")]),
         Case("pci-report-one-line", [lc("-G", S0, out=S0_G)])]
    # Every field, read back through sysfs; bytes written afterwards come out.
    fields = [("close-delay", ["close_delay", "20"], {"close_delay": "20"}),
              ("closing-wait-none", ["closing_wait", "none"], {"closing_wait": "65535"}),
              ("divisor", ["divisor", "7"], {"custom_divisor": "7"}),
              ("baud-base", ["baud_base", "57600"], {"uartclk": "921600"}),
              ("uart-16450", ["uart", "16450"], {"type": "2"}),
              ("zero-flags", ["-z", "low_latency"], {"flags": "0x11002000"})]
    for name, words, change in fields:
        c.append(Case("pci-set-" + name, [lc(S0, *words)], changes={"ttyS0": change},
                      after="emit ttyS0", sent=("ttyS0",)))
    for word, bit in dc.FLAG_WORDS:
        c.append(Case("pci-flag-" + word, [lc(S1, word)],
                      changes={"ttyS1": {"flags": "0x%X" % (S0_FLAGS | bit)}}))
    c.append(Case("pci-set-port", [lc(S1, "port", "0x1010")], changes={"ttyS1": {"port": "0x1010"}}))

    # Interrupts are the kernel's own numbers here: 9 is 9 and 2 is 2, in the
    # reports and in a one-line form fed back.
    c.append(Case("pci-irq-9-kept-through-one-line", [
        lc(S0, "irq", "9"),
        lc("-G", S0, out=S0_G.replace("irq 16", "irq 9")),
        lc("-a", S0, out=S0_ALL.replace("IRQ: 16", "IRQ: 9")),
        lc(S0, "irq", "16", "baud_base", "57600"),
        Run(None)], between={2: SAVE, 4: RESTORE},
        changes={"ttyS0": {"irq": "9"}}))
    c.append(Case("pci-irq-2-stays-2", [lc("-v", "-G", S0, "irq", "2",
                                           out=S0_G.replace("irq 16", "irq 2"))],
                  changes={"ttyS0": {"irq": "2"}}))
    # A type with no name (the 8250's NS16550A, 14, set by the probe): the
    # one-line form leaves the word out and is taken back whole.
    unnamed_g = "/dev/ttyS1 port 0x1008 irq 17 baud_base 115200 spd_normal skip_test\n"
    c.append(Case("pci-unnamed-type-one-line-taken-back", [
        lc("-G", S1, out=unnamed_g),
        lc("-a", S1, out=("/dev/ttyS1, Line 1, UART: undefined, Port: 0x1008, IRQ: 17\n"
                          "\tBaud_base: 115200, close_delay: 50, divisor: 0\n\tclosing_wait: 3000\n"
                          "\tFlags: spd_normal skip_test\n\n")),
        lc(S1, "irq", "5", "baud_base", "57600", "sak", "spd_hi", "^skip_test"),
        Run(None, out="", err=""),
        lc("-G", S1, out=unnamed_g)],
        setup="guest_probe type /dev/ttyS1 14 || echo \"KC FAIL $id type\"",
        between={1: SAVE, 3: RESTORE}, changes={"ttyS1": {"type": "14"}},
        after="emit ttyS1", sent=("ttyS1",)))
    c.append(Case("pci-one-line-restores", [
        lc("-G", S0, out=S0_G),
        lc(S0, "irq", "5", "baud_base", "57600", "sak", "spd_hi", "low_latency", "^skip_test", "uart",
           "16450"),
        Run(None)], between={1: SAVE, 2: RESTORE}, after="emit ttyS0", sent=("ttyS0",)))

    # The driver's refusals: interrupts are below nr_irqs (64 here).
    c.append(Case("pci-refuse-baud-base-low", [lc(S0, "baud_base", "4800", status=1,
                                                  err="Cannot set serial info: %s\n" % EINVAL)]))
    c.append(Case("pci-refuse-irq-past-nr-irqs", [lc(S0, "irq", "64", status=1,
                                                     err="Cannot set serial info: %s\n" % EINVAL)]))
    c.append(Case("pci-irq-last", [lc(S0, "irq", "63")], changes={"ttyS0": {"irq": "63"}}))
    # An empty slot reads baud_base 0, which the driver refuses to be given.
    c.append(Case("pci-empty-slot", [
        lc("-a", S2, out=("/dev/ttyS2, Line 2, UART: unknown, Port: 0x0000, IRQ: 0\n"
                          "\tBaud_base: 0, close_delay: 50, divisor: 0\n\tclosing_wait: 3000\n"
                          "\tFlags: spd_normal\n\n")),
        lc("-b", S2, out=""),
        lc(S2, "close_delay", "20", status=1, err="Cannot set serial info: %s\n" % EINVAL)]))

    c.append(Case("pci-user-refused-close-delay", [lc(S0, "close_delay", "20", mode="user", status=1,
                                                      err="Cannot set serial info: %s\n" % EPERM)]))
    c.append(Case("pci-user-speed-and-low-latency", [lc(S0, "spd_vhi", "low_latency", "divisor", "9",
                                                        mode="user")],
                  changes={"ttyS0": {"flags": "0x%X" % (S0_FLAGS | 0x2020), "custom_divisor": "9"}}))
    # Autoconfiguration finds the UART; the GIC has no legacy probing, so
    # auto_irq finds no interrupt.
    c.append(Case("pci-autoconfig-finds-type", [lc("-v", S0, "uart", "none", "autoconfig", out=S0_NORMAL)]))
    c.append(Case("pci-autoconfig-auto-irq", [lc("-v", S0, "auto_irq", "autoconfig",
                                                 out=S0_NORMAL.replace("IRQ: 16", "IRQ: 0"))],
                  changes={"ttyS0": {"irq": "0", "flags": "0x%X" % (S0_FLAGS | 0x80)}}))
    c.append(Case("pci-wild", [lc("-W", S0, status=1, err="Cannot scan for wild interrupts: %s\n" % ENOTTY)]))
    c.append(Case("pci-get-multiport", [lc(S0, "get_multiport", status=1,
                                           err="Cannot get multiport config: %s\n" % ENOTTY)]))
    c.append(Case("pci-esp", [lc(S0, "rx_trigger", "3", status=1, out=dc.ESP_ONLY)]))
    return c


def serial_cases():
    return ama_cases() + pci_cases() + rs485_cases()


# --- The images ------------------------------------------------------------------


def image_cases():
    """kernelcheck.py's table: every version, name length and block size, with
    and without bad blocks, the smallest and the largest counts, and its
    controls."""
    return kc.cases(kc.V2_LARGEST)


def made_disk(case, work):
    """A blank disk prepared as the native image was before volinit ran: the
    bad blocks hold their stamps."""
    path = os.path.join(work, "made", case.id + ".img")
    with open(path, "wb") as f:
        f.truncate(case.blocks * case.block)
        for b in case.bad_list:
            f.seek(b * case.block)
            f.write(kc.stamp(b, case.block))
    return path


def data_extents(path):
    """(start, end) of the regions of a sparse file that hold data."""
    extents = []
    with open(path, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        at = 0
        while at < size:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            extents.append((start, end))
            at = end
    return extents


def first_difference(a, b):
    """Offset of the first byte where two files differ, or None. Holes read as
    zeros, so only where either file holds data need the bytes be read."""
    if os.path.getsize(a) != os.path.getsize(b):
        return min(os.path.getsize(a), os.path.getsize(b))
    regions = sorted(data_extents(a) + data_extents(b))
    with open(a, "rb") as fa, open(b, "rb") as fb:
        done = 0
        for start, end in regions:
            start = max(start, done)
            while start < end:
                n = min(end - start, 1 << 20)
                fa.seek(start)
                fb.seek(start)
                x, y = fa.read(n), fb.read(n)
                if x != y:
                    return start + next(i for i in range(min(len(x), len(y))) if x[i] != y[i])
                start += n
            done = max(done, end)
    return None


# --- The machine -------------------------------------------------------------------


class ArmBuild:
    """The arm64 programs and the libraries they load, from the cross
    toolchain's target root and the target libraries unpacked beside it."""

    def __init__(self, lib_dirs, readelf):
        self.lib_dirs = lib_dirs
        self.readelf = readelf

    def libraries(self, programs):
        wanted, seen = list(programs), set()
        found = []
        while wanted:
            path = wanted.pop()
            dynamic = machine.run([self.readelf, "-d", "-l", path])
            if dynamic.returncode != 0:
                raise SystemExit("armcheck: %s -d %s: %s" % (self.readelf, path, dynamic.stderr))
            names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic.stdout)
            names += [os.path.basename(n) for n in
                      re.findall(r"Requesting program interpreter: ([^]]+)\]", dynamic.stdout)]
            for name in names:
                if name in seen:
                    continue
                seen.add(name)
                lib = next((os.path.join(d, name) for d in self.lib_dirs
                            if os.path.exists(os.path.join(d, name))), None)
                if lib is None:
                    raise SystemExit("armcheck: %s needs %s, which none of %s holds"
                                     % (path, name, ", ".join(self.lib_dirs)))
                found.append((name, lib))
                wanted.append(os.path.realpath(lib))
        return found


def made_lines(cases):
    lines = []
    for c in cases:
        bad = "/lists/%s.bad" % c.id if c.bad else None
        lines.append(" ".join([c.id, c.made_serial, str(c.blocks)] + kc.volinit_args(c, bad)))
    return "\n".join(lines) + "\n"


def making_initramfs(path, busybox, modules, build, options, lineconf, steps, cases):
    entries = [machine.folder("lib"), machine.folder("lists"),
               ("steps", 0o100644, steps.encode()),
               ("made", 0o100644, made_lines(cases).encode()),
               ("epoch", 0o100644, EPOCH.encode()),
               ("bin/guest_probe", 0o100755, open(options.probe, "rb").read()),
               ("bin/lineconf", 0o100755, lineconf),
               ("bin/lineconf-save", 0o100755, open(options.lineconf_save, "rb").read()),
               ("bin/lineconf-restore", 0o100755, open(options.lineconf_restore, "rb").read()),
               ("bin/volinit", 0o100755, open(options.volinit, "rb").read())]
    for name, lib in build.libraries([options.lineconf, options.lineconf_save, options.lineconf_restore,
                                      options.volinit]):
        entries.append(("lib/" + name, 0o100755, open(os.path.realpath(lib), "rb").read()))
    for c in cases:
        if c.bad:
            entries.append(("lists/%s.bad" % c.id, 0o100644, open(c.image + ".bad", "rb").read()))
    machine.write_initramfs(path, busybox, machine.guest_script("guest-arm"), modules, entries)


def qemu_command(kernel, initrd, console):
    """The board's PL011 carries the console."""
    return machine.qemu_command(machine.ARM_VIRT, "tcg", 1024, kernel, initrd,
                                machine.serial_console(console, "ttyAMA0"))


def making_command(kernel, initrd, work, cases):
    w = lambda name: os.path.join(work, name)  # noqa: E731
    # The console on a virtio console leaves the PL011 to the cases; its host
    # end is a socket nobody needs to join.
    cmd = machine.qemu_command(machine.ARM_VIRT, "tcg", 1024, kernel, initrd,
                               machine.virtio_console(w("making.log")))
    cmd += ["-chardev", "socket,id=ama,path=%s,server=on,wait=off" % w("ttyAMA0.socket"),
            "-serial", "chardev:ama"]
    # The UARTs first and no legacy I/O for virtio: the ports sit at 0x1000 and 0x1008.
    for port in ("ttyS0", "ttyS1"):
        cmd += ["-chardev", "file,id=%s,path=%s" % (port, w(port + ".out")),
                "-device", "pci-serial,chardev=%s" % port]
    cmd += ["-device", "virtio-scsi-pci,id=scsi0,disable-legacy=on"]
    for target, c in enumerate(cases):
        cmd += ["-drive", "file=%s,format=raw,if=none,id=%s,cache=unsafe" % (c.made, c.made_serial),
                "-device", "scsi-hd,drive=%s,bus=scsi0.0,channel=0,scsi-id=%d,lun=0"
                % (c.made_serial, target)]
    return cmd


def judging_command(kernel, initrd, disks, console):
    return qemu_command(kernel, initrd, console) + machine.virtio_disks(disks, ",disable-legacy=on")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--volinit", required=True, help="the arm64 volinit")
    parser.add_argument("--lineconf", required=True, help="the arm64 lineconf")
    parser.add_argument("--lineconf-save", required=True, help="the arm64 lineconf-save")
    parser.add_argument("--lineconf-restore", required=True, help="the arm64 lineconf-restore")
    parser.add_argument("--probe", required=True, help="the arm64 guest_probe, static")
    parser.add_argument("--target-lib", required=True, action="append",
                        help="a folder of arm64 libraries, searched in the order given")
    parser.add_argument("--readelf", required=True, help="a readelf that reads arm64 files")
    parser.add_argument("--reference", required=True, help="the native build")
    parser.add_argument("--work", help="directory for the disks and the consoles")
    parser.add_argument("--cache", default=machine.CACHE)
    parser.add_argument("--only", help="run only the cases whose name holds this text")
    parser.add_argument("--plant", action="store_true",
                        help="the serial cases alone, with a fault planted in lineconf; pass only "
                        "if it turns red the cases that must show it, and only those")
    options = parser.parse_args()
    started = time.monotonic()

    native = os.path.join(options.reference, "volinit", "volinit")
    checker = os.path.join(options.reference, "kernelcheck", "kernelcheck_image_check")
    for path, what in ((native, "the native volinit"), (checker, "the native image checker")):
        if not os.access(path, os.X_OK):
            machine.skip("no %s at %s (build the native tree first)" % (what, path))
    kernel, busybox, (making, judging), _ = machine.prepare(machine.ARM_VIRT, options.cache,
                                                            [MAKING_MODULES, JUDGING_MODULES])

    work = options.work or tempfile.mkdtemp(prefix="armcheck-")
    for d in ("images", "made", "disks"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)
        os.makedirs(os.path.join(work, d))
    try:
        return check(options, work, native, checker, kernel, busybox, making, judging, started)
    finally:
        for d in ("images", "made", "disks"):
            shutil.rmtree(os.path.join(work, d), ignore_errors=True)
        if not options.work:
            shutil.rmtree(work, ignore_errors=True)


def check(options, work, native, checker, kernel, busybox, making, judging, started):
    wanted = lambda c: not options.only or options.only in c.id  # noqa: E731
    serial = [c for c in serial_cases() if wanted(c)]
    images = [c for c in image_cases() if wanted(c) and not options.plant]
    failures = []
    lineconf = open(options.lineconf, "rb").read()
    planted = plants(serial)
    for _, old, new, _ in planted if options.plant else []:
        if old not in lineconf:
            raise SystemExit("armcheck: lineconf holds no %r to plant a fault in" % old)
        lineconf = lineconf.replace(old, new)

    # The native images first: the bad blocks they choose are the arm64 ones' too.
    os.environ["SOURCE_DATE_EPOCH"] = EPOCH
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        futures = {pool.submit(kc.make_image, native, c, work): c for c in images}
        for future in concurrent.futures.as_completed(futures):
            try:
                future.result()
            except kc.CaseError as e:
                failures.append(str(e))
    made = [c for c in images if c.image and not c.from_zero]
    for number, c in enumerate(made):
        c.made_serial = "mk%d" % number
        c.made = made_disk(c, work)

    initrd = os.path.join(work, "making.cpio")
    making_initramfs(initrd, busybox, making, ArmBuild(options.target_lib, options.readelf), options,
                     lineconf, dc.steps_script(serial), made)
    booted = time.monotonic()
    text, trouble = machine.run_machine(making_command(kernel, initrd, work, made),
                                        os.path.join(work, "making.log"), BOOT_TIMEOUT)
    machine.log("the first machine ran %d serial cases and made %d images in %.1f s"
           % (len(serial), len(made), time.monotonic() - booted))
    if trouble:
        failures.append("the first machine: %s; its console ended:\n    %s"
                        % (trouble, "\n    ".join(text.splitlines()[-15:])))
    reports = machine.parse_reports(text)
    red = judge_serial(serial, reports, work)
    if options.plant:
        return planted_verdict(planted, red, failures, started)
    failures += ["%s:\n    %s" % (ident, "\n    ".join(problems)) for ident, problems in red.items()]

    for c in made:
        lines = dict(reports.get(c.id, []))
        if "MADE" not in lines:
            failures.append("%s: the arm64 volinit never reported" % c.id)
            continue
        status, _, err = lines["MADE"].partition(" ")
        if status != "0":
            failures.append("%s: the arm64 volinit exited %s: %s"
                            % (c.id, status, bytes.fromhex(err).decode(errors="replace")))
            continue
        at = first_difference(c.image, c.made)
        if at is not None:
            failures.append("%s: the arm64 volinit's image differs from the native one at byte %d"
                            % (c.id, at))
        # The kernel judges what the arm64 build made.
        c.native_image, c.image = c.image, c.made

    # The comparison must see a byte where either file has a hole: one
    # planted in a copy of a native image, past its last data, is found there.
    sparse = [c for c in made if c.expect == "ok" and c.blocks >= 65535]
    if sparse:
        control = os.path.join(work, "made", "control.img")
        subprocess.run(["cp", "--sparse=always", c_native(sparse[0]), control], check=True)
        planted_at = os.path.getsize(control) - 1000
        with open(control, "r+b") as f:
            f.seek(planted_at)
            f.write(b"\1")
        found_at = first_difference(c_native(sparse[0]), control)
        if found_at != planted_at:
            failures.append("the comparison found the byte planted at %d at %s" % (planted_at, found_at))
        os.unlink(control)

    # The all-zero control was never volinit's; it stays as it is.
    judged = [c for c in images if c.image and (c.from_zero or c.image == getattr(c, "made", None))]

    def start(initrd, disks, console):
        return machine.run_machine(judging_command(kernel, initrd, disks, console), console, BOOT_TIMEOUT)

    booted = time.monotonic()
    found, planted, refusals = kc.judge_in_machines(judged, work, start, busybox, judging, checker)
    machine.log("the MINIX driver judged %d images in %.1f s" % (len(judged), time.monotonic() - booted))
    failures += found
    for ident, klog in refusals:
        machine.log("the kernel refused %s: %s" % (ident, " | ".join(klog) or "(nothing in its log)"))

    return verdict(failures, started,
                   "the arm64 kernel agrees with lineconf on all %d cases; the arm64 volinit made all "
                   "%d images as the native one does, and its MINIX driver agrees on them; %d "
                   "controls refused and %d planted faults found as they must be"
                   % (len(serial), len(made), sum(1 for c in judged if c.expect == "refused"),
                      len(planted)))


def verdict(failures, started, summary):
    return machine.verdict("armcheck", failures, time.monotonic() - started, summary)


# The keyword row of rts_after_send (kind, bits, mask, report level, attributes,
# then the next row's kind), and the same row setting rts_on_send's bit.
RTS_AFTER_SEND_ROW = struct.pack("<iiiii", 0x4, 0x4, 0, 1, 20)
RTS_AFTER_SEND_AS_ON_SEND = struct.pack("<iiiii", 0x2, 0x4, 0, 1, 20)


def plants(cases):
    """devicecheck.py's planted fault in lineconf: a port printed in capitals,
    which no port here shows (their digits have no letter).
    And one flag bit: rts_after_send sets the bit of rts_on_send, which every
    case shows that sets rts_after_send or prints the word (the RS-485 words of
    a port that is on, the read-back naming it)."""
    def names_after_send(r):
        words = re.findall(r"\^?\w+", r.out + r.err)
        return "rts_after_send" in r.argv or "rts_after_send" in words or "^rts_after_send" in words

    after_send = [c.id for c in cases if any(r.argv and names_after_send(r) for r in c.runs)]
    return ([plant for plant in dc.plants(cases) if plant[0] == dc.L] +
            [(dc.L, RTS_AFTER_SEND_ROW, RTS_AFTER_SEND_AS_ON_SEND, after_send)])


def c_native(case):
    return getattr(case, "native_image", case.image)


def planted_verdict(planted, red, failures, started):
    must = {ident for _, _, _, idents in planted for ident in idents}
    for ident in sorted(must & set(red)):
        machine.log("planted fault found in %s: %s" % (ident, red[ident][0]))
    failures += ["%s: the planted fault went unnoticed" % ident for ident in sorted(must - set(red))]
    failures += ["%s: red without a planted fault:\n    %s" % (ident, "\n    ".join(red[ident]))
                 for ident in sorted(set(red) - must)]
    if not must:
        failures.append("no case could show the planted fault")
    return verdict(failures, started, "%d cases turned red by the planted fault, as they must" % len(must))


def judge_serial(cases, reports, work):
    """case -> its problems, for the cases that have any."""
    red = {}
    boot_state = dict(dc.parse_state(rest) for kind, rest in reports.get("boot", []) if kind == "STATE")
    if sorted(boot_state) != sorted(PORTS):
        red["boot"] = ["the machine reported the ports %s at boot, not %s" % (sorted(boot_state), PORTS)]
    outputs = {}
    for port in ("ttyS0", "ttyS1"):
        path = os.path.join(work, port + ".out")
        outputs[port] = open(path, errors="replace").read() if os.path.exists(path) else ""
    for case in cases:
        problems = dc.judge_runs(case, reports, boot_state)
        for port in case.sent:
            if ("KC-%s\n" % case.id) not in outputs[port]:
                problems.append("the bytes written to %s after the change did not come out" % port)
        if problems:
            red[case.id] = problems
    return red


if __name__ == "__main__":
    sys.exit(main())
