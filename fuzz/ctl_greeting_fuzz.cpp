// Greeting reader: one received greeting frame (header and body, without
// the length word) is parsed and its fields read as the server side reads
// them; the answer made from it must read back the version and port set.
#include <cstdint>
#include <cstdlib>

#include "common/files/fileref.h"
#include "common/strings/ustring.h"
#include "pnclient/ctl_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ctl_connection::max_greeting_size) return 0;
    fileref in;
    in.initmem(data, size);
    ctl_messagep m = ctl_connection::lowdata(in);
    if (m.isnull() || !m->valid() || m->gettype() != ctl_message::type(ctl_message::type::greeting)) return 0;
    pidtype pid;
    widtype wid;
    ustring version;
    int procid = 0;
    ustring key;
    int peerversion = 0;
    int maxsize = 0;
    m->get_req_arg_greeting(pid, wid, version, procid, key, peerversion, maxsize);
    int v = 0;
    int port = 0;
    m->get_res_arg_greeting(v, port);
    const int agreed = peerversion < 1 ? 1 : (peerversion > 3 ? 3 : peerversion);
    m->set_res_arg_greeting(agreed, 6001);
    m->get_res_arg_greeting(v, port);
    if (v != agreed || port != 6001) std::abort();
    return 0;
}
