#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Lets the Linux kernel's own serial and CD drivers judge lineconf and discbrand.

Boots the Debian kernel that kernelcheck.py fetches, once, under qemu with
three 16550A UARTs (ttyS0 the console; ttyS1 and ttyS2 writing into files
here), the empty legacy slot ttyS3, two FTDI USB serial adapters, SCSI and
ATAPI CD drives with and without a medium, and a plain disk. Inside, the
programs as built run case after case; their streams and statuses are compared
byte for byte with what they must print, every port's record is read back
through sysfs (the adapters through TIOCGSERIAL by a probe of our own) after
each case, and the command blocks the drives received and the line rates the
adapters were given are read from qemu's own trace. Exits 0 when every case
holds, 1 when one does not, 77 (a skip) when the machine cannot run the check.
With --plant, copies of the programs with a fault written into them run
instead, and the check passes only if it finds every fault where it must.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

import machine

MODULES = ["virtio_pci", "virtio_blk", "virtio_scsi", "ata_piix", "sr_mod", "sg", "xhci_pci",
           "ftdi_sio"]
BOOT_TIMEOUT = 300
TRACE_EVENTS = ["scsi_disk_new_request", "scsi_req_parse_bad", "ide_atapi_cmd_packet",
                "usb_serial_set_baud", "serial_update_parameters"]

# --- The cases -------------------------------------------------------------------


class Run:
    def __init__(self, argv, out="", err="", status=0, mode="root", witness=None):
        self.argv = argv
        self.out = out
        self.err = err
        self.status = status
        self.mode = mode          # root, user, old or olduser
        self.witness = witness    # ioctl numbers an "old" run must make, all of them


class Case:
    def __init__(self, ident, runs, changes=None, setup="", between=None, after="", cdbs=None,
                 bauds=None, uart_rate=None, sent=(), snapshots=None):
        self.id = ident
        self.runs = runs
        self.changes = changes or {}  # port -> {attribute: value}, all else as at boot
        self.setup = setup            # shell before the first run
        self.between = between or {}  # run index -> shell before that run
        self.snapshots = snapshots or {}  # run index -> changes every port must show before it
        self.after = after            # shell after the last run
        self.cdbs = cdbs              # command blocks the drives must receive, in order
        self.bauds = bauds or {}      # adapter -> the last line rate programmed
        self.uart_rate = uart_rate    # the last rate programmed on a UART
        self.sent = sent              # ports whose output file must hold "KC-<id>"


S1 = "/dev/ttyS1"
S3 = "/dev/ttyS3"
U0 = "/dev/ttyUSB0"
L = "lineconf"
D = "discbrand"
SAVE = "lineconf-save"
RESTORE = "lineconf-restore"


def lc(*args, **kw):
    return Run([L] + list(args), **kw)


def db(*args, **kw):
    return Run([D] + list(args), **kw)


def kept_not(device, word, asked, held):
    return "%s: the driver did not keep %s %s; it holds %s\n" % (device, word, asked, held)


ENOTTY = "Inappropriate ioctl for device"
EIO = "Input/output error"
EBUSY = "Device or resource busy"
EPERM = "Operation not permitted"
EINVAL = "Invalid argument"
RS485_ZEROS = "flags=0x0 delay_rts_before_send=0 delay_rts_after_send=0 addr_recv=0 addr_dest=0\n"
ESP_ONLY = ("\nError: rx_trigger, tx_trigger, flow_off, flow_on, rx_timeout, and dma_channel\n"
            "are only valid for Hayes ESP ports.\n\n")

S1_ALL = ("/dev/ttyS1, Line 1, UART: 16550A, Port: 0x02f8, IRQ: 3\n"
          "\tBaud_base: 115200, close_delay: 50, divisor: 0\n\tclosing_wait: 3000\n"
          "\tFlags: spd_normal skip_test\n\n")
S1_G = "/dev/ttyS1 uart 16550A port 0x02f8 irq 3 baud_base 115200 spd_normal skip_test\n"
U0_ALL = ("/dev/ttyUSB0, Line 0, UART: unknown, Port: 0x0000, IRQ: 0\n"
          "\tBaud_base: 24000000, close_delay: 50, divisor: 0\n\tclosing_wait: 3000\n"
          "\tFlags: spd_normal\n\n")
U0_G = "/dev/ttyUSB0 uart unknown port 0x0000 irq 0 baud_base 24000000 spd_normal\n"

# The flag word of ttyS1 at boot is 0x10000040: the driver's own bit 28 and skip_test.
FLAG_WORDS = [("hup_notify", 0x1), ("Fourport", 0x2), ("SAK", 0x4), ("split_termios", 0x8),
              ("spd_hi", 0x10), ("spd_vhi", 0x20), ("spd_cust", 0x30), ("auto_irq", 0x80),
              ("session_lockout", 0x100), ("pgrp_lockout", 0x200), ("callout_nohup", 0x400),
              ("spd_shi", 0x1000), ("spd_warp", 0x1010), ("low_latency", 0x2000)]


