// SPDX-License-Identifier: GPL-2.0-or-later
// The one record every packet command goes through, under either kernel
// interface: SG_IO (sg_io_hdr) or the CD-ROM driver's CDROM_SEND_PACKET
// (cdrom_generic_command). Callers build the command block byte by byte and
// read only the reply buffer and the sense bytes; no other unit makes an ioctl.
#pragma once

#include <linux/cdrom.h>
#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace discbrand {

// 1 selects SG_IO, 0 CDROM_SEND_PACKET. Fixed before main runs.
extern int use_sg_io;

// Whether a kernel release string selects SG_IO: its first seven bytes,
// compared as unsigned bytes with "2.5.43" and its terminating zero, are not
// below the literal. A byte comparison, not a version comparison.
bool release_selects_sg_io(const char* release);

// The CD-ROM driver's direction codes (CGC_DATA_*) translated for SG_IO.
int sg_direction(unsigned char code);

constexpr std::size_t SENSE_SIZE = 64;

// Fixed-format sense data as far as the program reads it.
struct Sense {
    bool present;  // a response code in byte 0
    std::uint8_t key, asc, ascq;
};
// Fewer than 14 bytes hold no key, ASC and ASCQ; they read as zero.
Sense decode_sense(std::span<const std::uint8_t> bytes);

// The packed result of a failed command: (sense key << 16) | (ASC << 8) |
// ASCQ, or -1 when all three are zero.
int sense_result(std::span<const std::uint8_t> sense);

// errno for a CHECK CONDITION under SG_IO, refined from ASC and ASCQ.
int errno_for_sense(std::uint8_t asc, std::uint8_t ascq);

struct PacketCommand {
    int fd = -1;
    cdrom_generic_command cgc{};
    std::uint8_t sense_buf[SENSE_SIZE]{};
    sg_io_hdr sg_io{};
    // errno of the last transport whose ioctl itself failed; 0 when it went through.
    int ioctl_error = 0;

    PacketCommand() = default;
    ~PacketCommand() { release(); }
    PacketCommand(const PacketCommand&) = delete;
    PacketCommand& operator=(const PacketCommand&) = delete;

    // Opens the node read-only and non-blocking. The descriptor is kept even
    // when the node turns out not to be a block device, and closed at release.
    bool associate(const char* device_path);
    void clear();
    void set_cdb_byte(std::size_t i, std::uint8_t v);
    void end_cdb(std::size_t i);
    // 0, -1, or the packed sense result; errno as the interface leaves it.
    int transport(unsigned char direction, void* buffer, unsigned int length);
    // Safe to call more than once.
    void release();

    Sense sense() const { return decode_sense(sense_buf); }
    // What the drive sent for the last command, where the interface tells it:
    // SG_IO does (dxfer_len less resid); CDROM_SEND_PACKET on the kernels it
    // is chosen for does not.
    std::optional<std::size_t> bytes_received() const;
};

static_assert(sizeof(PacketCommand::sense_buf) == SENSE_SIZE);
static_assert(sizeof(cdrom_generic_command::cmd) == 12);

}  // namespace discbrand
