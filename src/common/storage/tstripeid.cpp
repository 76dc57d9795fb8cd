/*
 * Parses and prints 64-bit stripe ids. The constructor tries the 16-digit whole form first, then
 * "<node>-<seq>", which is validated by isstripeimage and built from tnodeid and readhexpart.
 * operator~ gives a bucket hash from the four 16-bit words.
 */
#include "common/storage/tstripeid.h"

#include "common/log/debug.h"

const tstripeid tstripeid::none;

namespace {

// Sixteen hexadecimal digits as one 64-bit value, high word first.
bool readfullimage(const ustring& s, uint64_t& value) {
    // Only exactly 16 digits count as the whole form. A short run such as "1F" has no '-' and is
    // rejected.
    if (s.bytelength() != 16)
        return false;
    uint32_t high = 0, low = 0;
    // Each 8-digit half is read separately so that each fits readhexpart's 32-bit limit.
    if (!readhexpart(s.substr(0, 8), high) || !readhexpart(s.substr(8, 8), low))
        return false;
    value = static_cast<uint64_t>(high) << 32 | low;
    return true;
}

}  // namespace

bool tstripeid::isstripeimage(const ustring& s) {
    uint64_t full;
    if (readfullimage(s, full))
        return true;
    if (!s.hasChar('-'))
        return false;
    ustring head, tail;
    s.split(head, tail, false, '-');
    uint32_t seq;
    // The head may be either node form, so "12345-1" is also accepted.
    return tnodeid::isnodeimage(head) && readhexpart(tail, seq);
}

tstripeid::tstripeid(const ustring& image) : stripeid(0) {
    if (image.isempty())
        return;
    uint64_t full = 0;
    if (readfullimage(image, full)) {
        stripeid = full;
        return;
    }
    if (isstripeimage(image)) {
        ustring head, tail;
        image.split(head, tail, false, '-');
        uint32_t seq = 0;
        // The result is not checked here because isstripeimage has already accepted the tail.
        readhexpart(tail, seq);
        *this = tstripeid(tnodeid(head), seq);
        return;
    }
    debug::warn("tstripeid::tstripeid bad image '%s'", image.tostr());
}

ustring tstripeid::image() const {
    if (*this == none)
        return ustring("(none)");
    // For example, node 0.2 with sequence 31 gives "0.2-1F".
    return nodeid().image() + ustring::sprintf("-%X", seqno());
}

uint32_t tstripeid::operator~() const {
    const uint64_t v = stripeid;
    uint32_t w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(v >> (16 * i)))));
    // The sum wraps modulo 2^32. For 0.2-1F, w0 is 0x1F, w1 is 0, w2 is 2 and w3 is 0, giving
    // 31*127 + 2*113 = 4163.
    return w[3] * 109u + w[1] * 119u + w[0] * 127u + w[2] * 113u;
}

void tstripeid::raise() const { throw exception(*this); }

ustring tstripeid::exception::image() { return ustring("Bad stripeid ") + id.image() + "\n" + uexception::image(); }
