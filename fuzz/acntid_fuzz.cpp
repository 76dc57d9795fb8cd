// Account ids and account paths: the input up to its first newline is an
// account id and also the authorisation domain, the rest an account path.
// Splitting never fails for a non-empty id and gives a user without an
// at-sign, a domain and a home account; a path made relative never keeps a
// dot component.
#include <cstdint>
#include <string>

#include "common/records/acntid.h"
#include "support/fuzz_text.h"

namespace {

bool hasdot(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(fuzz::bytes(fuzz::text(data, size)));
    const size_t nl = in.find('\n');
    const ustring first(in.substr(0, nl).c_str());
    const ustring second(nl == std::string::npos ? "" : in.substr(nl + 1).c_str());

    const acntid id(first);
    ustring user, domain, home;
    const bool split = id.extract(user, domain, home);
    fuzz::require(split == !id.id.isempty());
    if (split) {
        fuzz::require(!user.hasChar('@'));
        fuzz::require(!domain.isempty() && !home.isempty());
    }
    ustring user2(second), domain2(second), home2(second);
    id.extract(user2, domain2, home2);

    ustring ad(first), path(second);
    if (id.mkrelative(ad, path)) {
        fuzz::require(!hasdot(fuzz::bytes(path)));
        fuzz::require(ad.first() != '/');
    }
    return 0;
}
