// IPv4 endpoints from the wire and from texts: the 6-byte packed form (the
// origin a storage-server message carries) and lists of names. A packed
// endpoint packs back to its bytes; the image of an endpoint read from a
// text reads back to the same address.
//
// Input: the first 6 bytes (when there are that many) as a packed endpoint;
// the whole input up to a zero byte as a text. A text is read only when
// one of its entries is a dotted address, which is taken without asking
// the resolver.
#include <cstdint>
#include <cstring>

#include "common/files/fileref.h"
#include "common/net/ipaddr4.h"
#include "common/net/netsys.h"
#include "common/strings/stringlist.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 6) {
        fileref in;
        in.initmem(data, 6);
        IPADDR4 a;
        fuzz::require(a.unpack(in));
        const fileref out = a.pack();
        fuzz::require(out.size() == 6 && std::memcmp(out.start(), data, 6) == 0);
        const ustring img = a.image(true);
        if (a.addr != 0 && a.port == 0) fuzz::require(IPADDR4(a.image(false), 0) == a);
        (void)img;
    }

    const ustring text = fuzz::text(data, size);
    const stringlist names = text.rawsplit(ustring(","));
    bool dotted = false;
    for (size_t i = 0; i < static_cast<size_t>(names.size()) && !dotted; ++i)
        dotted = netsys4::getaddr(names[i]) != 0;
    if (!dotted) return 0;
    const IPADDR4 a(text, 7);
    fuzz::require(a.addr != 0);
    fuzz::require(IPADDR4(a.image(false), 7) == a);
    return 0;
}
