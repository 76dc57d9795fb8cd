// Storage-server identities.
#include "common/records/tkvnid.h"

#include <cstdint>

#include "common/log/debug.h"

tkvnid::tkvnid(const ustring& image) : time(0) {
    ustring head = image;
    ustring tail;
    if (image.hasChar('@'))
        image.split(head, tail, true, '@');
    // Decimal digits only, and a value that fits the 32-bit time: a longer
    // one would wrap into another server's identity.
    uint64_t t = 0;
    const char* s = head.tostr();
    int n = head.bytelength();
    if (n == 0)
        return;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return;
        t = t * 10 + static_cast<uint64_t>(s[i] - '0');
        if (t > UINT32_MAX)
            return;
    }
    time = static_cast<epoch_t>(t);
    addr = tmacaddr(tail);
}

ustring tkvnid::image() const { return ustring::sprintf("%u%c%s", time, '@', addr.image().tostr()); }

bool tkvnid::operator==(const tkvnid& o) const {
    if (time != o.time)
        return false;
    if (addr == o.addr)
        return true;
    if (addr.isempty() || o.addr.isempty()) {
        debug::msg("tkvnid::operator== using createtime only");
        return true;
    }
    return false;
}
