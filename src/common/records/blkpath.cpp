// Block paths.
#include "common/records/blkpath.h"

#include <cstring>

void blkpath::set(const char* text) {
    // A null text leaves the path as it was; an empty one clears it.
    if (text == nullptr)
        return;
    clr();
    append(text);
}

void blkpath::append(const char* text) {
    if (text == nullptr || *text == 0)
        return;
    // Example: with str "/a", the text "b:c" becomes "b/c", gets a joining '/' and gives "/a/b/c".
    // A text of "/" on an empty path trims to nothing and leaves the path empty.
    ustring t = ustring(text).replace('\\', '/').replace(':', '/');
    ustring s = str;
    if (t.first() != '/')
        s += '/';
    s += t;
    int n = s.bytelength();
    // Every trailing '/' goes, keeping the normal form that level(), self() and parent() rely on.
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
    // The byte tests let every byte from 0x80 up through; this check rejects those that do not
    // form valid UTF-8.
    return str.is_valid_utf8();
}

hashcode blkpath::hash() const { return hashcode(str.tostr(), static_cast<unsigned long>(str.bytelength())); }

namespace {

// The bytes from `from` up to the next '/' or the end, as a block name.
blkname componentat(const ustring& s, int from) {
    const char* p = s.tostr();
    const int n = s.bytelength();
    int end = from;
    while (end < n && p[end] != '/')
        ++end;
    blkname b;
    // A component longer than a name is cut to its 63 bytes.
    const int len = end - from < blkname::size - 1 ? end - from : blkname::size - 1;
    std::memcpy(b.name, p + from, static_cast<size_t>(len));
    return b;
}

// The index of the level-th '/' (1 is the first), -1 when there is none.
int slashat(const ustring& s, int level) {
    const char* p = s.tostr();
    const int n = s.bytelength();
    for (int i = 0; i < n; ++i)
        if (p[i] == '/' && --level == 0)
            return i;
    return -1;
}

blkpath prefix(const ustring& s, int len) {
    blkpath b;
    if (len > 0)
        b.str = s.substr(0, static_cast<size_t>(len));
    return b;
}

}  // namespace

blkname blkpath::self() const {
    // For "/a/b" the last '/' is at 2, giving "b".
    const int last = str.rfind('/');
    return last < 0 ? blkname() : componentat(str, last + 1);
}

blkname blkpath::child(int level) const {
    if (level < 1)
        return blkname();
    // child(1) of "/a/b" finds the '/' at 0 and gives "a".
    const int at = slashat(str, level);
    return at < 0 ? blkname() : componentat(str, at + 1);
}

blkpath blkpath::parent() const {
    const int last = str.rfind('/');
    // "/a/b" gives "/a"; "/a" has its last '/' at 0 and gives an empty path.
    return last <= 0 ? blkpath() : prefix(str, last);
}

blkpath blkpath::subpath(unsigned n) const {
    const int levels = level();
    if (n == 0 || n > static_cast<unsigned>(levels))
        return blkpath();
    if (n == static_cast<unsigned>(levels))
        return *this;
    // For subpath(1) of "/a/b/c" the second '/' is at 2, so the prefix is "/a".
    return prefix(str, slashat(str, static_cast<int>(n) + 1));
}
