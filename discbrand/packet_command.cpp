// SPDX-License-Identifier: GPL-2.0-or-later
// The command record and its transport through SG_IO or CDROM_SEND_PACKET.
#include "packet_command.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace discbrand {

// Builds packet commands in one reusable record and carries them through SG_IO or
// CDROM_SEND_PACKET. The kernel release decides the route once, in use_sg_io, which the record's
// methods consult. After associate() has opened the drive, each command runs clear(),
// set_cdb_byte(), end_cdb() and transport() in that order, because clear() wipes the record.
// transport() returns 0, -1 or the packed sense and sets errno on failure; bytes_received() is
// meaningful only after it.
bool release_selects_sg_io(const char* release) {
    static const unsigned char first_sg_io[7] = {'2', '.', '5', '.', '4', '3', '\0'};
    for (std::size_t i = 0; i < sizeof first_sg_io; ++i) {
        auto byte = static_cast<unsigned char>(release[i]);
        // The first differing character decides: "2.6.0" is above at '6', "2.4.20" below at '4'. A
        // suffix as in "2.5.43-x" compares above the terminator.
        if (byte != first_sg_io[i])
            return byte > first_sg_io[i];
        // Equal bytes: a zero here can only be the literal's own end.
    }
    return true;
}

namespace {

int choose_interface() {
    struct utsname name {};
    if (::uname(&name) != 0)
        return 0;
    return release_selects_sg_io(name.release) ? 1 : 0;
}

// masked_status is the SCSI status shifted right by one bit, so CHECK CONDITION, 02h, appears as
// 01h.
constexpr unsigned char CHECK_CONDITION_MASKED = 0x01;

}  // namespace

// Decided during static initialisation, before the entry point.
int use_sg_io = choose_interface();

int sg_direction(unsigned char code) {
    // The index is the CGC_DATA_ code: unknown, write, read, none.
    static const int table[4] = {0, SG_DXFER_TO_DEV, SG_DXFER_FROM_DEV, SG_DXFER_NONE};
    return code < 4 ? table[code] : 0;
}

Sense decode_sense(std::span<const std::uint8_t> bytes) {
    Sense s{!bytes.empty() && bytes[0] != 0, 0, 0, 0};
    // ASCQ is byte 13, so fewer than 14 bytes leave all three codes zero, even when present is
    // true.
    if (bytes.size() >= 14) {
        s.key = bytes[2] & 0x0f;
        s.asc = bytes[12];
        s.ascq = bytes[13];
    }
    return s;
}

int sense_result(std::span<const std::uint8_t> sense) {
    Sense s = decode_sense(sense);
    int value = (s.key << 16) | (s.asc << 8) | s.ascq;
    // Key 5, ASC 24h, ASCQ 00h packs to 052400h. All zeros would read as success, so that case
    // becomes -1.
    return value == 0 ? -1 : value;
}

int errno_for_sense(std::uint8_t asc, std::uint8_t ascq) {
    switch (asc) {
        case 0x04:
            return EAGAIN;
        case 0x20:
            return ENODEV;
        case 0x21:
            return ascq == 0x00 ? ENOSPC : EINVAL;
        case 0x30:
            return EMEDIUMTYPE;
        case 0x3a:
            return ENOMEDIUM;
        default:
            return EIO;
    }
}

bool PacketCommand::associate(const char* device_path) {
    // O_NONBLOCK lets the drive be opened with no disc in it.
    fd = ::open(device_path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (!S_ISBLK(st.st_mode)) {
        // fstat succeeded and set no error, so one is supplied for the caller's message. fd stays
        // open until release().
        errno = ENOTBLK;
        return false;
    }
    return true;
}

void PacketCommand::clear() {
    cgc = cdrom_generic_command{};
    std::memset(sense_buf, 0, sizeof sense_buf);
    ioctl_error = 0;
    cgc.quiet = 1;
    // The driver writes the sense data here through its own sense record type.
    cgc.sense = reinterpret_cast<request_sense*>(sense_buf);
    if (use_sg_io) {
        sg_io = sg_io_hdr{};
        sg_io.interface_id = 'S';
        sg_io.mx_sb_len = sizeof sense_buf;
        // These pointers lead into this same object, so a copy of the record would still refer to
        // the original's buffers.
        sg_io.cmdp = cgc.cmd;
        sg_io.sbp = sense_buf;
        sg_io.flags = SG_FLAG_DIRECT_IO | SG_FLAG_LUN_INHIBIT;
    }
}

void PacketCommand::set_cdb_byte(std::size_t i, std::uint8_t v) {
    if (i < sizeof cgc.cmd)
        cgc.cmd[i] = v;
}

void PacketCommand::end_cdb(std::size_t i) {
    if (i >= sizeof cgc.cmd)
        return;
    cgc.cmd[i] = 0;
    // The length is the last index plus one: 9 gives 10, 11 gives 12.
    sg_io.cmd_len = static_cast<unsigned char>(i + 1);
}

int PacketCommand::transport(unsigned char direction, void* buffer, unsigned int length) {
    if (use_sg_io) {
        sg_io.dxferp = buffer;
        sg_io.dxfer_direction = sg_direction(direction);
        sg_io.dxfer_len = length;
        if (::ioctl(fd, SG_IO, &sg_io) != 0) {
            // Set only when the ioctl itself fails; a command the drive refused leaves it 0.
            ioctl_error = errno;
            return -1;
        }
        if ((sg_io.info & SG_INFO_CHECK) == 0)
            return 0;
        errno = EIO;
        // Without CHECK CONDITION there is no sense to decode, so the result is -1 with EIO.
        if ((sg_io.masked_status & CHECK_CONDITION_MASKED) == 0)
            return -1;
        Sense s = sense();
        errno = errno_for_sense(s.asc, s.ascq);
        return sense_result(sense_buf);
    }
    cgc.buffer = static_cast<unsigned char*>(buffer);
    cgc.buflen = length;
    cgc.data_direction = direction;
    if (::ioctl(fd, CDROM_SEND_PACKET, &cgc) == 0)
        return 0;
    ioctl_error = errno;
    int result = sense_result(sense_buf);
    errno = ioctl_error;
    return result;
}

std::optional<std::size_t> PacketCommand::bytes_received() const {
    if (!use_sg_io)
        return std::nullopt;
    // A residual outside 0..dxfer_len would be the kernel's error; read it as nothing missing
    // or everything missing rather than as a count that wraps.
    if (sg_io.resid <= 0)
        return sg_io.dxfer_len;
    auto missing = static_cast<unsigned int>(sg_io.resid);
    // With 20 bytes asked for, a residual of 4 gives 16 and one of 30 gives 0.
    return missing >= sg_io.dxfer_len ? 0 : sg_io.dxfer_len - missing;
}

void PacketCommand::release() {
    if (fd >= 0) {
        ::close(fd);
        // This makes a second release() do nothing.
        fd = -1;
    }
}

}  // namespace discbrand
