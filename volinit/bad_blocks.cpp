// Scaffolding: the scan and the list land with their own change.
#include "volinit.h"

namespace volinit {

std::atomic<std::uint32_t> scan_position{0};

void check_blocks(Volinit& v) {
    fatal(v, "bad-block scan not built yet");
}
std::uint32_t do_check(Volinit& v, std::uint8_t*, std::uint32_t, std::uint32_t) {
    fatal(v, "bad-block scan not built yet");
}
void read_bad_block_list(Volinit& v, const char*) {
    fatal(v, "bad-block list not built yet");
}

}  // namespace volinit
