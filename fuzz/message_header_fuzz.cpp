// Storage-server message headers as a peer sends them: the 56 header bytes,
// then the 38 extra bytes when the flag word asks for them, then the data.
// Whatever the bytes, the message's text forms, class tests and response
// checks answer without a fault, the header parts give back the bytes they
// were read from, and a copy shows the same.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/storage/message.h"
#include "support/fuzz_text.h"

namespace {

std::string headerbytes(const message& m) {
    std::string s(reinterpret_cast<const char*>(&m.head()), sizeof(MSGHEAD));
    s.append(reinterpret_cast<const char*>(&m.body()), sizeof(MSGBODY));
    if (m.isflagset(MSGFLAG_EXTRA)) s.append(reinterpret_cast<const char*>(&m.extra()), sizeof(MSGEXTRA));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool built = (message::libinit(), true);
    (void)built;
    if (size < message::headsize) return 0;

    // As the receiving socket layer copies the parts into a new message.
    message m;
    std::memcpy(&m.head(), data, sizeof(MSGHEAD));
    std::memcpy(&m.body(), data + sizeof(MSGHEAD), sizeof(MSGBODY));
    size_t used = message::headsize;
    if (m.isflagset(MSGFLAG_EXTRA)) {
        if (size < message::extraheadsize) return 0;
        std::memcpy(&m.extra(), data + used, sizeof(MSGEXTRA));
        used = message::extraheadsize;
    }
    m.data().initmem(data + used, size - used);
    const std::string wire(reinterpret_cast<const char*>(data), used);
    fuzz::require(headerbytes(m) == wire);

    const ustring line = m.ximage();
    fuzz::require(!line.isempty());
    fuzz::require(fuzz::bytes(m.copy(false).ximage()) == fuzz::bytes(line));
    fuzz::require(headerbytes(m.copy(true)) == wire);
    (void)m.image();
    (void)m.flags();
    (void)m.found_image();
    (void)message::err_longimage(m.responsecode());
    (void)m.execpriority();
    (void)m.iscontrollermessage();
    (void)m.isupdatemessage();
    (void)m.isnormalresponse();
    (void)m.isproxymessage();
    (void)m.isclientinternalmessage(false);
    (void)m.getthread();
    (void)m.getpriority();
    fuzz::require(m.body().getdatapad() <= 3);

    // The sizes a frame of these bytes would have.
    (void)message::checkmaxmessagesize(static_cast<tmessagesize>(size));
    (void)message::checkmaxmessagedatasize(static_cast<tmessagesize>(m.body().size));
    return 0;
}