def serial_cases():
    c = []
    # Every report level, on a working port, the empty slot and a missing node.
    c.append(Case("report-normal", [lc(S1, out="/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 3\n")]))
    c.append(Case("report-all", [lc("-a", S1, out=S1_ALL)]))
    c.append(Case("report-brief", [lc("-b", S1, out="/dev/ttyS1 at 0x02f8 (irq = 3) is a 16550A\n")]))
    c.append(Case("report-one-line", [lc("-G", S1, out=S1_G)]))
    c.append(Case("report-brief-unknown-type", [lc("-b", S3)]))
    c.append(Case("report-all-unknown-type", [lc("-a", S3, out=(
        "/dev/ttyS3, Line 3, UART: unknown, Port: 0x02e8, IRQ: 3\n"
        "\tBaud_base: 115200, close_delay: 50, divisor: 0\n\tclosing_wait: 3000\n"
        "\tFlags: spd_normal\n\n"))]))
    c.append(Case("report-several", [lc("-g", "/dev/ttyS0", S1, "/dev/ttyS9", S3, "/dev/ttyS2", out=(
        "/dev/ttyS0, UART: 16550A, Port: 0x03f8, IRQ: 4\n"
        "/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 3\n"
        "/dev/ttyS3, UART: unknown, Port: 0x02e8, IRQ: 3\n"
        "/dev/ttyS2, UART: 16550A, Port: 0x03e8, IRQ: 4\n"),
        err="/dev/ttyS9: No such file or directory\n")]))
    c.append(Case("report-several-one-line", [lc("-g", "-G", "/dev/ttyS0", "/dev/ttyS2", S3, out=(
        "/dev/ttyS0 uart 16550A port 0x03f8 irq 4 baud_base 115200 spd_normal skip_test\n"
        "/dev/ttyS2 uart 16550A port 0x03e8 irq 4 baud_base 115200 spd_normal skip_test\n"
        "/dev/ttyS3 uart unknown port 0x02e8 irq 3 baud_base 115200 spd_normal\n"))]))
    c.append(Case("report-several-brief", [lc("-g", "-b", "/dev/ttyS0", S3, "/dev/ttyS2", out=(
        "/dev/ttyS0 at 0x03f8 (irq = 4) is a 16550A\n/dev/ttyS2 at 0x03e8 (irq = 4) is a 16550A\n"))]))

    # Every field, read back through sysfs; the bytes written afterwards come out.
    fields = [("close-delay", ["close_delay", "20"], {"close_delay": "20"}),
              ("closing-wait-none", ["closing_wait", "none"], {"closing_wait": "65535"}),
              ("closing-wait-infinite", ["closing_wait", "infinite"], {"closing_wait": "0"}),
              ("closing-wait-number", ["closing_wait", "0x3e8"], {"closing_wait": "1000"}),
              ("divisor", ["divisor", "7"], {"custom_divisor": "7"}),
              ("baud-base", ["baud_base", "57600"], {"uartclk": "921600"}),
              ("uart-16450", ["uart", "16450"], {"type": "2"}),
              ("zero-flags", ["-z", "low_latency"], {"flags": "0x10002000"})]
    for name, words, change in fields:
        c.append(Case("set-" + name, [lc(S1, *words)], changes={"ttyS1": change}, after="emit ttyS1",
                      sent=("ttyS1",)))
    # The UART still interrupts on 3, so nothing is written through a port moved to 5.
    c.append(Case("set-irq", [lc(S1, "irq", "5")], changes={"ttyS1": {"irq": "5"}}))
    for word, bit in FLAG_WORDS:
        c.append(Case("flag-" + word, [lc(S1, word)],
                      changes={"ttyS1": {"flags": "0x%X" % (0x10000040 | bit)}}))
    c.append(Case("flag-clear", [lc(S1, "^skip_test")], changes={"ttyS1": {"flags": "0x10000000"}}))
    c.append(Case("set-many-then-report", [lc("-v", "-a", S1, "spd_cust", "divisor", "7", "closing_wait",
                                              "none", "close_delay", "70", "hup_notify", "SAK", out=(
        "/dev/ttyS1, Line 1, UART: 16550A, Port: 0x02f8, IRQ: 3\n"
        "\tBaud_base: 115200, close_delay: 70, divisor: 7\n\tclosing_wait: none\n"
        "\tFlags: spd_cust SAK hup_notify skip_test\n\n"))],
        changes={"ttyS1": {"flags": "0x10000075", "custom_divisor": "7", "closing_wait": "65535",
                           "close_delay": "70"}}))
    # spd_cust at 38400 runs the line at uartclk / 16 / divisor.
    c.append(Case("spd-cust-line-rate", [lc(S1, "spd_cust", "divisor", "5")],
                  setup="stty -F /dev/ttyS1 38400", after="stty -F /dev/ttyS1 38400; emit ttyS1",
                  changes={"ttyS1": {"flags": "0x10000070", "custom_divisor": "5"}},
                  uart_rate=23040, sent=("ttyS1",)))
    # Interrupt 2 is stored as 9 and shown as 2 again.
    c.append(Case("irq-2-stored-as-9", [lc("-v", "-G", S1, "irq", "2",
                                           out=S1_G.replace("irq 3", "irq 2"))],
                  changes={"ttyS1": {"irq": "9"}}))

    # The driver's refusals.
    c.append(Case("refuse-baud-base-low", [lc(S1, "baud_base", "4800", status=1,
                                              err="Cannot set serial info: %s\n" % EINVAL)]))
    c.append(Case("refuse-irq-range", [lc(S1, "irq", "100000", status=1,
                                          err="Cannot set serial info: %s\n" % EINVAL)]))
    held = [("irq", ["irq", "5"], "Cannot set serial info"),
            ("uart", ["uart", "16450"], "Cannot set serial info"),
            ("port", ["port", "0x2f0"], "Cannot set serial info"),
            ("autoconfig", ["autoconfig"], "Cannot autoconfigure port")]
    for name, words, text in held:
        c.append(Case("refuse-held-" + name, [lc(S1, *words, status=1, err="%s: %s\n" % (text, EBUSY))],
                      setup="hold /dev/ttyS1", after="release"))
    c.append(Case("held-close-delay-taken", [lc(S1, "close_delay", "20")], setup="hold /dev/ttyS1",
                  after="release", changes={"ttyS1": {"close_delay": "20"}}))
    # ttyS2 holds the I/O region 0x3e8; the empty slot may move there but not be a UART there.
    c.append(Case("refuse-region-of-another-line", [
        lc(S3, "port", "0x3e8"),
        lc(S3, "uart", "16550A", status=1, err="Cannot set serial info: %s\n" % EBUSY)],
        changes={"ttyS3": {"port": "0x3E8"}}))
    c.append(Case("refuse-region-known-type", [lc(S1, "port", "0x3e8", status=1,
                                                  err="Cannot set serial info: %s\n" % EBUSY)]))

    # As a user: the speed field, low_latency and the divisor only.
    c.append(Case("user-refused-close-delay", [lc(S1, "close_delay", "20", mode="user", status=1,
                                                  err="Cannot set serial info: %s\n" % EPERM)]))
    c.append(Case("user-refused-sak", [lc(S1, "sak", mode="user", status=1,
                                          err="Cannot set serial info: %s\n" % EPERM)]))
    c.append(Case("user-refused-autoconfig", [lc(S1, "autoconfig", mode="user", status=1,
                                                 err="Cannot autoconfigure port: %s\n" % EPERM)]))
    c.append(Case("user-speed-and-low-latency", [lc(S1, "spd_vhi", "low_latency", "divisor", "9",
                                                    mode="user")],
                  changes={"ttyS1": {"flags": "0x10002060", "custom_divisor": "9"}}))
    # callout_nohup is outside the flags serial_core lets a user change.
    c.append(Case("user-callout-nohup", [lc(S1, "callout_nohup", mode="user", status=1,
                                            err="Cannot set serial info: %s\n" % EPERM)]))
    c.append(Case("user-report", [lc("-a", S1, mode="user", out=S1_ALL)]))

    # Autoconfiguration finds the UART, and with auto_irq its interrupt.
    c.append(Case("autoconfig-finds-type", [lc("-v", S1, "uart", "none", "autoconfig",
                                               out="/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 3\n")]))
    c.append(Case("autoconfig-finds-irq", [lc("-v", S1, "auto_irq", "irq", "0", "autoconfig",
                                              out="/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 3\n")],
                  changes={"ttyS1": {"flags": "0x100000C0"}}))
    c.append(Case("autoconfig-empty-slot", [lc(S3, "autoconfig")]))

    # -G: save, scramble, restore (with -z, so that only the saved flag words
    # stand), compared through sysfs; then bytes come out.
    c.append(Case("one-line-restores", [
        lc("-G", S1, out=S1_G),
        lc(S1, "irq", "5", "baud_base", "57600", "sak", "spd_hi", "low_latency", "^skip_test", "uart",
           "16450"),
        Run(None)], between={1: "cp /tmp/out /tmp/saved", 2: "set -- -z $(cat /tmp/saved)"},
        after="emit ttyS1", sent=("ttyS1",)))

    # Wild interrupts, multiport and Hayes ESP on this kernel.
    for port, err, tag in ((S1, ENOTTY, "working"), (S3, EIO, "unknown-type")):
        c.append(Case("wild-" + tag, [lc("-W", port, status=1,
                                         err="Cannot scan for wild interrupts: %s\n" % err)]))
        c.append(Case("get-multiport-" + tag, [lc(port, "get_multiport", status=1,
                                                  err="Cannot get multiport config: %s\n" % err)]))
        c.append(Case("set-multiport-" + tag, [lc(port, "set_multiport", "port1", "0x300", status=1,
                                                  err="Cannot get multiport config: %s\n" % err)]))
        c.append(Case("esp-" + tag, [lc(port, "rx_trigger", "3", status=1, out=ESP_ONLY)]))
    # The PC's 8250 has no RS-485 mode: it is asked before anything of the
    # line is changed (sak too stays off), and its record stays zeros.
    no_rs485 = "/dev/ttyS1: the driver has no RS-485 mode\n"
    c.append(Case("rs485-none-on-the-8250", [
        lc(S1, "sak", "rs485", "rts_after_send", "delay_rts_before_send", "2", status=1, err=no_rs485),
        lc(S1, "^rs485", mode="user", status=1, err=no_rs485),
        Run(["guest_probe", "rs485", S1], out=RS485_ZEROS)]))
    c.append(Case("rs485-empty-slot", [lc(S3, "rs485", status=1,
                                          err="Cannot get serial info: %s\n" % EIO)]))
    return c


