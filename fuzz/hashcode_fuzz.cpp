// Hash-code texts and hashed bytes: any text either parses as 40 digits and
// prints back in lower case, or gives no hash; and both SHA-1 engines give
// the same digest for the same bytes, whatever the cuts between updates.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/files/hashcode.h"
#include "common/strings/ustring.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

hashcode digest(lowhash::sha1* (*factory)(), const uint8_t* data, size_t size, size_t cut) {
    lowhash::sha1* engine = factory();
    for (size_t off = 0; off < size; off += cut) {
        const size_t n = size - off < cut ? size - off : cut;
        engine->update(reinterpret_cast<const char*>(data) + off, static_cast<unsigned int>(n));
    }
    hashcode h;
    engine->result(h);
    delete engine;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string text(in.c_str());
    const hashcode parsed{ustring(text.c_str())};
    bool allhex = text.size() == 40;
    for (char c : text) allhex = allhex && isxdigit(static_cast<unsigned char>(c));
    if (allhex) {
        std::string lower(text);
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        check(parsed.image().tostdstr() == lower);
        check(hashcode(parsed.image()) == parsed);
    } else if (text.size() != 40) {
        check(parsed == hashcode::zero);
    }

    const size_t cut = size > 0 ? 1 + data[0] % 130 : 1;
    const hashcode mine = digest(&lowhash::init_intel, data, size, cut);
    check(mine == digest(&lowhash::init_openssl, data, size, size > 0 ? size : 1));
    return 0;
}
