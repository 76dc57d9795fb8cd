// Metadata buffers from storage: a packed element followed by extra
// metadata sections. The input is read as a whole buffer, and its tail is
// read again behind a Windows or Mac OS X element written here (the first
// byte picks which), so that its sections and streams are reached. Every
// slice handed back must lie inside the buffer, and a section walk must
// always move forward.
#include <cstdint>
#include <cstdlib>

#include "common/files/fileref.h"
#include "common/records/direlem.h"

class direlem_testpeer {
public:
    static void setkind(DIRELEM& e, int k) { e.kind = static_cast<unsigned char>(k); }
    static void setads(DIRELEM& e) { e._supportsADS = true; }
};

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

const upath& dir() {
    static const upath d(ustring("/vol"), upath::kind_unix);
    return d;
}

void read_all(const fileref& buffer) {
    const int size = buffer.size();
    DIRELEM e;
    bool has = false;
    if (e.initialize_plenormetadata(buffer, has, dir(), false)) check(e.get_security_size() <= size);

    DIRELEM p;
    fileref predata, postdata;
    if (p.get_prepost_metadata(buffer, predata, postdata, dir(), false))
        check(predata.size() + postdata.size() <= size);

    DIRELEM s;
    if (s.locate_security_object(buffer)) check(s.get_security_size() <= size);

    int32_t off = 0;
    kvnobj_types::metadatakind kind = kvnobj_types::ntfs_presection;
    fileref res;
    for (;;) {
        const int32_t before = off;
        if (!DIRELEM::extract_extrametadata(buffer, off, kind, res)) {
            check(off == before);
            break;
        }
        check(off >= before + 5 && off <= size && res.size() == off - before - 5);
        check(kind == kvnobj_types::ntfs_presection || kind == kvnobj_types::ntfs_postsection);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fileref in;
    in.initmem(data, size);
    read_all(in);
    if (size == 0) return 0;

    DIRELEM e;
    e.set_name("doc.txt");
    e.set_extended_attr();
    direlem_testpeer::setkind(e, (data[0] & 1) != 0 ? 11 : 4);
    direlem_testpeer::setads(e);
    fileref joined;
    joined.initlist(static_cast<int>(size) + 128, true);
    e.dolayout(joined, false, true, false, 0, false);
    joined.append(data + 1, static_cast<int>(size - 1));
    read_all(joined);
    return 0;
}
