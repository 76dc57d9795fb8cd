// Address texts and packed addresses from peers and options: the 18-byte
// packed endpoint, address texts (lists, brackets) and socket-kind texts.
// Nothing may crash; a packed endpoint packs back to the same bytes, and
// the text of an address parses back to the same address.
//
// Input: the first 18 bytes (when there are that many) as a packed
// endpoint; the whole input as text. Texts are parsed as addresses only
// when every entry is a numeric address, so the resolver never asks a name
// server.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/files/fileref.h"
#include "common/net/ipaddr.h"
#include "common/net/socktype.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

bool numericentry(std::string e) {
    if (!e.empty() && e[0] == '[') {
        e.erase(0, 1);
        if (!e.empty() && e.back() == ']') e.pop_back();
    }
    if (e.empty()) return true;
    unsigned char buf[16];
    return inet_pton(AF_INET, e.c_str(), buf) == 1 || inet_pton(AF_INET6, e.c_str(), buf) == 1;
}

bool numericlist(const std::string& text) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        if (!numericentry(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)))
            return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= static_cast<size_t>(IPADDR::packedsize)) {
        fileref in;
        in.initmem(data, IPADDR::packedsize);
        IPADDR a;
        check(a.unpack(in));
        fileref out;
        a.pack(out);
        check(out.size() == IPADDR::packedsize && std::memcmp(out.start(), data, IPADDR::packedsize) == 0);
        a.image(true);
        const ustring text = a.getaddr().image();
        if (!text.isempty()) check(tipaddr(text) == a.getaddr());
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    tsocktype(ustring(text.c_str())).image();
    if (numericlist(text)) {
        const IPADDR a(ustring(text.c_str()), 1);
        const ustring back = a.getaddr().image();
        if (!back.isempty()) check(tipaddr(back) == a.getaddr());
    }
    return 0;
}
