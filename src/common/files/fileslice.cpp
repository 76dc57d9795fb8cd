/*
 * Implements the slice window over a shared base fileref: each access is checked against the
 * window, shifted by the slice's offset and handed on to the base. inwindow and windowinbase are
 * the two checks, and both are verified so a failure is logged. When a check fails, each caller
 * returns early or gives null, zeros or a scratch byte. Hashing reads the base directly when it is
 * contiguous and otherwise copies it block by block through slicebuffer. The three variants differ
 * only in how they store the offset and size and how they describe themselves.
 */
#include "common/files/fileslice.h"

#include <climits>
#include <cstring>

#include "common/files/hashcode.h"
#include "common/log/debug.h"

namespace {

// xflag word 21 switches of the block buffer used to hash a slice over a
// base that is not contiguous.
constexpr int sliceflagword = 21;
constexpr int slicestackbuf = 0x40000;
constexpr int slicepoolbuf = 0x20000;

char scratchbyte;

// A sum that must fit the base's 32-bit offsets; a failed verification and
// false when it does not.
bool fits32(int64_t v) {
    // For example, 0x7FFFFFF0 plus 0x20 is past INT_MAX, so the caller skips the base call.
    const bool ok = v >= INT_MIN && v <= INT_MAX;
    debug::verify(ok, "offset <= 2147483647", __FILE__, __LINE__);
    return ok;
}

// The hashing buffer, from where the switches say.
class slicebuffer {
public:
    explicit slicebuffer(size_t n) : n(n) {
        // The stack buffer is used only when its bit is set and n fits the 16384-byte local array;
        // otherwise the pool bit picks the pool, and with neither bit the heap is used.
        if ((debug::xflag[sliceflagword] & slicestackbuf) != 0 && n <= sizeof(local)) {
            p = local;
        } else if ((debug::xflag[sliceflagword] & slicepoolbuf) != 0) {
            p = static_cast<char*>(safepoolalloc(n, "fileslicedata", n, true));
            pooled = true;
        } else {
            p = static_cast<char*>(safemalloc(n, "fileslicedata", true));
            heaped = true;
        }
    }
    // Frees through the allocator the buffer came from; the stack case needs nothing.
    ~slicebuffer() {
        if (pooled) {
            safepoolfree(p, n, "fileslicedata", true);
        } else if (heaped) {
            safefree(p, true);
        }
    }
    // Copying is deleted so one allocation is never freed twice.
    slicebuffer(const slicebuffer&) = delete;
    slicebuffer& operator=(const slicebuffer&) = delete;

    char* p;

private:
    size_t n;
    bool pooled = false;
    bool heaped = false;
    char local[16384];
};

}  // namespace

// ---- fileslice ---------------------------------------------------------------------

fileslice::fileslice(const fileref& base, int size) : fbase(base) {
    PN_VERIFY(size >= 0);
    fsize = size > 0 ? size : 0;
}

bool fileslice::inwindow(int64_t offset, int64_t size) const {
    const bool ok = inrange(offset, size, size64());
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= size()", __FILE__, __LINE__);
    return ok;
}

bool fileslice::windowinbase() const {
    const bool ok = inrange(offset(), size64(), fbase.size64());
    debug::verify(ok, "offset() + size() <= fbase.size()", __FILE__, __LINE__);
    return ok;
}

char* fileslice::start() {
    // Checks that the whole window fits the base, not just its start, before pointing into it.
    if (fbase.isnull() || !windowinbase()) {
        return nullptr;
    }
    char* p = fbase.start();
    return p != nullptr ? p + offset() : nullptr;
}

const char* fileslice::start() const {
    if (fbase.isnull() || !windowinbase()) {
        return nullptr;
    }
    const char* p = fbase.start();
    return p != nullptr ? p + offset() : nullptr;
}

void fileslice::addhash(lowhash& h) const {
    if (fbase.isnull()) {
        return;
    }
    const fileoffset total = size64();
    // Fast path: one hash update over the base's bytes when they are one run, the window lies
    // inside them and its length fits an int.
    if (fbase.contiguous() && fbase.start() != nullptr && inrange(offset(), total, fbase.size64()) &&
        total <= INT_MAX) {
        h.update(fbase.start() + offset(), static_cast<int>(total));
        return;
    }
    // Block by block through the base; bytes outside the base read as
    // zeros.
    const int bs = blocksize > 0 ? blocksize : 16384;
    slicebuffer buf(static_cast<size_t>(bs));
    // For example, total 40000 and bs 16384 give blocks of 16384, 16384 and 7232.
    for (int64_t at = 0; at < total; at += bs) {
        const int n = total - at < bs ? static_cast<int>(total - at) : bs;
        getslice64(at, n, buf.p);
        h.update(buf.p, n);
    }
}

void fileslice::getdata(void* res) const { getslice64(fileoffset::zero, size(), res); }

void fileslice::setdata(const void* src) { setslice64(fileoffset::zero, size(), src); }

void fileslice::clrdata() { clrslice(0, size()); }

void fileslice::getslice(int offset, int size, void* res) const { getslice64(offset, size, res); }

void fileslice::setslice(int offset, int size, const void* src) { setslice64(offset, size, src); }

void fileslice::getslice64(fileoffset offset, int size, void* res) const {
    if (size == 0 || fbase.isnull()) {
        return;
    }
    // Ranges inside the window go to the base in one call with the slice's offset added; others go
    // through readclamped with the same shift.
    if (inwindow(offset, size)) {
        fbase.getslice64(this->offset() + offset, size, res);
        return;
    }
    readclamped(offset, size, size64(), res,
                [this](int64_t from, int n, char* to) { fbase.getslice64(this->offset() + from, n, to); });
}