def adapter_cases():
    c = []
    c.append(Case("usb-report-normal", [lc(U0, out="/dev/ttyUSB0, UART: unknown, Port: 0x0000, IRQ: 0\n")]))
    c.append(Case("usb-report-all", [lc("-a", U0, out=U0_ALL)]))
    c.append(Case("usb-report-brief", [lc("-b", U0)]))
    c.append(Case("usb-report-one-line", [lc("-G", U0, out=U0_G)]))
    c.append(Case("usb-report-several", [lc("-g", U0, "/dev/ttyUSB7", "/dev/ttyUSB1", out=(
        "/dev/ttyUSB0, UART: unknown, Port: 0x0000, IRQ: 0\n"
        "/dev/ttyUSB1, UART: unknown, Port: 0x0000, IRQ: 0\n"),
        err="/dev/ttyUSB7: No such device or address\n")], setup="mknod /dev/ttyUSB7 c 188 7",
        after="rm /dev/ttyUSB7"))
    # The words users set there; the line rate is the driver's baud_base over the divisor.
    c.append(Case("usb-spd-cust", [lc(U0, "spd_cust", "divisor", "10000")],
                  setup="stty -F /dev/ttyUSB0 38400", after="emit ttyUSB0",
                  changes={"ttyUSB0": {"flags": "0x30", "custom_divisor": "10000", "speed": "2400"}},
                  bauds={"ttyUSB0": 2400}, sent=("ttyUSB0",)))
    c.append(Case("usb-low-latency-delays", [lc("-v", "-a", U0, "low_latency", "close_delay", "100",
                                                "closing_wait", "none", out=(
        "/dev/ttyUSB0, Line 0, UART: unknown, Port: 0x0000, IRQ: 0\n"
        "\tBaud_base: 24000000, close_delay: 100, divisor: 0\n\tclosing_wait: none\n"
        "\tFlags: spd_normal low_latency\n\n"))],
        changes={"ttyUSB0": {"flags": "0x2000", "close_delay": "100", "closing_wait": "65535"}}))
    # What the driver ignores is now said, with status 1.
    c.append(Case("usb-ignored-words", [lc(U0, "port", "0x2f8", "irq", "3", "baud_base", "115200",
                                           status=1, err=(
        kept_not(U0, "port", "0x02f8", "0x0000") + kept_not(U0, "irq", "3", "0") +
        kept_not(U0, "baud_base", "115200", "24000000")))]))
    c.append(Case("usb-ignored-uart", [lc(U0, "uart", "16550A", status=1,
                                          err=kept_not(U0, "uart", "16550A", "unknown"))]))
    c.append(Case("usb-one-line-restores", [
        lc("-G", U0, out=U0_G), lc(U0, "spd_hi", "low_latency", "divisor", "3", "close_delay", "20"),
        Run(None)], between={1: "cp /tmp/out /tmp/saved", 2: "set -- -z $(cat /tmp/saved)"},
        changes={"ttyUSB0": {"custom_divisor": "3", "close_delay": "20"}}))
    for name, words, text in (("autoconfig", ["autoconfig"], "Cannot autoconfigure port"),
                              ("get-multiport", ["get_multiport"], "Cannot get multiport config")):
        c.append(Case("usb-" + name, [lc(U0, *words, status=1, err="%s: %s\n" % (text, ENOTTY))]))
    c.append(Case("usb-wild", [lc("-W", U0, status=1,
                                  err="Cannot scan for wild interrupts: %s\n" % ENOTTY)]))
    c.append(Case("usb-esp", [lc(U0, "rx_trigger", "2", status=1, out=ESP_ONLY)]))
    c.append(Case("usb-user-refused-delay", [lc(U0, "close_delay", "20", mode="user", status=1,
                                                err="Cannot set serial info: %s\n" % EPERM)]))
    c.append(Case("usb-user-refused-sak", [lc(U0, "sak", mode="user", status=1,
                                              err="Cannot set serial info: %s\n" % EPERM)]))
    c.append(Case("usb-user-low-latency", [lc(U0, "low_latency", mode="user")],
                  changes={"ttyUSB0": {"flags": "0x2000"}}))
    # Unlike the 8250's (user-callout-nohup), this driver lets a user set callout_nohup.
    c.append(Case("usb-user-callout-nohup", [lc(U0, "callout_nohup", mode="user")],
                  changes={"ttyUSB0": {"flags": "0x400"}}))
    c.append(Case("usb-user-ignored-port", [lc(U0, "port", "0x3f8", mode="user", status=1,
                                               err=kept_not(U0, "port", "0x03f8", "0x0000"))]))
    # No RS-485 on USB serial: asked first, low_latency stays off.
    c.append(Case("usb-rs485-none", [
        lc(U0, "low_latency", "rs485", "delay_rts_after_send", "1", status=1,
           err="/dev/ttyUSB0: the driver has no RS-485 mode\n"),
        Run(["guest_probe", "rs485", U0], status=1, out="TIOCGRS485: %s\n" % ENOTTY)]))
    return c


