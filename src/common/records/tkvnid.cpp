// Storage-server identities.
#include "common/records/tkvnid.h"

#include "common/log/debug.h"

tkvnid::tkvnid(const ustring& image) : time(0) {
    ustring head = image;
    ustring tail;
    if (image.hasChar('@'))
        image.split(head, tail, true, '@');
    if (head.isempty() || !head.isdecstring())
        return;
    time = head.touint(10);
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
