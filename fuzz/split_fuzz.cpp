// Splitting texts and reading configuration lines: split at a separator
// (plain, smashing, keeping the root, obeying quotes), rawsplit, the two-way
// split, and getline over a file made of the input. rawsplit keeping its
// separators and the two-way split give back every byte.
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/strings/stringlist.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    char sep = static_cast<char>(data[0] & 0x7F);
    if (sep == 0) sep = ',';
    ustring in = fuzz::text(data + 1, size - 1);

    for (bool smash : {false, true})
        for (bool saveroot : {false, true}) {
            stringlist a = in.split(sep, smash, saveroot);
            stringlist b = in.split_obey_quotes(sep, smash, saveroot);
            fuzz::require(a.size() <= in.bytelength() + 1 && b.size() <= in.bytelength() + 1);
        }

    stringlist pieces = in.rawsplit(ustring::sprintf("%c;", sep), true);
    std::string joined;
    for (int i = 0; i < pieces.size(); ++i) joined += fuzz::bytes(pieces[i]);
    fuzz::require(joined == fuzz::bytes(in));

    if (in.hasChar(static_cast<unsigned char>(sep))) {
        for (bool last : {false, true}) {
            ustring elem, rest;
            in.split(elem, rest, last, sep);
            fuzz::require(fuzz::bytes(elem) + sep + fuzz::bytes(rest) == fuzz::bytes(in));
        }
    }

    FILE* f = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
    if (f != nullptr) {
        for (bool strip : {false, true}) {
            rewind(f);
            for (size_t lines = 0; lines <= size; ++lines)
                if (ustring::getline(f, strip).isempty() && feof(f)) break;
        }
        fclose(f);
    }
    return 0;
}
