/*
 * Turns a hex setting into the 16 bytes of a body key, reading the environment once per key on
 * first use. bytes() runs load() through the once-flag, so concurrent first callers wait for a
 * single load and all see its result.
 */
#include "pnclient/obk_setting.h"

#include <cstdlib>
#include <cstring>

#include "common/log/output.h"

namespace {

// The value of one hex digit in either case, or -1 for anything else, which parsehex treats as
// failure.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool obk_setting::parsehex(const char* text, unsigned char out[16]) {
    // Requires exactly 32 characters, two per byte for 16 bytes; any other length fails before a
    // digit is read.
    if (text == nullptr || std::strlen(text) != 32) return false;
    for (int i = 0; i < 16; ++i) {
        const int hi = hexval(text[2 * i]);
        const int lo = hexval(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // High digit, then low digit: "3f" gives 0x3f.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

void obk_setting::load() const {
    const char* given = getenv(env);
    const char* text = given != nullptr ? given : dflt;
    usable = parsehex(text, key);
    if (!usable) {
        // Clears any bytes a failed parse left behind; bytes() then returns null anyway.
        std::memset(key, 0, sizeof key);
        if (Out != nullptr)
            Out->msg(SEV_ERR, "The setting %s is not 32 hexadecimal digits: enciphered messages are refused", env);
    }
}

const unsigned char* obk_setting::bytes() const {
    std::call_once(once, [this] { load(); });
    return usable ? key : nullptr;
}

const obk_setting& ctl_message_obk() {
    static const obk_setting k("PNORACLE_CTL_KEY", "2bb3d5aa91dfe074e850f25cada5ffa5");
    return k;
}
