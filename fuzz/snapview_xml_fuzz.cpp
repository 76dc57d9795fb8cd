// Fuzz target: a backup view read from XML text, its entries and
// attributes read back and written into a new view, which must read back
// the same; the input also as a volume name, escaped and restored.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/fuzz_text.h"
#include "pnclient/snapview_xml.h"

namespace {

struct entry {
    bool isfile = false;
    ustring acnt, hextime, fullname, saveas;
    int labelnum = -1;
    bool internal = false;
};

bool read(const snapview_xml& v, int i, entry& e) {
    return v.get_entry(i, e.isfile, e.acnt, e.labelnum, e.hextime, e.fullname, e.internal, e.saveas);
}

void volume_names(const ustring& v) {
    const ustring back = ndmp_unentify_volume(ndmp_entify_volume(v));
    fuzz::require(fuzz::bytes(back) == fuzz::bytes(v.strip(ustring::STRIP_TRAILING, '/')));
    ustring volume, path;
    ndmp_unentify_volume_plus_path(v, volume, path);
    ndmp_entify_volume_plus_path(v, ustring("/vol/vol0"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ustring text = fuzz::text(data, size);
    volume_names(text);
    // Any other text would be taken for a file name.
    if (!xml_message::isxml(text, ustring("view"))) return 0;
    const snapview_xml v(text);
    if (!v.valid()) return 0;
    ustring saveacnt, server, savelabel;
    int expires = -1;
    bool mixed = false;
    v.get_attrs(saveacnt, expires, server, savelabel, mixed);
    snapview_xml copy(saveacnt, expires, server, savelabel, mixed);
    fuzz::require(copy.valid());
    for (int i = 0; i < v.entry_count(); ++i) {
        entry e;
        if (!read(v, i, e) || e.acnt.isempty() || e.fullname.isempty()) continue;
        if (!copy.add_entry(e.isfile, e.acnt, e.labelnum, e.hextime, e.fullname, e.internal, e.saveas)) continue;
        entry back;
        fuzz::require(read(copy, copy.entry_count() - 1, back));
        fuzz::require(back.isfile == e.isfile && back.labelnum == e.labelnum && back.internal == e.internal);
        fuzz::require(fuzz::bytes(back.acnt) == fuzz::bytes(e.acnt));
        fuzz::require(fuzz::bytes(back.fullname) == fuzz::bytes(e.fullname));
        fuzz::require(fuzz::bytes(back.hextime) == fuzz::bytes(e.hextime));
        fuzz::require(fuzz::bytes(back.saveas) == fuzz::bytes(e.saveas));
    }
    // What a view writes, it reads back with the same entries.
    const snapview_xml again(copy.simage(ustring(""), false));
    fuzz::require(again.valid() && again.entry_count() == copy.entry_count());
    for (int i = 0; i < copy.entry_count(); ++i) {
        entry a, b;
        fuzz::require(read(copy, i, a) && read(again, i, b));
        fuzz::require(fuzz::bytes(a.acnt) == fuzz::bytes(b.acnt) && fuzz::bytes(a.fullname) == fuzz::bytes(b.fullname));
        fuzz::require(fuzz::bytes(a.saveas) == fuzz::bytes(b.saveas) && a.labelnum == b.labelnum);
    }
    return 0;
}
