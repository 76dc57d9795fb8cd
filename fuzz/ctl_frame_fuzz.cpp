// Control frame reader: one received frame (header and body, without the
// length word) is checked, deciphered and parsed. Whatever reads as a
// message is framed again in every version and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/files/fileref.h"
#include "common/strings/ustring.h"
#include "pnclient/ctl_connection.h"
#include "pnclient/ctl_message_header.h"

namespace {

std::string bytes(const fileref& f) {
    ustring u;
    f.getdata(u);
    return std::string(u.tostr(), static_cast<size_t>(u.bytelength()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref in;
    in.initmem(data, size);
    fileref body;
    const ctl_message_header::version v = ctl_message_header::checkheader(in, body, true);
    if (v != ctl_message_header::version_nul && (v < 1 || v > 3)) std::abort();
    ctl_messagep m = ctl_connection::lowdata(in);
    if (!in.isnull()) std::abort();
    if (m.isnull() || !m->valid()) return 0;
    const fileref text = m->fimage(ustring(""), false);
    for (int ver = 1; ver <= 3; ++ver) {
        fileref h, b;
        if (!ctl_message_header::genheader(text, h, b, static_cast<ctl_message_header::version>(ver))) std::abort();
        // An enciphered frame holds zero bytes: built with its length.
        const std::string framed = bytes(h) + bytes(b);
        fileref frame;
        frame.initmem(framed.data(), framed.size());
        fileref back;
        if (ctl_message_header::checkheader(frame, back, true) != ver) std::abort();
        std::string plain = bytes(back);
        if (ver != 1) {
            if (plain.empty() || plain.back() != '\0') std::abort();
            plain.pop_back();
        }
        if (plain != bytes(text)) std::abort();
    }
    return 0;
}
