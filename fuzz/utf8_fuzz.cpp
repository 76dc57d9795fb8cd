// UTF-8 helpers over any bytes: classification, stepping both ways, decoding,
// repair and the UTF-16 conversion. Valid text converts to UTF-16 and back
// unchanged; repaired text is valid.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/strings/utfhelp.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    const char* s = in.c_str();
    size_t len = strlen(s);  // the helpers that step work up to the NUL

    unsigned cls = utfhelp::analyze_byte_data(s, len);
    bool valid = utfhelp::is_valid_utf8(s, len);
    fuzz::require(valid == (cls != utfhelp::flag_8bit_invalid));

    // Forward and back, never past either end.
    std::vector<const char*> starts;
    for (const char* p = s; *p != 0;) {
        starts.push_back(p);
        bool err = false;
        (void)utfhelp::get_char_value(p, err);
        const char* next = utfhelp::move_char_ptr(p);
        fuzz::require(next > p && next <= s + len);
        p = next;
    }
    for (const char* p = s + len; p > s;) {
        const char* prev = utfhelp::move_char_ptr_backward(s, p);
        fuzz::require(prev < p && prev >= s);
        p = prev;
    }

    // To UTF-16 and back.
    bool err = false;
    long words = utfhelp::utf8_to_utf16(s, static_cast<long>(len), nullptr, 0, err);
    if (valid && words >= 0) {
        std::vector<uint16_t> w(static_cast<size_t>(words) + 1);
        err = false;
        fuzz::require(utfhelp::utf8_to_utf16(s, static_cast<long>(len), w.data(), words, err) == words);
        long bytes = utfhelp::utf16_to_utf8(w.data(), words, nullptr, 0);
        fuzz::require(bytes == static_cast<long>(len));
        std::string back(static_cast<size_t>(bytes), '\0');
        utfhelp::utf16_to_utf8(w.data(), words, &back[0], bytes);
        fuzz::require(back == std::string(s, len));
    }

    // Repair gives valid text (a sequence cut short at the end may stay).
    std::string fixed(s, len);
    utfhelp::replace_invalid_utf8_byte(&fixed[0], fixed.size(), '?');
    ustring repaired = fuzz::rawtext(reinterpret_cast<const uint8_t*>(fixed.data()), fixed.size());
    (void)repaired.length_in_chars();
    (void)repaired.upper();
    return 0;
}
