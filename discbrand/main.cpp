// SPDX-License-Identifier: GPL-2.0-or-later
// discbrand: sets and reports the DVD Book Type on a recorder of RICOH design.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discbrand.h"

namespace discbrand {
namespace {

// The one record of the run; every road out releases it.
PacketCommand command;

[[noreturn]] void finish(int status) {
    command.release();
    std::fflush(stdout);
    std::exit(status);
}

void identify_ricoh(const Request& request, std::span<std::uint8_t> reply) {
    command.clear();
    command.set_cdb_byte(0, 0x5a);
    command.set_cdb_byte(2, 0x30);
    command.set_cdb_byte(8, 10);
    command.end_cdb(9);
    // The page code is the low six bits; PS and SPF above it may be set by any drive.
    if (command.transport(CGC_DATA_READ, reply.data(), 10) != 0 || (reply[8] & 0x3f) != 0x30) {
        std::fprintf(stderr,
                     "This program addresses units of RICOH design.\n"
                     "%s doesn't appear to be one. Exiting.\n",
                     request.device_path);
        finish(1);
    }
}

// The header alone first (header_only), then the whole list at the length it gave.
void get_configuration(std::uint16_t length, void* buffer, bool header_only) {
    command.clear();
    command.set_cdb_byte(0, 0x46);
    command.set_cdb_byte(1, 0x02);
    command.set_cdb_byte(7, static_cast<std::uint8_t>(length >> 8));
    command.set_cdb_byte(8, static_cast<std::uint8_t>(length & 0xff));
    command.end_cdb(9);
    if (command.transport(CGC_DATA_READ, buffer, length) == 0)
        return;
    if (header_only && command.sense_buf[0] == 0) {
        std::perror("Unable to ioctl");
        finish(1);
    }
    std::fprintf(stderr, "GET CONFIGURATION failed with SK=%xh/ASC=%02xh/ASCQ=%02xh\n",
                 command.sense_key(), command.asc(), command.ascq());
    finish(1);
}

}  // namespace
}  // namespace discbrand

int main(int argc, char** argv) {
    using namespace discbrand;
    Request request = parse_request(argc, argv);
    if (!request_complete(request)) {
        print_usage(argc > 0 ? argv[0] : nullptr);
        finish(1);
    }

    if (!command.associate(request.device_path)) {
        int error = errno;
        std::fprintf(stderr, "%s: unable to open: %s\n", request.device_path, std::strerror(error));
        finish(1);
    }

    std::uint8_t reply_storage[20] = {};
    std::span<std::uint8_t> reply(reply_storage);

    if (!(request.book_type == BOOK_INQUIRE && request.f9_mode == MODE_MEDIA))
        identify_ricoh(request, reply);

    get_configuration(8, reply.data(), true);
    ConfigHeader header = decode_config_header(reply.first<8>());
    std::uint64_t total = config_total_length(header.data_length);
    if (total > MAX_PROFILE_LIST) {
        std::fprintf(stderr, "insane profile list length [%llu].\n",
                     static_cast<unsigned long long>(total));
        finish(1);
    }
    bool lists_dvd_plus_r = false;
    {
        std::vector<std::uint8_t> list(static_cast<std::size_t>(total));
        get_configuration(static_cast<std::uint16_t>(total), list.data(), false);
        lists_dvd_plus_r = profile_list_names(list, PROFILE_DVD_PLUS_R);
    }

    if (!rewrite_mode(request.book_type, lists_dvd_plus_r, &request.f9_mode)) {
        std::fputs("-unit+r is not applicable to this unit", stderr);
        finish(1);
    }
    finish(set_and_report(command, reply, request, header.current_profile));
}
