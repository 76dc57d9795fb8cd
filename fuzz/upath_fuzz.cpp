// Path texts from work orders and the control channel: a unix text parses
// and prints back to the same path, and the control channel's form (pieces
// split at "/", character references decoded) never yields an element that
// holds "/" or a "." or ".." the text did not spell out. The derived forms
// must not fail on anything that parses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/files/upath.h"
#include "common/strings/ustring.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

bool literal_piece(const stringlist& pieces, const ustring& e) {
    for (int i = 0; i < pieces.size(); ++i) {
        if (pieces[static_cast<size_t>(i)].equal(e)) return true;
    }
    return false;
}

void check_elements(const upath& p, const stringlist* pieces) {
    for (int i = 0; i < p.numelems(); ++i) {
        const ustring e = p.get(i);
        check(!e.isempty());
        check(upath::valid_element(e));
        if (pieces != nullptr && (e.equal(ustring(".")) || e.equal(ustring("..")))) {
            check(literal_piece(*pieces, e));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Path texts are NUL-terminated: an inner NUL ends the input.
    const std::string in(reinterpret_cast<const char*>(data), size);
    const ustring text(in.c_str());
    const ustring sep("/");

    const upath p(text, upath::kind_unix);
    check_elements(p, nullptr);
    const ustring img = p.image(sep);
    const upath again(img, upath::kind_unix);
    check(again.image(sep).equal(img));
    check(again == p);

    const upath canon = p.to_canonical();
    check_elements(canon, nullptr);
    check(!p.isDescendentOf(p));
    const upath ref = p.parentdir();
    if (p.isDescendentOf(ref)) {
        const upath c = p.to_canonical();
        for (int i = 0; i < c.numelems(); ++i) check(!c.get(i).equal(ustring("..")));
    }
    p.slice(1, p.numelems(), false);
    p.to_relative();
    upath rooted(text, upath::kind_unix, true);
    rooted.slice(0, 0, false);
    rooted.stripdir();

    const stringlist pieces = text.rawsplit(sep);
    upath wire;
    if (wire.parse(pieces, upath::parse__xml_unentify_elements)) {
        check_elements(wire, &pieces);
    } else {
        check(wire.isempty());
    }
    return 0;
}