# What lineconf-save adds to the one-line report: every flag word the line
# leaves off, turned off, and the three values it does not print.
FLAGS_OFF = ["^SAK", "^Fourport", "^hup_notify", "^skip_test", "^auto_irq", "^split_termios",
             "^session_lockout", "^pgrp_lockout", "^callout_nohup", "^low_latency"]


def saved_line(one_line, rest):
    words = one_line.split()
    return " ".join(words + [w for w in FLAGS_OFF if w[1:] not in words] + rest) + "\n"


def persist_cases():
    c = []
    conf = "/tmp/lineconf.conf"
    comment = "# the check machine's ports\n"
    s2_g = "/dev/ttyS2 uart 16550A port 0x03e8 irq 4 baud_base 115200 spd_normal skip_test"
    delays = ["close_delay", "50", "closing_wait", "3000", "divisor", "0"]
    saved = comment + saved_line(S1_G, delays) + saved_line(s2_g, delays)
    scrambled = {
        "ttyS1": {"port": "0x2F0", "irq": "5", "type": "2", "uartclk": "921600", "close_delay": "20",
                  "closing_wait": "65535", "custom_divisor": "7", "flags": "0x10002035"},
        "ttyS2": {"irq": "10", "type": "3", "uartclk": "614400", "close_delay": "100",
                  "closing_wait": "0", "custom_divisor": "3", "flags": "0x10000468"}}
    # Two ports saved into a file root owns and only root may write; every
    # field the report shows scrambled; one port put back by name, then all.
    c.append(Case("persist-save-scramble-restore", [
        Run([SAVE, "-f", conf, S1, "/dev/ttyS2"]),
        Run(["cat", conf], out=saved),
        lc(S1, "port", "0x2f0", "irq", "5", "uart", "16450", "baud_base", "57600", "close_delay", "20",
           "closing_wait", "none", "divisor", "7", "spd_cust", "sak", "hup_notify", "low_latency",
           "^skip_test"),
        lc("/dev/ttyS2", "irq", "10", "uart", "16550", "baud_base", "38400", "close_delay", "100",
           "closing_wait", "infinite", "divisor", "3", "spd_vhi", "split_termios", "callout_nohup"),
        Run([RESTORE, "-f", conf, S1]),
        Run([RESTORE, "-f", conf])],
        setup="printf %%s %s >%s; chmod 644 %s" % (shell_quote(comment), conf, conf),
        snapshots={4: scrambled, 5: {"ttyS2": scrambled["ttyS2"]}},
        after="emit ttyS1; emit ttyS2; rm %s" % conf, sent=("ttyS1", "ttyS2")))
    usb_conf = "/tmp/usb.conf"
    c.append(Case("persist-usb-save-change-restore", [
        Run([SAVE, "-f", usb_conf, U0]),
        Run(["cat", usb_conf], out=saved_line(U0_G, delays)),
        lc(U0, "spd_hi", "low_latency", "divisor", "3", "close_delay", "20", "closing_wait",
           "infinite"),
        Run([RESTORE, "-f", usb_conf])],
        snapshots={3: {"ttyUSB0": {"flags": "0x2010", "custom_divisor": "3", "close_delay": "20",
                                   "closing_wait": "0"}}},
        after="rm %s" % usb_conf))
    return c


def cdb(*octets):
    return " ".join("%02x" % o for o in octets)


MODE_SENSE = cdb(0x5a, 0, 0x30, 0, 0, 0, 0, 0, 10, 0)
CONFIG_HEADER = cdb(0x46, 2, 0, 0, 0, 0, 0, 0, 8, 0)
READ_STRUCTURE = cdb(0xad, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0)
# qemu's scsi-cd lists three features (40 bytes), its ide-cd one (20 bytes).
SCSI_LIST = cdb(0x46, 2, 0, 0, 0, 0, 0, 0, 0x28, 0)
IDE_LIST = cdb(0x46, 2, 0, 0, 0, 0, 0, 0, 0x14, 0)
# qemu's SCSI layer refuses the vendor opcodes before its trace shows their bytes.
F9 = "f9 (opcode only)"
FA = "fa (opcode only)"
INQ_ONE = "Current media Book Type Field is 01h: DVD-ROM specification [revision 1]\n"
UNIT_UNKNOWN = ("Unable to determine unit settings. Default settings vary from\n"
                "firmware to firmware. Set explicitely to be certain.\n")
