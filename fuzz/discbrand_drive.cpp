// SPDX-License-Identifier: GPL-2.0-or-later
// discbrand's whole conversation with a drive, in-process: the packet
// transport under both kernel interfaces, the probe's reading of the GET
// CONFIGURATION replies, then the set and the reports over whatever the drive
// answers (data of any length, sense data of any content, host errors, failed
// ioctls). The ioctl below stands in for the kernel and answers each packet
// command from the input; ASan sees any read or write outside the buffers.
//
// Input: byte 0 picks the interface (bit 0) and the request (bits 1-3); byte
// 1 is spare (the current profile is the one the feature header sends). Then,
// per command, one byte: 0 a good reply (a length byte and that many data
// bytes follow), 1 CHECK CONDITION (18 sense bytes follow), 2 a host adapter
// error, 3 the ioctl fails. A missing answer is a good reply of no bytes.
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands.h"
#include "discbrand.h"
#include "fuzz_support.h"

using namespace discbrand;

namespace {

const std::uint8_t* input = nullptr;
std::size_t input_left = 0;

std::uint8_t take() {
    if (input_left == 0)
        return 0;
    --input_left;
    return *input++;
}

// The next answer, written the way each interface delivers it.
int answer(unsigned char* buffer, unsigned length, unsigned char* sense, std::size_t sense_room,
           bool sg_io, sg_io_hdr* header) {
    std::uint8_t kind = take() & 3;
    if (kind == 3) {
        errno = EIO;
        return -1;
    }
    if (kind == 0) {
        std::size_t n = std::min<std::size_t>(take(), length);
        for (std::size_t i = 0; i < n; ++i)
            buffer[i] = take();
        if (sg_io)
            header->resid = static_cast<int>(length - n);
        return 0;
    }
    std::uint8_t bytes[18] = {};
    if (kind == 1)
        for (auto& b : bytes)
            b = take();
    if (kind == 1 && sense != nullptr)
        std::memcpy(sense, bytes, std::min(sense_room, sizeof bytes));
    if (sg_io) {
        header->info = SG_INFO_CHECK;
        header->masked_status = kind == 1 ? 1 : 0;
        return 0;
    }
    errno = EIO;
    return -1;
}

PacketCommand command;

const Request requests[] = {
    {BOOK_DVD_ROM, "-ROM", MODE_MEDIA, "/dev/dvd"},
    {BOOK_INQUIRE, "", MODE_MEDIA, "/dev/dvd"},
    {BOOK_INQUIRE, "", MODE_UNIT, "/dev/dvd"},
    {BOOK_DVD_PLUS_RW, "+RW", MODE_UNIT_PLUS_RW, "/dev/dvd"},
    {BOOK_DVD_ROM, "-ROM", MODE_UNIT, "/dev/dvd"},
    {BOOK_DVD_PLUS_R, "+R", MODE_UNIT_PLUS_R, "/dev/dvd"},
    {BOOK_INQUIRE, "", MODE_UNIT_PLUS_R, "/dev/dvd"},
    {BOOK_DVD_PLUS_RW, "+RW", MODE_MEDIA, "/dev/dvd"},
};

}  // namespace

// The kernel, for the packet commands of this process.
extern "C" int ioctl(int, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* argument = va_arg(ap, void*);
    va_end(ap);
    if (request == SG_IO) {
        auto* h = static_cast<sg_io_hdr*>(argument);
        check(h->interface_id == 'S' && h->cmdp != nullptr && h->cmd_len >= 6 && h->cmd_len <= 16);
        check(h->dxfer_len == 0 || h->dxferp != nullptr);
        h->info = 0;
        h->masked_status = 0;
        return answer(static_cast<unsigned char*>(h->dxferp), h->dxfer_len, h->sbp, h->mx_sb_len,
                      true, h);
    }
    if (request == CDROM_SEND_PACKET) {
        auto* c = static_cast<cdrom_generic_command*>(argument);
        check(c->buflen == 0 || c->buffer != nullptr);
        return answer(c->buffer, c->buflen, reinterpret_cast<unsigned char*>(c->sense),
                      sizeof(request_sense), false, nullptr);
    }
    errno = ENOTTY;
    return -1;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quiet_target(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    input = data + 2;
    input_left = size - 2;
    use_sg_io = data[0] & 1;
    Request request = requests[(data[0] >> 1) & 7];
    command.fd = -1;

    // The probe's reading of the two GET CONFIGURATION replies.
    std::uint8_t reply_storage[REPLY_SIZE] = {};
    std::span<std::uint8_t> reply(reply_storage);
    if (get_configuration(command, reply.first<CONFIG_HEADER_LENGTH>()) != 0 ||
        short_reply(command, CONFIG_HEADER_NEEDED))
        return 0;
    ConfigHeader header = decode_config_header(reply.first<8>());
    std::uint64_t total = config_total_length(header.data_length);
    check(total >= 4);
    if (total > MAX_PROFILE_LIST)
        return 0;
    std::vector<std::uint8_t> list(static_cast<std::size_t>(total));
    if (get_configuration(command, list) != 0)
        return 0;
    std::size_t received = command.bytes_received().value_or(list.size());
    check(received <= list.size());
    bool plus_r = profile_list_names(std::span(list).first(received), PROFILE_DVD_PLUS_R);
    if (!rewrite_mode(request.book_type, plus_r, &request.f9_mode))
        return 0;

    // The set and the reports, over whatever the drive says next.
    int status = set_and_report(command, reply, request, header.current_profile);
    check(status == 0 || status == 1);
    return 0;
}
