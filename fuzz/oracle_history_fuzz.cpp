// Fuzz target: the archiving engine's history answer, as the backup
// history lookup reads it. Labels come only with success, an error text
// only with failure, and full-only never yields more labels than all.
#include <cstddef>
#include <cstdint>

#include "common/files/fileref.h"
#include "rman2/pnoracle_util.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref answer;
    if (size > 0) answer.initmem(data, size);
    const ustring target("ORCL");

    stringlist all;
    ustring err_all;
    const bool ok_all = pnoracle_util::read_history(answer, target, false, all, err_all);
    fuzz::require(ok_all == err_all.isempty());
    fuzz::require(ok_all || all.size() == 0);

    stringlist full;
    ustring err_full;
    const bool ok_full = pnoracle_util::read_history(answer, target, true, full, err_full);
    fuzz::require(ok_full == ok_all);
    fuzz::require(full.size() <= all.size());
    return 0;
}
