// Block paths and block names from outside bytes. A path text always gives
// the normal form, which reads back as itself; its components, parent and
// sub-paths stay within it. The input's first 64 bytes as a block name are
// read without passing its end.
#include <cstdint>
#include <string>

#include "common/records/blkpath.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ustring in = fuzz::text(data, size);
    const blkpath p(in);
    const std::string s = fuzz::bytes(p.tostr());
    fuzz::require(s.empty() || (s[0] == '/' && s.back() != '/'));
    fuzz::require(fuzz::bytes(blkpath(p.tostr()).tostr()) == s);
    (void)p.isLegal();
    const int levels = p.level();
    for (int i = 1; i <= levels && i <= 64; ++i) {
        const std::string part = fuzz::bytes(p.child(i).nm2str());
        fuzz::require(part.size() <= 63 && s.find(part) != std::string::npos);
        const std::string sub = fuzz::bytes(p.subpath(static_cast<unsigned>(i)).tostr());
        fuzz::require(s.compare(0, sub.size(), sub) == 0);
    }
    fuzz::require(fuzz::bytes(p.subpath(static_cast<unsigned>(levels)).tostr()) == s);
    const std::string parent = fuzz::bytes(p.parent().tostr());
    fuzz::require(s.compare(0, parent.size(), parent) == 0);
    (void)p.self();

    blkname n;
    n.setbin(reinterpret_cast<const char*>(data), size < 64 ? static_cast<unsigned>(size) : 64u);
    fuzz::require(n.length() <= 64 && n.nm2str().bytelength() == n.length());
    (void)n.image();
    (void)n.getnum();
    (void)n.isLegal();
    n.nextbin();
    n.prevbin();
    return 0;
}
