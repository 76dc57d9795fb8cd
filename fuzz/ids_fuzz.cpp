// Identifier texts: work-order ids, session ids, plug-in code lists,
// storage-server identities, MAC addresses and privilege lists. Each reads
// any text, and what it reads is written and read back as itself.
#include <cstdint>

#include "common/log/uexception.h"
#include "common/records/privilege.h"
#include "common/records/tkvnid.h"
#include "common/records/tmacaddr.h"
#include "common/strings/stringlist.h"
#include "common/xml/ctlids.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ustring in = fuzz::text(data, size);

    widtype wid(in);
    widtype widback(wid.image(true));
    fuzz::require(fuzz::bytes(widback.image(true)) == fuzz::bytes(wid.image(true)));

    sessionidtype sid(in);
    (void)sessionidtype(sid.image()).image();

    pluginidlist codes(in.split(','), (size & 1) != 0);
    int code = static_cast<int>(size);
    (void)codes.is_excluded(code);

    privilege p(in);
    fuzz::require(privilege(p.image()) == p);

    try {
        tmacaddr mac(in);
        fuzz::require(tmacaddr(mac.image()) == mac);
    } catch (const server_exception&) {
    }
    try {
        tkvnid id(in);
        fuzz::require(tkvnid(id.image()).createtime() == id.createtime());
        fuzz::require(tkvnid(id.image()).createaddr() == id.createaddr());
    } catch (const server_exception&) {
    }
    return 0;
}