void fileslice::setslice64(fileoffset offset, int size, const void* src) {
    // Writes are all-or-nothing: any part outside the window drops the whole write.
    if (size == 0 || fbase.isnull() || !inwindow(offset, size)) {
        return;
    }
    fbase.setslice64(this->offset() + offset, size, src);
}

void fileslice::setslice64(fileoffset offset, const fileref& data, bool bThisIsBackupStream) {
    // Checks the full length of data against the window before the base takes it.
    if (fbase.isnull() || !inwindow(offset, data.size64())) {
        return;
    }
    fbase.setslice64(this->offset() + offset, data, bThisIsBackupStream);
}

void fileslice::clrslice(int offset, int size) {
    if (size == 0 || fbase.isnull() || !inwindow(offset, size)) {
        return;
    }
    // Computed in 64 bits so fits32 can check the offset sum; for example, offset 10 over ioffset
    // 100 clears from base byte 110.
    const int64_t at = static_cast<int64_t>(offset) + ioffset();
    if (fits32(at)) {
        fbase.clrslice(static_cast<int>(at), size);
    }
}

void fileslice::signalNtfsSourceToNonNtfsTarget(bool b) { fbase.signalNtfsSourceToNonNtfsTarget(b); }

void fileslice::signalMacOSXSourceToNonMacOSXTarget(bool b) { fbase.signalMacOSXSourceToNonMacOSXTarget(b); }

char& fileslice::operator[](int i) {
    const int64_t at = static_cast<int64_t>(i) + ioffset();
    // On any failed check the reference is to a shared scratch byte, so a write through it never
    // reaches a base.
    if (fbase.isnull() || !inwindow(i, 1) || !fits32(at)) {
        return scratchbyte;
    }
    return fbase[static_cast<int>(at)];
}

bool fileslice::allzeros() const {
    if (fbase.isnull()) {
        return false;
    }
    // A base that is not contiguous is asked about all its bytes, not only the window's.
    if (!fbase.contiguous()) {
        return fbase.allzeros();
    }
    const char* p = fbase.start();
    if (p == nullptr || !windowinbase()) {
        return false;
    }
    return bufallzeros(p + offset(), static_cast<size_t>(size64()));
}

fileref fileslice::makeslice(int offset, int size) {
    const int64_t at = static_cast<int64_t>(offset) + ioffset();
    if (fbase.isnull() || !inwindow(offset, size) || !fits32(at)) {
        return fileref();
    }
    // Slices the base at the combined offset, so a slice of a slice refers straight to the base.
    return fbase.makeslice(static_cast<int>(at), size);
}

fileref fileslice::makeslice64(fileoffset offset, fileoffset size) {
    if (fbase.isnull() || !inwindow(offset, size)) {
        return fileref();
    }
    return fbase.makeslice64(this->offset() + offset, size);
}

void fileslice::graphimage(ustring& image) const {
    image = ustring::sprintf("slice %d %s", size(), offset().image().tostr());
}

void fileslice::graphcolor(ustring& color) const { color = ustring("yellow"); }

void fileslice::graphchildren(const graphcontext& ctx) const {
    if (!fbase.isnull()) {
        graphchild(ctx, fbase.getbase(), "black", "");
    }
}

// ---- variants ----------------------------------------------------------------------

namespace {

// Keeps desc callers working on a slice with a null base.
ustring basedesc(const fileref& base) { return base.isnull() ? ustring("<null>") : base.desc(); }

}  // namespace

fileslice32::fileslice32(const fileref& base, int offset, int size) : fileslice(base, size), foffset(offset) {}

ustring fileslice32::desc() const {
    return ustring::sprintf("fileslice32[offset=%d,size=%d, data=%s]", foffset, fsize, basedesc(fbase).tostr());
}

bool fileslice32::isslice(fileref& base, int& offset) const {
    base = fbase;
    offset = foffset;
    return true;
}

void fileslice32::moveslice(int offset, int size) {
    // Summed in 64 bits so an overflowing move fails the verification and leaves the window as it
    // was.
    const int64_t at = static_cast<int64_t>(foffset) + offset;
    const bool ok = size >= 0 && at >= 0 && at <= INT_MAX;
    debug::verify(ok, "foffset + offset >= 0 && size >= 0", __FILE__, __LINE__);
    if (ok) {
        foffset = static_cast<int>(at);
        fsize = size;
    }
}

fileslice64::fileslice64(const fileref& base, fileoffset offset, int size) : fileslice(base, size), foffset(offset) {}

ustring fileslice64::desc() const {
    return ustring::sprintf("fileslice64[%s,%0.0f,%d]", basedesc(fbase).tostr(), static_cast<double>(foffset.offset),
                            fsize);
}

fileslice6464::fileslice6464(const fileref& base, fileoffset offset, fileoffset size64)
    : fileslice(base, 0), foffset(offset), fsize64(size64 >= 0 ? size64 : fileoffset::zero) {
    PN_VERIFY(size64 >= 0);
}

ustring fileslice6464::desc() const {
    return ustring::sprintf("fileslice6464[%s,%0.0f,%0.0f]", basedesc(fbase).tostr(),
                            static_cast<double>(foffset.offset), static_cast<double>(fsize64.offset));
}
