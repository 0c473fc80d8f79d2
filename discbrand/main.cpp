// SPDX-License-Identifier: GPL-2.0-or-later
// discbrand: sets and reports the DVD Book Type on a recorder of RICOH design.
// The entry, the drive's identification and the probe of what it supports.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "commands.h"
#include "discbrand.h"
#include "messages.h"

namespace discbrand {
namespace {

// The one record of the run; every road out releases it.
PacketCommand command;

[[noreturn]] void end_run(int status) {
    command.release();
    std::fflush(stdout);
    std::exit(status);
}

// A descriptor the caller closed would otherwise be the drive's, and the
// program's own text would go to the device.
void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (::open("/dev/null", O_RDWR) != fd)
            std::_Exit(STATUS_FAILED);
    }
}

void identify_ricoh(const Request& request, std::span<std::uint8_t> reply) {
    if (mode_sense_page_30(command, reply) != 0)
        end_run(fail_not_ricoh(request.device_path));
    if (auto got = short_reply(command, MODE_SENSE_NEEDED))
        end_run(fail_short_reply(MODE_SENSE_NAME, *got, MODE_SENSE_NEEDED));
    // The page code is the low six bits; PS and SPF above it may be set by any drive.
    if ((reply[8] & 0x3f) != PAGE_RICOH)
        end_run(fail_not_ricoh(request.device_path));
}

ConfigHeader read_config_header(std::span<std::uint8_t> reply) {
    auto header = reply.first<CONFIG_HEADER_LENGTH>();
    if (get_configuration(command, header) != 0) {
        if (!command.sense().present)
            end_run(fail_unable_to_ioctl());
        end_run(fail_command(GET_CONFIGURATION_NAME, command));
    }
    if (auto got = short_reply(command, CONFIG_HEADER_NEEDED))
        end_run(fail_short_reply(GET_CONFIGURATION_NAME, *got, CONFIG_HEADER_NEEDED));
    return decode_config_header(header);
}

bool read_lists_dvd_plus_r(std::uint64_t total) {
    std::vector<std::uint8_t> list(static_cast<std::size_t>(total));
    if (get_configuration(command, list) != 0)
        end_run(fail_command(GET_CONFIGURATION_NAME, command));
    // The scan reads no further than the drive sent; where the interface does
    // not say, the bytes it did not send are the zeros of the cleared buffer.
    std::size_t received = command.bytes_received().value_or(list.size());
    return profile_list_names(std::span(list).first(received), PROFILE_DVD_PLUS_R);
}

}  // namespace
}  // namespace discbrand

int main(int argc, char** argv) {
    using namespace discbrand;
    open_standard_descriptors();
    const char* invocation = argc > 0 ? argv[0] : nullptr;
    switch (question_asked(argc, argv)) {
        case Question::HELP:
            end_run(show_help(invocation));
        case Question::VERSION:
            end_run(show_version(invocation));
        case Question::NONE:
            break;
    }
    Request request = parse_request(argc, argv);
    if (!request_complete(request))
        end_run(fail_usage(invocation));

    if (!command.associate(request.device_path))
        end_run(fail_open(request.device_path, errno));

    std::uint8_t reply_storage[REPLY_SIZE] = {};
    std::span<std::uint8_t> reply(reply_storage);

    if (!(request.book_type == BOOK_INQUIRE && request.f9_mode == MODE_MEDIA))
        identify_ricoh(request, reply);

    ConfigHeader header = read_config_header(reply);
    std::uint64_t total = config_total_length(header.data_length);
    if (total > MAX_PROFILE_LIST)
        end_run(fail_insane_list_length(total));
    bool lists_dvd_plus_r = read_lists_dvd_plus_r(total);

    if (!rewrite_mode(request.book_type, lists_dvd_plus_r, &request.f9_mode))
        end_run(fail_unit_plus_r());
    end_run(set_and_report(command, reply, request, header.current_profile));
}
