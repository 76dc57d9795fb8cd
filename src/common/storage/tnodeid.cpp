/*
 * Parses and prints 32-bit node ids in either the whole-hexadecimal form or the "<dc>.<node>"
 * form. Both isnodeimage and the constructor try the whole form first and only then split at the
 * point.
 */
#include "common/storage/tnodeid.h"

#include "common/log/debug.h"

const tnodeid tnodeid::none;

bool tnodeid::isnodeimage(const ustring& s) {
    uint32_t v;
    // The whole-value form is tried first: "12345" is the id 0x12345, which is data centre 1, node
    // 2345.
    if (readhexpart(s, v))
        return true;
    if (!s.hasChar('.'))
        return false;
    ustring head, tail;
    s.split(head, tail, false, '.');
    return readhexpart(head, v) && readhexpart(tail, v);
}

tnodeid::tnodeid(const ustring& image) : nodeid(0xFFFFFFFFu) {
    // The empty image leaves none without a log line, unlike other bad images.
    if (image.isempty())
        return;
    if (!isnodeimage(image)) {
        debug::error("tnodeid::tnodeid bad image '%s'", image.tostr());
        return;
    }
    uint32_t v = 0;
    if (readhexpart(image, v)) {
        nodeid = v;
        return;
    }
    // Only the dotted form reaches this point, because isnodeimage accepted the image and the
    // whole form failed.
    ustring dc, id;
    image.split(dc, id, false, '.');
    uint32_t seq = 0;
    const bool ok = tdatacenter::isdatacenterimage(dc) && readhexpart(id, seq);
    debug::verify(ok, "tdatacenter::isdatacenterimage(dc) && id.ishexstring()", __FILE__, __LINE__);
    if (ok)
        *this = tnodeid(tdatacenter(dc), static_cast<unsigned short>(seq));
}

ustring tnodeid::image() const {
    if (*this == none)
        return ustring("(none)");
    return ustring::sprintf("%X.%X", static_cast<unsigned>(dcno()), static_cast<unsigned>(seqno()));
}

void tnodeid::raise() const { throw exception(*this); }

ustring tnodeid::exception::image() { return ustring("Bad nodeid ") + id.image() + "\n" + uexception::image(); }