SEND_PACKET = "0x5393"


def ricoh(path):
    return "This program addresses units of RICOH design.\n%s doesn't appear to be one. Exiting.\n" % path


def drive_cases():
    c = []
    dvd, none, cd = "/dev/kc/KCDVDA", "/dev/kc/KCNONEB", "/dev/kc/KCCDC"
    ide, ide_none = "/dev/kc/KCIDEDVD", "/dev/kc/KCIDENONE"
    no_medium = "READ DVD STRUCTURE failed with SK=2h/ASC=3ah/ASCQ=00h\n"
    for mode in ("root", "old"):
        tag = "" if mode == "root" else "-send-packet"
        w = [SEND_PACKET] if mode == "old" else None

        def d(*args, **kw):
            return db(*args, mode=mode, witness=w, **kw)

        c += [
            Case("drive-inq-dvd" + tag, [d("-inq", dvd, out=INQ_ONE)],
                 cdbs=[CONFIG_HEADER, SCSI_LIST, READ_STRUCTURE]),
            Case("drive-inq-empty" + tag, [d("-inq", none, status=1, err=no_medium)],
                 cdbs=[CONFIG_HEADER, SCSI_LIST, READ_STRUCTURE]),
            Case("drive-inq-cd" + tag, [d("-inq", cd, status=1,
                                          err="READ DVD STRUCTURE failed with SK=5h/ASC=30h/ASCQ=00h\n")],
                 cdbs=[CONFIG_HEADER, SCSI_LIST, READ_STRUCTURE]),
            Case("drive-inq-ide-dvd" + tag, [d("-inq", ide, out=INQ_ONE)],
                 cdbs=[CONFIG_HEADER, IDE_LIST, READ_STRUCTURE]),
            Case("drive-inq-ide-empty" + tag, [d("-inq", ide_none, status=1, err=no_medium)],
                 cdbs=[CONFIG_HEADER, IDE_LIST, READ_STRUCTURE]),
            Case("drive-inq-unit" + tag, [d("-inq", "-unit", dvd, status=1, out=UNIT_UNKNOWN)],
                 cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST, FA, FA]),
            Case("drive-inq-unit-empty" + tag, [d("-inq", "-unit+rw", none, status=1, out=UNIT_UNKNOWN)],
                 cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST, FA, FA]),
            Case("drive-set-unit" + tag, [d("-dvd-rom", "-unit", dvd, status=1,
                                            err="VENDOR_F9h[01h] failed with SK=5h/ASC=20h/ASCQ=00h\n")],
                 cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST, F9]),
            Case("drive-not-dvd-plus-rw" + tag, [d("-dvd+rw", "-media", dvd, status=1,
                                                   err="No DVD+RW media mounted\n")],
                 cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST]),
            Case("drive-illegal-book-type" + tag, [d("-dvd+r", "-unit", dvd, status=1,
                                                     err="Illegal Book Type for this media\n")],
                 cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST]),
            Case("drive-no-dvd-plus-r" + tag, [d("-inq", "-unit+r", none, status=1,
                                                 err="-unit+r is not applicable to this unit")],
                 cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST]),
            Case("drive-not-ricoh" + tag, [d("-inq", "-unit", cd, status=1, err=ricoh(cd))],
                 cdbs=[MODE_SENSE]),
            Case("drive-not-ricoh-ide" + tag, [d("-dvd-rom", "-media", ide, status=1, err=ricoh(ide))],
                 cdbs=[MODE_SENSE]),
            Case("drive-disk" + tag, [d("-inq", "/dev/vda", status=1,
                                        err="Unable to ioctl: %s\n" % ENOTTY)], cdbs=[]),
            Case("drive-disk-not-ricoh" + tag, [d("-inq", "-unit", "/dev/vda", status=1,
                                                  err=ricoh("/dev/vda"))], cdbs=[]),
        ]
    c += [
        Case("drive-sg-node", [db("-inq", "/dev/kc/KCDVDA-sg", status=1,
                                  err="/dev/kc/KCDVDA-sg: unable to open: Block device required\n")],
             cdbs=[]),
        Case("drive-missing-node", [db("-inq", "/dev/kc/none", status=1,
                                       err="/dev/kc/none: unable to open: No such file or directory\n")]),
        # A user's SG_IO may not carry the vendor commands: the kernel says EPERM.
        Case("drive-user-set", [db("-dvd-rom", "-unit", dvd, mode="user", status=1, err=(
            "VENDOR_F9h[01h] failed with SK=0h/ASC=00h/ASCQ=00h\n"
            "discbrand: %s\n" % EPERM))], cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST]),
        Case("drive-user-inq-unit", [db("-inq", "-unit", dvd, mode="user", status=1, out=UNIT_UNKNOWN)],
             cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST]),
        Case("drive-user-inq", [db("-inq", dvd, mode="user", out=INQ_ONE)],
             cdbs=[CONFIG_HEADER, SCSI_LIST, READ_STRUCTURE]),
        # The same as a user through the CD-ROM driver's packet interface.
        Case("drive-user-set-send-packet", [db("-dvd-rom", "-unit", dvd, mode="olduser", witness=[SEND_PACKET],
                                               status=1, err=(
            "VENDOR_F9h[01h] failed with SK=0h/ASC=00h/ASCQ=00h\n"
            "discbrand: %s\n" % EPERM))], cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST]),
        Case("drive-user-inq-unit-send-packet", [db("-inq", "-unit", dvd, mode="olduser",
                                                    witness=[SEND_PACKET], status=1, out=UNIT_UNKNOWN)],
             cdbs=[MODE_SENSE, CONFIG_HEADER, SCSI_LIST]),
        Case("drive-user-inq-send-packet", [db("-inq", dvd, mode="olduser", witness=[SEND_PACKET],
                                               out=INQ_ONE)],
             cdbs=[CONFIG_HEADER, SCSI_LIST, READ_STRUCTURE]),
    ]
    return c


