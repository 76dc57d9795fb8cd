// Block paths.
#include "common/records/blkpath.h"

void blkpath::set(const char* text) {
    if (text == nullptr)
        return;
    clr();
    append(text);
}

void blkpath::append(const char* text) {
    if (text == nullptr || *text == 0)
        return;
    ustring t = ustring(text).replace('\\', '/').replace(':', '/');
    ustring s = str;
    if (t.first() != '/')
        s += '/';
    s += t;
    int n = s.bytelength();
    while (n > 0 && s.tostr()[n - 1] == '/')
        --n;
    str = n == 0 ? ustring() : s.substr(0, static_cast<size_t>(n));
}

int blkpath::level() const {
    int n = 0;
    for (const char* p = str.tostr(); *p != 0; ++p)
        if (*p == '/')
            ++n;
    return n;
}

bool blkpath::isLegal() const {
    const char* s = str.tostr();
    for (int i = 0; i < str.bytelength(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 0x2C || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x5E) || c == 0x60 ||
            (c >= 0x7B && c <= 0x7F))
            return false;
    }
    return str.is_valid_utf8();
}
