// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target: the bad-block list reader on any bytes, whole and in two
// pieces, which must agree; every number handed over is a signed 32-bit one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "volinit.h"

namespace {

void collect(void* context, std::int32_t number) {
    static_cast<std::vector<std::int32_t>*>(context)->push_back(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> text(data, size);
    std::vector<std::int32_t> whole;
    std::uint64_t whole_line = 0;
    auto whole_status = volinit::parse_bad_block_list(text, collect, &whole, &whole_line);

    // Split where the first byte says, as two reads of the file would.
    std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
    volinit::BadListScanner s;
    std::vector<std::int32_t> pieces;
    auto status = volinit::scan_bad_block_list(s, text.first(at), collect, &pieces);
    if (status == volinit::BadListStatus::ok)
        status = volinit::scan_bad_block_list(s, text.subspan(at), collect, &pieces);
    if (status == volinit::BadListStatus::ok)
        status = volinit::finish_bad_block_list(s, collect, &pieces);

    if (status != whole_status || pieces != whole || s.line != whole_line)
        std::abort();
    // A line count beyond the newlines in the text would name a line that is not there.
    std::uint64_t newlines = 1;
    for (auto c : text)
        newlines += c == '\n';
    if (whole_line > newlines)
        std::abort();
    return 0;
}
