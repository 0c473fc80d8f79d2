// SPDX-License-Identifier: GPL-2.0-or-later
// The time stored in the inodes. Image-building pipelines set SOURCE_DATE_EPOCH
// so the same command on the same input gives the same bytes; without it the
// clock is read, as always.
#include <cstdlib>
#include <ctime>

#include "volinit.h"

namespace volinit {

bool parse_epoch(const char* text, std::uint32_t* seconds) {
    if (text == nullptr || *text == '\0')
        return false;
    std::uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        // The time fields are 32 bits wide.
        if (value > UINT32_MAX)
            return false;
    }
    *seconds = static_cast<std::uint32_t>(value);
    return true;
}

std::uint32_t inode_time(const Settings& s) {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr || *epoch == '\0')
        return static_cast<std::uint32_t>(std::time(nullptr));
    std::uint32_t seconds = 0;
    // A pipeline that asked for a fixed time must not get the clock's instead.
    if (!parse_epoch(epoch, &seconds))
        fatal(s, _("SOURCE_DATE_EPOCH is not a number of seconds since 1970 that fits 32 bits"));
    return seconds;
}

void check_source_date_epoch(const Settings& s) {
    (void)inode_time(s);
}

}  // namespace volinit
