// Scaffolding: the bad-block inode lands with the scan and the list.
#include "volinit.h"

namespace volinit {

std::uint32_t next_bad_zone(const Volinit&, std::uint32_t) {
    return 0;
}
void build_bad_block_inode_v1(Volinit& v) {
    if (v.bad_block_count != 0)
        fatal(v, "bad-block inode not built yet");
}
void build_bad_block_inode_v2(Volinit& v) {
    if (v.bad_block_count != 0)
        fatal(v, "bad-block inode not built yet");
}

}  // namespace volinit
