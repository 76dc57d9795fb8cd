// Users of the storage server.
#include "common/records/authuser.h"

#include "common/log/debug.h"

bool usertxt::isLegal() const {
    const size_t n = length();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(txt[i]);
        // This rejects 0x00–0x2C (control bytes, space and punctuation up to ','), '/', ':' to
        // '@', '[' to '^', '`' and '{' to 0x7F. An empty name passes this loop; isValid tests for
        // emptiness separately.
        if (c <= 0x2C || c == '/' || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x5E) || c == '`' ||
            (c >= 0x7B && c <= 0x7F))
            return false;
    }
    return get().is_valid_utf8();
}

authuser::authuser(const ustring& name, uint32_t domain, const privilege& p) {
    // Zeroing all 40 bytes first leaves no stray bytes after the name's NUL in the stored image;
    // setUser keeps at most 31 bytes.
    clr();
    setUser(name);
    domainid = domain;
    priv = p;
}

namespace {

ustring userline(const userstruct& u) {
    // The domain is printed as a signed int, so a domain number of 2^31 or above shows as
    // negative.
    return ustring::sprintf("username: %s,  domainid: %d", u.getUser().tostr(), static_cast<int>(u.getDomain()));
}

}  // namespace

ustring authuser::image() const {
    return ustring::sprintf("%s,  privilege: %s", userline(*this).tostr(), priv.image().tostr());
}

void authuser::print(FILE* f) const {
    fprintf(f, "%s,  privlevel: %#x\n", userline(*this).tostr(), priv.level());
}

void authuser::dump() const {
    if (DB != nullptr)
        DB->msg("%s,  privlevel: %#x", userline(*this).tostr(), priv.level());
}
