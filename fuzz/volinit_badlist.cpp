// volinit's bad-block list reader on any bytes. The file is read in pieces,
// so the reading must not depend on where a piece ends: the text read whole
// and the same text read in three pieces (cut where the input says) give the
// same numbers, the same verdict and the same line.
//
// Input: bytes 0 and 1 are the two cut points (as fractions of the text), the
// rest is the list.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "volinit.h"

using namespace volinit;

namespace {

void collect(void* context, std::int32_t number) {
    static_cast<std::vector<std::int32_t>*>(context)->push_back(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    std::span<const std::uint8_t> text(data + 2, size - 2);

    std::vector<std::int32_t> whole;
    std::uint64_t whole_line = 0;
    BadListStatus whole_status = parse_bad_block_list(text, collect, &whole, &whole_line);

    std::size_t first = text.size() * data[0] / 255;
    std::size_t second = first + (text.size() - first) * data[1] / 255;
    std::vector<std::int32_t> pieces;
    BadListScanner scanner;
    BadListStatus status = BadListStatus::ok;
    for (auto piece :
         {text.subspan(0, first), text.subspan(first, second - first), text.subspan(second)})
        if (status == BadListStatus::ok)
            status = scan_bad_block_list(scanner, piece, collect, &pieces);
    if (status == BadListStatus::ok)
        status = finish_bad_block_list(scanner, collect, &pieces);

    check(status == whole_status);
    check(pieces == whole);
    check(scanner.line == whole_line);
    // Never more numbers than the text has room for.
    check(whole.size() <= (text.size() + 1) / 2);
    return 0;
}
