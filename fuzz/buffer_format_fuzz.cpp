// The buffer format reader over any bytes, with no key and with keys of
// both sizes: it either restores something or refuses, and never allocates
// for a size the payload cannot hold. Then the same bytes as plain data
// through the writer (the first two bytes choose the modes and the
// target): whatever compress writes, uncompress gives back unchanged, and
// a refused compress leaves the buffer as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/files/fileref.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

fileref key(int n) {
    fileref k;
    if (n == 0) return k;
    k.initmem(std::string(static_cast<size_t>(n), 'k').data(), static_cast<size_t>(n));
    return k;
}

std::string bytesof(const fileref& f) {
    ustring s;
    f.getdata(s);
    return std::string(s.tostr(), static_cast<size_t>(s.bytelength()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int keysize : {0, 16, 32}) {
        fileref f;
        f.initmem(data, size);
        f.uncompress(key(keysize));
        fileref g;
        g.initmem(data, size);
        g.encryption_mode();
    }
    if (size < 2) return 0;
    const auto cmode = static_cast<fileref::compmodes>(data[0] % 5);
    const auto enc = static_cast<fileref::encmodes>(data[0] / 5 % 5);
    const int maxpercent = 1 + data[1] % 200;
    const std::string plain(reinterpret_cast<const char*>(data) + 2, size - 2);
    const fileref k = key(fileref::enckeysize[enc]);
    fileref f;
    f.initmem(plain.data(), plain.size());
    bool met = false;
    if (!f.compress(maxpercent, fileref::compdefault, cmode, enc, met, k)) {
        check(bytesof(f) == plain);
        return 0;
    }
    // Neither compressed nor encrypted: left as it is, without a header.
    if (cmode == fileref::compmode_none && enc == fileref::encmode_none) {
        check(bytesof(f) == plain);
        return 0;
    }
    check(f.uncompress(k));
    check(bytesof(f) == plain);
    return 0;
}
