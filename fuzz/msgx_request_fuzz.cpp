// Extended request structures received as bytes: the input (zero-padded to
// the largest structure) is read as a move request and as a list request;
// the block path, destination and lists come only from inside the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/records/msgxstruct.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> buf(size < MSGX_MOVE_T::structsize ? MSGX_MOVE_T::structsize : size, 0);
    if (size > 0)
        std::memcpy(buf.data(), data, size);
    const unsigned len = static_cast<unsigned>(buf.size());

    const MSGX_MOVE_T* mv = reinterpret_cast<const MSGX_MOVE_T*>(buf.data());
    const ustring path = mv->getBlkname(len);
    fuzz::require(path.bytelength() == 0 ||
                  (uint64_t{mv->blknmoffst} + mv->trajsz <= len && uint32_t(path.bytelength()) < mv->trajsz));
    const blkpath dest = mv->getDestination(len);
    fuzz::require(dest.length() == 0 || uint64_t{MSGX_MOVE_T::structsize} + mv->destsz <= len);
    const statlist stats = mv->getStatistics(len);
    fuzz::require(!stats.isdefined() || stats.size() <= mv->statsz);
    mv->dump(len);

    const MSGX_LIST_REQ_T* lr = reinterpret_cast<const MSGX_LIST_REQ_T*>(buf.data());
    const listbase list = lr->getList(len);
    fuzz::require(!list.isdefined() || list.size() <= len - MSGX_LIST_REQ_T::structsize);
    lr->dump(len);
    return 0;
}
