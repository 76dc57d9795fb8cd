// A reparse point's record comes back from the storage server as it was
// stored. The first byte picks the record (bit 0: the current kind, else the
// older one) and the restore option; the rest is the record's data. Reading
// must stay inside the record, what is read must store and read back the
// same, and a restore may move the element only inside the restore root.
#include <cstdint>
#include <cstdlib>

#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "common/records/reparse_points.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

upath up(const char* s) { return upath(ustring(s), upath::kind_unix); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t sel = data[0];
    DIRELEM e;
    e.initialize(hashcode("x", 1), 0, 0, 1, 1, 0, ustring("l"));
    e.set_fullpath(up("/r/d/l"));
    e.set_reparsePoint(true);
    fileref rec;
    rec.initmem(data + 1, static_cast<int>(size - 1));
    dirrec_packbase(&e, (sel & 1) != 0 ? 46 : 18).set_data(rec);

    upath target;
    _Reparse_Type t = REPARSE_NONE;
    uint32_t attrs = 0;
    if (!ReparsePoints::GetReparsePointDataFromDirelem(e, target, t, &attrs)) return 0;
    ReparsePoints::CStringForType(t);
    ReparsePoints::ShouldTraverseReparsePoint(e.fullpath(), t, target, sel >> 6);

    // Written back as the current record, it reads back the same.
    const ustring text = target.image(ustring("/"));
    if (static_cast<uint32_t>(t) <= 0xffff && text.bytelength() <= dirrec_pack::reparse_point_PL::max_path) {
        DIRELEM copy;
        ReparsePoints::SaveReparsePointDataToDirelem(copy, target, t, attrs);
        upath t2;
        _Reparse_Type r2 = REPARSE_NONE;
        uint32_t a2 = 1;
        check(ReparsePoints::GetReparsePointDataFromDirelem(copy, t2, r2, &a2));
        check(r2 == t && a2 == attrs && t2.image(ustring("/")).equal(text));
    }

    ReparsePoints::SetReparseOptions((sel >> 1) & 3, 1, false, false, false, false);
    ReparsePoints::SetRestoreRoot(up("/r"));
    ReparsePoints::HandleReparsePointForRestore(e, false, true, false, 0, false, false, false);
    const upath now = e.fullpath();
    check(now == up("/r/d/l") || now.isDescendentOf(up("/r")));
    ReparsePoints::SetRestoreRoot(upath());
    ReparsePoints::SetReparseOptions(0, 1, false, false, false, false);
    return 0;
}
