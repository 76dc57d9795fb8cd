// MAC addresses.
#include "common/records/tmacaddr.h"

#include <cctype>
#include <cstring>

#include "common/log/msgerrors.h"
#include "common/net/sockioctl.h"
#include "common/strings/stringlist.h"
#include "common/log/uexception.h"

const tmacaddr tmacaddr::none;

tmacaddr::tmacaddr() { memset(addr, 0, sizeof addr); }

tmacaddr::tmacaddr(const unsigned char* a) {
    memset(addr, 0, sizeof addr);
    memcpy(addr, a, 6);
}

tmacaddr::tmacaddr(const ustring& image) {
    memset(addr, 0, sizeof addr);
    if (image.isempty())
        return;
    stringlist parts = image.rawsplit(ustring(":"));
    if (parts.size() != 6)
        throw server_exception(MSG_ERR_INVALID_PARAMETERS);
    for (int i = 0; i < 6; ++i) {
        // One or two hex digits: longer parts would wrap in the conversion
        // ("1000000aa" as 0xAA) or hide a wrong address ("000").
        const ustring& p = parts[i];
        int n = p.bytelength();
        if (n < 1 || n > 2 || !isxdigit(static_cast<unsigned char>(p.tostr()[0])) ||
            (n == 2 && !isxdigit(static_cast<unsigned char>(p.tostr()[1]))))
            throw server_exception(MSG_ERR_INVALID_PARAMETERS);
        addr[i] = static_cast<unsigned char>(p.toint(16));
    }
}

tmacaddr::tmacaddr(unsigned ifid, bool isphysical) {
    memset(addr, 0, sizeof addr);
    const sockioctl ifc(ustring::sprintf("eth%u", ifid));
    if (isphysical)
        ifc.physicalhwaddr(*this);
    else
        ifc.hwaddr(*this);
}

tmacaddr::tmacaddr(unsigned ifid) : tmacaddr(ifid, false) {}

bool tmacaddr::isempty() const {
    for (int i = 0; i < 6; ++i)
        if (addr[i] != 0)
            return false;
    return true;
}

ustring tmacaddr::image() const {
    return ustring::sprintf("%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
}

unsigned tmacaddr::operator~() const { return addr[0] ^ addr[1] ^ addr[2] ^ addr[3] ^ addr[4] ^ addr[5]; }

bool tmacaddr::operator==(const tmacaddr& o) const { return memcmp(addr, o.addr, 6) == 0; }

bool tmacaddr::operator<(const tmacaddr& o) const { return memcmp(addr, o.addr, 6) < 0; }
