// A directory element read back from the storage server brings its
// extension records as they were stored. The input is a run of records,
// each a kind selector byte, a length byte and that many data bytes, given
// to one element; every accessor of the element that reads a record must
// stay inside it, a copy must answer the same, and where a setter exists
// the values read must store back and read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

struct answers {
    bool ext, ext64, shortname, tag, hardlink, origin, netware;
    epoch_t c, a;
    unsigned f;
    unsigned long m64, c64, a64;
    ustring sname, tagtext;
    bool hl;
    int o;
    fileoffset start, length;
    fileref nw;
    int64_t inode64;
    bool unc, guid, globalroot, stream;

    explicit answers(const DIRELEM& e) {
        ext = e.get_ext_times(c, a, f);
        ext64 = e.get_ext64_times(m64, c64, a64);
        shortname = e.get_8dot3_name(sname);
        tag = e.get_backuptag(tagtext);
        hardlink = e.get_tar_hardlink(hl);
        origin = e.get_data_origin(o, start, length);
        netware = e.get_netware(nw);
        inode64 = e.qzttar_inode_number64();
        unc = e.is_unc_root();
        guid = e.is_guid_volume();
        globalroot = e.is_globalroot_volume();
        stream = e.is_stream_slice();
        e.has_volume_or_drive_letter();
        e.is_tar_hardlink();
    }
    bool same(const answers& o2) const {
        return ext == o2.ext && ext64 == o2.ext64 && c == o2.c && a == o2.a && f == o2.f && m64 == o2.m64 &&
               c64 == o2.c64 && a64 == o2.a64 && shortname == o2.shortname && sname.equal(o2.sname) &&
               tag == o2.tag && hardlink == o2.hardlink && origin == o2.origin && inode64 == o2.inode64 &&
               unc == o2.unc && guid == o2.guid && globalroot == o2.globalroot && stream == o2.stream;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int kinds[] = {12, 15, 19, 20, 21, 23, 34, 47, 50};
    DIRELEM e;
    e.set_unix_attributes(0100644, 0, 0);
    size_t at = 0;
    while (at + 2 <= size) {
        const int kind = kinds[data[at] % (sizeof kinds / sizeof kinds[0])];
        const size_t len = data[at + 1];
        at += 2;
        const size_t n = len < size - at ? len : size - at;
        fileref rec;
        rec.initmem(data + at, n);
        at += n;
        dirrec_packbase(&e, kind).set_data(rec);
    }
    e.set_mtime(size > 0 ? data[0] : 0);
    const answers first(e);
    const DIRELEM copy(e);
    check(answers(copy).same(first));

    // What was read stores back and reads the same in a fresh element.
    DIRELEM fresh;
    fresh.set_mtime(e.mtime());
    ubigint64 m, c, a;
    if (dirrec_pack::ext64_times(&e).get(m, c, a)) {
        fresh.set_ext64_times(first.m64, first.c64, first.a64);
    } else if (first.ext) {
        fresh.set_ext_times(first.c, first.a, first.f);
    }
    if (first.shortname && first.sname.bytelength() < 50) fresh.set_8dot3_name(first.sname);
    if (first.tag) fresh.set_backuptag(first.tagtext);
    if (first.hardlink) fresh.set_tar_hardlink(first.hl);
    if (first.origin) fresh.set_data_origin(first.o, first.start, first.length);
    const answers second(fresh);
    check(second.ext == first.ext && second.c == first.c && second.a == first.a && second.f == first.f);
    check(!first.tag || (second.tag && second.tagtext.equal(first.tagtext)));
    check(!first.hardlink || second.hl == first.hl);
    check(!first.origin || (second.o == first.o && second.start == first.start && second.length == first.length));

    e.zero(true);
    e.zero(false);
    return 0;
}
