// Repeated replacement (ustring::rreplace): the first byte gives the
// pattern's length (0 to 7), the second the new text's (0 to 15), then come
// the pattern, the new text and the text itself. Whatever the bytes, it
// ends; it equals replacing the first occurrence and searching again from
// the start whenever that ends within a few thousand steps; and its result
// holds no occurrence unless it is the one-pass replace() form (a new text
// that holds the pattern, or one whose occurrences keep re-forming).
#include <cstdint>
#include <cstring>
#include <string>

#include "support/fuzz_text.h"

namespace {

// The first occurrence replaced until none is left, searching each time
// from the start up to the first zero byte; false when it has not ended
// after `steps` replacements.
bool repeated(std::string& cur, const std::string& pat, const std::string& rep, int steps) {
    for (; steps > 0; --steps) {
        const char* s = cur.c_str();
        const char* p = strstr(s, pat.c_str());
        if (p == nullptr) return true;
        cur.replace(static_cast<size_t>(p - s), pat.size(), rep);
        if (cur.size() > 65536) return false;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t patlen = data[0] % 8, replen = data[1] % 16;
    if (size < 2 + patlen + replen) return 0;
    const ustring pattern = fuzz::rawtext(data + 2, patlen);
    const ustring newtext = fuzz::rawtext(data + 2 + patlen, replen);
    const ustring in = fuzz::rawtext(data + 2 + patlen + replen, size - 2 - patlen - replen);

    const std::string got = fuzz::bytes(in.rreplace(pattern, newtext));
    const std::string pat(pattern.tostr());  // searched up to its first zero byte
    if (in.isempty()) {
        fuzz::require(got.empty());
        return 0;
    }
    if (pat.empty() || pattern.equal(newtext)) {
        fuzz::require(got == fuzz::bytes(in));
        return 0;
    }
    const std::string onepass = fuzz::bytes(in.replace(pattern, newtext));
    if (strstr(newtext.tostr(), pat.c_str()) != nullptr) {
        fuzz::require(got == onepass);
        return 0;
    }
    std::string want = fuzz::bytes(in);
    if (repeated(want, pat, fuzz::bytes(newtext), 4096))
        fuzz::require(got == want);
    else
        fuzz::require(got == onepass || strstr(got.c_str(), pat.c_str()) == nullptr);
    return 0;
}
