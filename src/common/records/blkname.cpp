// Block names.
#include "common/records/blkname.h"

#include <cstdlib>
#include <cstring>

#include "common/log/debug.h"
#include "common/records/blkpath.h"

// All 64 bytes zero. isEmpty() compares against it, so a name counts as empty only when every byte
// is zero, not just the first.
const blkname blkname::undefined;

namespace {

constexpr size_t namebytes = blkname::size;
// The last byte of the counter; byte 63 lies outside it.
constexpr int counterlast = blkname::size - 2;

}  // namespace

blkname::blkname(const char* text) {
    clr();
    set(text);
}

blkname::blkname(unsigned int n) {
    clr();
    set(static_cast<ubigint64>(n));
}

blkname::blkname(ubigint64 n) {
    clr();
    set(n);
}

void blkname::clr() { std::memset(name, 0, size); }

void blkname::setlimit() { std::memset(name, 0xFF, size); }

bool blkname::set(const char* s) {
    clr();
    if (s == nullptr)
        return false;
    // strnlen stops at 64, so a text of 64 bytes or more gives n = 64. Then 63 bytes are copied,
    // byte 63 stays zero from clr() and false is returned; a 70-byte text keeps its first 63
    // bytes.
    const size_t n = strnlen(s, namebytes);
    std::memcpy(name, s, n < namebytes ? n : namebytes - 1);
    return n < namebytes;
}

// For n = 255 the text is 59 blanks then "0xff", 63 characters, so it fits. getnum() reads it back
// through strtoull, which skips the blanks and accepts the "0x".
bool blkname::set(ubigint64 n) { return set(ustring::sprintf("%#63lx", n).tostr()); }

ustring blkname::nm2str() const { return ustring(name, length()); }

int blkname::length() const { return static_cast<int>(strnlen(name, namebytes)); }

ubigint64 blkname::getnum() const { return std::strtoull(nm2str().tostr(), nullptr, 16); }

void blkname::nextbin() {
    // Big-endian add from byte 62 towards byte 0: a byte that wraps to zero carries into the byte
    // before it, so bytes 61 and 62 of 00 FF become 01 00.
    for (int i = counterlast; i >= 0; --i) {
        unsigned char& b = reinterpret_cast<unsigned char&>(name[i]);
        if (++b != 0)
            return;
    }
}

void blkname::prevbin() {
    for (int i = counterlast; i >= 0; --i) {
        unsigned char& b = reinterpret_cast<unsigned char&>(name[i]);
        // The test reads the old value: a byte that was zero becomes FF and the borrow moves to
        // the byte before it.
        if (b-- != 0)
            return;
    }
}

bool blkname::setbin(const char* mem, unsigned len) {
    clr();
    // Unlike set(text), a full 64 bytes is accepted here, so byte 63 need not be zero.
    if (mem == nullptr || len > static_cast<unsigned>(size)) {
        if (DB != nullptr)
            DB->error("blkname::setbin  Invalid parameters");
        return false;
    }
    std::memcpy(name, mem, len);
    return true;
}

bool blkname::isEmpty() const { return *this == undefined; }

bool blkname::containsChar(char c) const { return std::memchr(name, c, size) != nullptr; }

bool blkname::isLegal() const { return !containsChar('/') && isLegalPath(); }

bool blkname::isLegalPath() const { return blkpath(nm2str()).isLegal(); }

bool blkname::operator==(const blkname& o) const { return std::memcmp(name, o.name, size) == 0; }

// memcmp compares bytes as unsigned, so setlimit()'s all-0xFF name is >= every other name.
bool blkname::operator<=(const blkname& o) const { return std::memcmp(name, o.name, size) <= 0; }

bool blkname::operator>=(const blkname& o) const { return std::memcmp(name, o.name, size) >= 0; }

ustring blkname::image() const {
    ustring shown, bytes;
    for (int i = 0; i < 8; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x21 && c <= 0x7D)
            shown += static_cast<char>(c);
        bytes += ustring::sprintf(" %02x", c);
    }
    return shown + " (" + bytes + ")";
}