def all_cases():
    return serial_cases() + adapter_cases() + persist_cases() + drive_cases()


def shows_a_port(r):
    """A lineconf run that must print a port with a letter among its digits."""
    return bool(r.argv) and r.argv[0] == L and any(re.search("[a-f]", digits) for digits in
                                                   re.findall(r"0x([0-9a-f]{4,})", r.out + r.err))


# Planted faults: (program, bytes in it, bytes put instead, cases that must turn red).
def plants(cases):
    # Every port lineconf prints, in its reports, its one-line form and the
    # read-back's messages, goes through its port field's "0x%.*x": in capitals,
    # every port with a letter shows it, and a line given back still names the
    # same port. lineconf-save formats its lines with its own copy of the
    # field, so what it wrote is not judged by it.
    port_shown = [c.id for c in cases if any(shows_a_port(r) for r in c.runs)]
    asc_letters = [c.id for c in cases
                   if any(r.argv and r.argv[0] == D and re.search(r"ASC=[0-9]?[a-f]", r.err)
                          for r in c.runs)]
    return [(L, b"0x%.*x", b"0x%.*X", port_shown),
            (D, b"ASC=%02xh", b"ASC=%02Xh", asc_letters)]


# --- The machine -------------------------------------------------------------------


def shell_quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


def steps_script(cases):
    lines = []
    for number, case in enumerate(cases):
        lines.append("begin %s %d" % (case.id, 0x100 + 2 * number))
        if case.setup:
            lines.append(case.setup)
        for index, r in enumerate(case.runs):
            if index in case.snapshots:
                lines.append("snapshot %d" % index)
            if index in case.between:
                lines.append(case.between[index])
            argv = " ".join("/bin/" + shell_quote(w) if i == 0 else shell_quote(w)
                            for i, w in enumerate(r.argv)) if r.argv else '/bin/lineconf "$@"'
            lines.append("run %d %s %s" % (index, r.mode, argv))
        if case.after:
            lines.append(case.after)
        lines.append("finish %d" % (0x101 + 2 * number))
    return "\n".join(lines) + "\n"


def make_initramfs(path, busybox, modules, programs, helpers, steps):
    """programs: name -> bytes, placed in /bin; helpers: the probe and the
    preloaded libraries."""
    entries = [machine.folder("etc"), machine.folder("lib"), machine.folder("lib/kc"),
               ("steps", 0o100644, steps.encode()),
               ("etc/kc-old-kernel", 0o100644, b"uname release=2.4.20\n"),
               ("bin/guest_probe", 0o100755, open(helpers["probe"], "rb").read()),
               ("lib/kc/libsysforge-emulator.so", 0o100755, open(helpers["emulator"], "rb").read()),
               ("lib/kc/ioctl_witness.so", 0o100755, open(helpers["witness"], "rb").read())]
    for name, data in programs.items():
        entries.append(("bin/" + name, 0o100755, data))
    dirs = set()
    libs = machine.shared_libraries([helpers["program_paths"][n] for n in programs] +
                            [helpers["emulator"], helpers["witness"]])
    for lib in libs:
        d = os.path.dirname(lib).lstrip("/")
        while d and d not in dirs and d not in ("lib",):
            dirs.add(d)
            d = os.path.dirname(d)
    for d in sorted(dirs):
        entries.append((d, 0o40755, b""))
    for lib in libs:
        entries.append((lib.lstrip("/"), 0o100755, open(os.path.realpath(lib), "rb").read()))
    machine.write_initramfs(path, busybox, machine.guest_script("guest-devices"), modules, entries)


def qemu_command(kernel, initrd, accel, work):
    w = lambda name: os.path.join(work, name)  # noqa: E731
    cmd = machine.qemu_command(machine.PC, accel, 512, kernel, initrd,
                               machine.serial_console(w("console.log")))
    cmd += ["-serial", "file:" + w("ttyS1.out"), "-serial", "file:" + w("ttyS2.out"),
            "-device", "qemu-xhci,id=xhci"]
    for n in (0, 1):
        cmd += ["-chardev", "file,id=usb%d,path=%s" % (n, w("ttyUSB%d.out" % n)),
                "-device", "usb-serial,bus=xhci.0,chardev=usb%d" % n]
    cmd += ["-device", "virtio-scsi-pci,id=scsi0"]
    drives = [("KCDVDA", "dvd.img", True), ("KCNONEB", None, True), ("KCCDC", "cd.img", False)]
    for target, (name, medium, quirk) in enumerate(drives):
        cmd += ["-drive", "if=none,id=%s,media=cdrom%s" % (
                    name, ",format=raw,readonly=on,file=" + w(medium) if medium else ""),
                "-device", "scsi-cd,drive=%s,bus=scsi0.0,scsi-id=%d,lun=0,product=%s%s" % (
                    name, target, name, ",quirk_mode_page_apple_vendor=on" if quirk else "")]
    for unit, medium in enumerate(("dvd.img", None)):
        cmd += ["-drive", "if=none,id=ide%d,media=cdrom%s" % (
                    unit, ",format=raw,readonly=on,file=" + w(medium) if medium else ""),
                "-device", "ide-cd,drive=ide%d,bus=ide.1,unit=%d" % (unit, unit)]
    cmd += ["-drive", "file=%s,format=raw,if=none,id=disk,cache=unsafe" % w("disk.img"),
            "-device", "virtio-blk-pci,drive=disk,serial=kcdisk"]
    for event in TRACE_EVENTS:
        cmd += ["-trace", "enable=" + event]
    cmd += ["-D", w("trace.log")]
    return cmd


def boot(cmd, work):
    for name in ("console.log", "trace.log", "ttyS1.out", "ttyS2.out", "ttyUSB0.out", "ttyUSB1.out"):
        if os.path.exists(os.path.join(work, name)):
            os.unlink(os.path.join(work, name))
    return machine.run_machine(cmd, os.path.join(work, "console.log"), BOOT_TIMEOUT)


# --- Judging -------------------------------------------------------------------------


