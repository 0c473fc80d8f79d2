// SPDX-License-Identifier: GPL-2.0-or-later
// Reply decoding over byte spans of any length. Each input is copied into a
// buffer of exactly its size, so a read past the reply is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "discbrand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t which = data[0];
    const std::size_t n = size - 1;
    std::unique_ptr<std::uint8_t[]> reply(new std::uint8_t[n ? n : 1]);
    std::memcpy(reply.get(), data + 1, n);
    std::span<const std::uint8_t> bytes(reply.get(), n);
    switch (which % 5) {
        case 0:  // GET CONFIGURATION: header, then the list at the length it gives
            if (n >= 8) {
                auto header = discbrand::decode_config_header(bytes.first<8>());
                auto total = discbrand::config_total_length(header.data_length);
                if (total <= discbrand::MAX_PROFILE_LIST && total <= n)
                    (void)discbrand::profile_list_names(
                        bytes.first(static_cast<std::size_t>(total)),
                        discbrand::PROFILE_DVD_PLUS_R);
            }
            break;
        case 1:  // a profile list of any length
            (void)discbrand::profile_list_names(bytes,
                                                static_cast<std::uint16_t>(which << 8 | 0x1b));
            break;
        case 2: {  // sense data
            int result = discbrand::sense_result(bytes);
            if (result == 0 || result < -1 || result > 0x0fffff)
                std::abort();
            if (n >= 14)
                (void)discbrand::errno_for_sense(bytes[12], bytes[13]);
            break;
        }
        case 3:  // READ DVD STRUCTURE: the Book Type Field
            if (n >= 5)
                (void)discbrand::book_field_name(bytes[4]);
            break;
        case 4:  // VENDOR_FAh
            (void)discbrand::unit_setting_is_own(bytes);
            break;
    }
    return 0;
}
