// SPDX-License-Identifier: GPL-2.0-or-later
// Sends one command through PacketCommand and prints what transport returned
// and the errno it left: transport_probe DEVICE read|none LENGTH CDB-BYTES-IN-HEX
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packet_command.h"

// The exit status is 2 for a wrong argument count, 1 when the device cannot be associated, and 0
// once the command was sent, even if the drive refused it. The outcome of the command is therefore
// only in the printed line.
int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    discbrand::PacketCommand command;
    if (!command.associate(argv[1])) {
        std::printf("associate failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::string cdb = argv[4];
    // Two hex digits make one byte, so 20 digits give a 10-byte command.
    std::size_t count = cdb.size() / 2;
    command.clear();
    for (std::size_t i = 0; i < count; ++i)
        command.set_cdb_byte(
            i, static_cast<std::uint8_t>(std::stoul(cdb.substr(2 * i, 2), nullptr, 16)));
    command.end_cdb(count - 1);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::atoi(argv[3])));
    bool read = std::strcmp(argv[2], "read") == 0;
    // Cleared so that a value left by earlier calls is not reported as transport's.
    errno = 0;
    int result = command.transport(read ? CGC_DATA_READ : CGC_DATA_NONE,
                                   buffer.empty() ? nullptr : buffer.data(),
                                   static_cast<unsigned>(buffer.size()));
    // Saved before printf, which may change errno.
    int error = errno;
    std::printf("%s result=%d (%#x) errno=%s\n",
                discbrand::use_sg_io ? "SG_IO" : "CDROM_SEND_PACKET", result,
                static_cast<unsigned>(result), result == 0 ? "-" : std::strerror(error));
    return 0;
}