def parse_state(rest):
    port, _, fields = rest.partition(" ")
    return port, dict(f.split("=", 1) for f in fields.split() if "=" in f)


MARK = re.compile(r"scsi_disk_new_request .*data= 0x12 0x00 0x00 0x([0-9a-f]{2}) 0x([0-9a-f]{2}) 0x00$")
SCSI = re.compile(r"scsi_disk_new_request .*data= (.*)$")
BAD = re.compile(r"scsi_req_parse_bad target (\d+) .* command (\d+)$")
IDE = re.compile(r"ide_atapi_cmd_packet .*packet: (.*)$")
BAUD = re.compile(r"usb_serial_set_baud dev \d+:(\d+) baud rate (\d+)")
UART = re.compile(r"serial_update_parameters baudrate=(\d+)")
WANTED_OPCODES = {"5a", "46", "ad", "f9", "fa"}


def parse_trace(text):
    """mark number -> what the devices were told until the next mark:
    {"cdbs": [...], "bauds": [(address, rate)], "uart": [rates]}."""
    spans = {}
    current = None
    for line in text.splitlines():
        m = MARK.search(line)
        if m:
            value = int(m.group(1) + m.group(2), 16)
            if value >= 0x100:
                current = spans.setdefault(value, {"cdbs": [], "bauds": [], "uart": []})
                continue
        if current is None:
            continue
        m = SCSI.search(line)
        if m:
            octets = [o[2:] if o.startswith("0x") else o for o in m.group(1).split()]
            if octets and octets[0] in WANTED_OPCODES:
                current["cdbs"].append(" ".join(octets))
            continue
        m = BAD.search(line)
        if m and "%02x" % int(m.group(2)) in WANTED_OPCODES:
            current["cdbs"].append("%02x (opcode only)" % int(m.group(2)))
            continue
        m = IDE.search(line)
        if m:
            octets = m.group(1).split()
            if octets and octets[0] in WANTED_OPCODES:
                # An ATAPI packet is always 12 bytes; a 10-byte command is padded with zeros.
                length = 12 if octets[0] == "ad" else 10
                if all(o == "00" for o in octets[length:]):
                    octets = octets[:length]
                current["cdbs"].append(" ".join(octets))
            continue
        m = BAUD.search(line)
        if m:
            current["bauds"].append((int(m.group(1)), int(m.group(2))))
            continue
        m = UART.search(line)
        if m:
            current["uart"].append(int(m.group(1)))
    return spans


def shown(data):
    return repr(data)


def compare_ports(boot_state, changes, states, when):
    """Every attribute of every port: as at boot but for the changes."""
    problems = []
    for port, before in boot_state.items():
        after = states.get(port)
        if after is None:
            problems.append("no record of %s %s" % (port, when))
            continue
        want = dict(before, **changes.get(port, {}))
        for attr in sorted(set(want) | set(after)):
            if want.get(attr) != after.get(attr):
                problems.append("%s %s is %s %s, expected %s" % (port, attr, after.get(attr), when,
                                                                 want.get(attr)))
    return problems


def judge_runs(case, reports, boot_state):
    """What a case's runs printed and returned, and every port's record
    after it against the record at boot with the case's changes."""
    problems = []
    lines = reports.get(case.id, [])
    kinds = [k for k, _ in lines]
    if "END" not in kinds:
        problems.append("the machine never finished this case")
    for kind, rest in lines:
        if kind == "FAIL":
            problems.append("guest step failed: " + rest)
    for index, r in enumerate(case.runs):
        got = {k: v for k, v in reports.get("%s.%d" % (case.id, index), [])}
        if "STATUS" not in got:
            problems.append("run %d never reported" % index)
            continue
        out = bytes.fromhex(got.get("OUT", "")).decode(errors="replace")
        err = bytes.fromhex(got.get("ERR", "")).decode(errors="replace")
        what = " ".join(r.argv) if r.argv else "the saved line"
        if r.out is not None and out != r.out:
            problems.append("%s: standard output %s, expected %s" % (what, shown(out), shown(r.out)))
        if r.err is not None and err != r.err:
            problems.append("%s: standard error %s, expected %s" % (what, shown(err), shown(r.err)))
        if int(got["STATUS"]) != r.status:
            problems.append("%s: status %s, expected %d" % (what, got["STATUS"], r.status))
        if r.witness is not None:
            made = sorted(set(got.get("WITNESS", "").split()))
            if made != sorted(r.witness):
                problems.append("%s: ioctls made %s, expected only %s" % (what, made, r.witness))
    states = dict(parse_state(rest) for kind, rest in lines if kind == "STATE")
    problems += compare_ports(boot_state, case.changes, states, "after the case")
    for index, changes in sorted(getattr(case, "snapshots", {}).items()):
        taken = dict(parse_state(rest) for kind, rest in reports.get("%s@%d" % (case.id, index), [])
                     if kind == "STATE")
        problems += compare_ports(boot_state, changes, taken, "before run %d" % index)
    return problems


def judge(case, number, reports, boot_state, spans, addresses, outputs):
    problems = judge_runs(case, reports, boot_state)
    span = spans.get(0x100 + 2 * number)
    if span is None:
        problems.append("the case's mark is missing from qemu's trace")
        return problems
    if case.cdbs is not None and span["cdbs"] != case.cdbs:
        problems.append("the drives received %s, expected %s" % (span["cdbs"], case.cdbs))
    for adapter in ("ttyUSB0", "ttyUSB1"):
        rates = [rate for address, rate in span["bauds"] if addresses.get(address) == adapter]
        if adapter in case.bauds:
            if not rates or rates[-1] != case.bauds[adapter]:
                problems.append("%s was programmed to %s, expected %d last" % (adapter, rates,
                                                                             case.bauds[adapter]))
        elif any(r != 9600 for r in rates):
            problems.append("%s was programmed to %s in a case that does not change it" % (adapter, rates))
    if case.uart_rate is not None and (not span["uart"] or span["uart"][-1] != case.uart_rate):
        problems.append("the UART was programmed to %s, expected %d last" % (span["uart"], case.uart_rate))
    for port in case.sent:
        if ("KC-%s\n" % case.id) not in outputs.get(port, ""):
            problems.append("the bytes written to %s after the change did not come out" % port)
    return problems


