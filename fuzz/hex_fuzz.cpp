// Hexadecimal texts: hex::parse into a fixed buffer and the at-sign hex
// coding of XML values; what decodes is encoded and decoded to the same bytes.
#include <cstdint>
#include <cstring>

#include "common/os/uwrapper.h"
#include "common/xml/xml_message.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ustring in = fuzz::rawtext(data, size);

    unsigned char mem[64];
    int n = hex::parse(in, mem, sizeof mem);
    fuzz::require(n >= 0 && n <= static_cast<int>(sizeof mem));
    if (n > 0) {
        ustring image = hex::bin2ascii(mem, static_cast<unsigned>(n));
        unsigned char again[64];
        fuzz::require(hex::parse(image, again, sizeof again) == n && memcmp(mem, again, static_cast<size_t>(n)) == 0);
    }

    ustring decoded = xml_message::fromathexat(in, '@');
    if (decoded.bytelength() != in.bytelength() || fuzz::bytes(decoded) != fuzz::bytes(in)) {
        ustring coded = xml_message::toathexat(decoded, '@');
        fuzz::require(fuzz::bytes(xml_message::fromathexat(coded, '@')) == fuzz::bytes(decoded));
    }
    return 0;
}
