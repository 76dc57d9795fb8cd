// Block reference texts: a text that reads as a hash writes back as the
// same reference (long ones in lower case, without what followed the
// closing brace), and anything else gives the empty hash.
#include <cstdint>
#include <string>

#include "common/records/acntid.h"
#include "support/fuzz_text.h"

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ustring in = fuzz::text(data, size);
    const std::string bytes = fuzz::bytes(in);

    const hashcode h = acntid::blkref2hash(in);
    if (h != hashcode::empty) {
        fuzz::require(acntid::hasblkref(in) && bytes.size() == 45);
        fuzz::require(acntid::blkref2hash(acntid::hash2blkref(h)) == h);
    }

    const hashcode lh = acntid::longblkref2hash(in);
    if (lh != hashcode::empty)
        fuzz::require(fuzz::bytes(acntid::hash2longblkref(lh)) == lower(bytes.substr(0, 53)));
    fuzz::require(acntid::longblkref2hash(acntid::hash2longblkref(h)) == h);
    return 0;
}