def adapter_addresses(spans, boot_calibration):
    """USB address -> adapter, from the calibration at boot: ttyUSB0 at 1200 baud, ttyUSB1 at 2400."""
    addresses = {}
    for address, rate in boot_calibration:
        if rate == 1200:
            addresses[address] = "ttyUSB0"
        elif rate == 2400:
            addresses[address] = "ttyUSB1"
    return addresses


# --- The run ----------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lineconf", required=True)
    parser.add_argument("--discbrand", required=True)
    parser.add_argument("--lineconf-save", required=True)
    parser.add_argument("--lineconf-restore", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--witness", required=True)
    parser.add_argument("--work", help="directory for the media, the trace and the console")
    parser.add_argument("--cache", default=machine.CACHE)
    parser.add_argument("--only", help="run only the cases whose name holds this text")
    parser.add_argument("--plant", action="store_true",
                        help="run copies with planted faults; pass only if every one is found")
    options = parser.parse_args()
    started = time.monotonic()

    kernel, busybox, (modules,), release = machine.prepare(machine.PC, options.cache, [MODULES])
    for tool in ("ldd",):
        if not shutil.which(tool):
            machine.skip("no %s here to find the programs' libraries" % tool)

    work = options.work or tempfile.mkdtemp(prefix="devicecheck-")
    os.makedirs(work, exist_ok=True)
    try:
        return check(options, work, kernel, busybox, modules, release, started)
    finally:
        for name in ("dvd.img", "cd.img", "disk.img"):
            if os.path.exists(os.path.join(work, name)):
                os.unlink(os.path.join(work, name))
        if not options.work:
            shutil.rmtree(work, ignore_errors=True)


def check(options, work, kernel, busybox, modules, release, started):
    accel, why = machine.choose_accel(options.cache, kernel, busybox, work, release)
    machine.log("accelerator %s (%s)" % (accel, why))

    cases = [c for c in all_cases() if not options.only or options.only in c.id]
    # The adapters' USB addresses are learnt first: each is set to a rate of its own.
    calibration = Case("calibrate", [], setup="stty -F /dev/ttyUSB0 1200; stty -F /dev/ttyUSB1 2400",
                       changes={"ttyUSB0": {"speed": "1200"}, "ttyUSB1": {"speed": "2400"}},
                       bauds={"ttyUSB0": 1200, "ttyUSB1": 2400})
    ordered = [calibration] + cases
    # The helpers run the lineconf beside them, in /bin.
    paths = {L: options.lineconf, D: options.discbrand, SAVE: options.lineconf_save,
             RESTORE: options.lineconf_restore}
    programs = {name: open(path, "rb").read() for name, path in paths.items()}
    planted = plants(cases) if options.plant else []
    for program, old, new, _ in planted:
        if old not in programs[program]:
            raise SystemExit("devicecheck: %s holds no %r to plant a fault in" % (program, old))
        programs[program] = programs[program].replace(old, new)
    helpers = {"probe": options.probe, "emulator": options.emulator, "witness": options.witness,
               "program_paths": paths}
    initrd = os.path.join(work, "devices.cpio")
    make_initramfs(initrd, busybox, modules, programs, helpers, steps_script(ordered))
    with open(os.path.join(work, "dvd.img"), "wb") as f:
        f.truncate(1 << 30)   # above 737,280,000 bytes: qemu calls it a DVD
    with open(os.path.join(work, "cd.img"), "wb") as f:
        f.truncate(8 << 20)
    with open(os.path.join(work, "disk.img"), "wb") as f:
        f.truncate(1 << 20)

    booted = time.monotonic()
    text, trouble = boot(qemu_command(kernel, initrd, accel, work), work)
    machine.log("the machine ran %d cases in %.1f s" % (len(cases), time.monotonic() - booted))
    reports = machine.parse_reports(text)
    trace_path = os.path.join(work, "trace.log")
    spans = parse_trace(open(trace_path, errors="replace").read() if os.path.exists(trace_path) else "")
    outputs = {}
    for port in ("ttyS1", "ttyS2", "ttyUSB0", "ttyUSB1"):
        path = os.path.join(work, port + ".out")
        outputs[port] = open(path, errors="replace").read() if os.path.exists(path) else ""
    boot_state = dict(parse_state(rest) for kind, rest in reports.get("boot", []) if kind == "STATE")
    addresses = adapter_addresses(spans, spans.get(0x100, {}).get("bauds", []))

    failures = []
    if trouble:
        failures.append("the machine: %s; its console ended:\n    %s"
                        % (trouble, "\n    ".join(text.splitlines()[-15:])))
    if len(boot_state) != 6:
        failures.append("the machine reported %d ports at boot, not 6" % len(boot_state))
    if sorted(addresses.values()) != ["ttyUSB0", "ttyUSB1"]:
        failures.append("the adapters' USB addresses were not learnt: %s" % spans.get(0x100))
    red = {}
    for number, case in enumerate(ordered):
        problems = judge(case, number, reports, boot_state, spans, addresses, outputs)
        if problems:
            red[case.id] = problems

    elapsed = time.monotonic() - started
    if options.plant:
        must = {ident for _, _, _, idents in planted for ident in idents}
        missed = sorted(must - set(red))
        extra = sorted(set(red) - must)
        for ident in sorted(must & set(red)):
            machine.log("planted fault found in %s: %s" % (ident, red[ident][0]))
        for ident in missed:
            failures.append("%s: the planted fault went unnoticed" % ident)
        for ident in extra:
            failures.append("%s: red without a planted fault:\n    %s" % (ident, "\n    ".join(red[ident])))
        if not must:
            failures.append("no case could show the planted faults")
        summary = "%d cases turned red by the planted faults, as they must" % len(must & set(red))
    else:
        for ident, problems in red.items():
            failures.append("%s:\n    %s" % (ident, "\n    ".join(problems)))
        summary = "the kernel's drivers agree with lineconf and discbrand on all %d cases" % len(cases)
    return machine.verdict("devicecheck", failures, elapsed, summary)


if __name__ == "__main__":
    sys.exit(main())
