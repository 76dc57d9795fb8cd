/*
 * Parses and prints 16-bit data-centre numbers. readhexpart is the shared hexadecimal reader: the
 * constructor and isdatacenterimage use it here, and the node and stripe parsers reuse it.
 */
#include "common/storage/tdatacenter.h"

#include "common/log/debug.h"

bool readhexpart(const ustring& s, uint32_t& value) {
    const int n = s.bytelength();
    // The limit of 8 digits keeps the value within 32 bits, so no shift below can drop a digit.
    if (n == 0 || n > 8)
        return false;
    const char* p = s.tostr();
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = p[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        // Each digit shifts the earlier ones up by four bits. For example, "1aF" gives 0x1, then
        // 0x1A, then 0x1AF (431).
        v = v << 4 | d;
    }
    // value is written only on success, so a failed parse leaves the caller's variable as it was.
    value = v;
    return true;
}

const tdatacenter tdatacenter::none;

// The value starts as none, so any early return leaves none.
tdatacenter::tdatacenter(const ustring& image) : datacenter(0xFFFF) {
    uint32_t v = 0;
    if (!readhexpart(image, v)) {
        debug::error("tdatacenter::tdatacenter bad image '%s'", image.tostr());
        return;
    }
    // The value is cut to 16 bits: "12345" gives 0x2345.
    datacenter = static_cast<uint16_t>(v);
}

bool tdatacenter::isdatacenterimage(const ustring& image) {
    uint32_t v;
    return readhexpart(image, v);
}

ustring tdatacenter::image() const {
    if (*this == none)
        return ustring("(none)");
    // %X prints upper case without leading zeros, and the result parses back through the
    // constructor.
    return ustring::sprintf("%X", static_cast<unsigned>(datacenter));
}

void tdatacenter::raise() const { throw exception(*this); }

ustring tdatacenter::exception::image() { return ustring("Bad datacenterid ") + id.image() + "\n" + uexception::image(); }
