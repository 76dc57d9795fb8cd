/*
 * Implements the in-memory byte containers that share filembase's contiguous-block operations:
 * filemem owns a fixed block, filelist a block that grows as bytes are appended, filememview
 * borrows the caller's memory, filezero reads as zeros without storage, and filenull fails
 * verification on the byte operations shown here. filembase's bulk operations hold the container's
 * lock through blocklock for the whole copy and check ranges with checkrange. An out-of-range
 * write fails verification and is skipped, while an out-of-range getslice is clamped and
 * zero-filled. Blocks are at least one byte, and each free passes the same rounded size used to
 * allocate.
 */
#include "common/files/filemem.h"

#include <cstdio>
#include <cstring>

#include "common/files/hashcode.h"
#include "common/log/debug.h"

namespace {

// The capacity and growth step of a filelist whose max is 0 or negative.
constexpr int defaultcapacity = 32768;

// xflag word 21 switches of the growing list's block.
constexpr int listflagword = 21;
constexpr int listplainheap = 0x80000;  // block from the tracked heap
constexpr int listrealloc = 0x100000;   // grow the block in place

// Blocks are never of size 0, so that an empty buffer still has a start.
size_t blockbytes(size_t n) { return n > 0 ? n : 1; }

// A pool block rounded up to at least one byte, the rounded size passed both as size and as the
// second size argument.
char* takeblock(size_t n, const char* tag) {
    const size_t b = blockbytes(n);
    return static_cast<char*>(safepoolalloc(b, tag, b, true));
}

// A null block is ignored; the size is rounded as in takeblock, so the free matches the
// allocation.
void giveblock(char* p, size_t n, const char* tag) {
    if (p != nullptr) {
        safepoolfree(p, blockbytes(n), tag, true);
    }
}

// Returned where an index is refused, and by the kinds without bytes.
char scratchbyte;
char zerobyte;

// Bulk operations take the block's lock for their whole duration.
class blocklock {
public:
    // Copying is deleted so that each guard unlocks exactly once.
    explicit blocklock(const filembase* b) : b(b) { b->lock(); }
    ~blocklock() { b->unlock(); }
    blocklock(const blocklock&) = delete;
    blocklock& operator=(const blocklock&) = delete;

private:
    const filembase* b;
};

}  // namespace

// ---- filembase ---------------------------------------------------------------------

bool filembase::checkrange(int offset, int size) const {
    // Returns the check's result so callers, which continue after a failed verification, can skip
    // the copy.
    const bool ok = inrange(offset, size, fsize);
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= fsize", __FILE__, __LINE__);
    return ok;
}

// An out-of-range index, or a container without a block, gets scratchbyte: writes to it are lost
// and reads see whatever an earlier write left there.
char& filembase::operator[](int i) {
    const bool ok = i >= 0 && i < fsize && fdata != nullptr;
    PN_VERIFY(i >= 0 && i < fsize);
    return ok ? fdata[i] : scratchbyte;
}

void filembase::addhash(lowhash& h) const {
    blocklock l(this);
    if (fdata != nullptr) {
        h.update(fdata, fsize);
    }
}

void filembase::getdata(void* res) const {
    blocklock l(this);
    if (fsize > 0 && fdata != nullptr) {
        memcpy(res, fdata, static_cast<size_t>(fsize));
    }
}

void filembase::setdata(const void* src) {
    blocklock l(this);
    if (fsize > 0 && fdata != nullptr && src != nullptr) {
        memcpy(fdata, src, static_cast<size_t>(fsize));
    }
}

void filembase::clrdata() {
    blocklock l(this);
    if (fsize > 0 && fdata != nullptr) {
        memset(fdata, 0, static_cast<size_t>(fsize));
    }
}

void filembase::getslice(int offset, int size, void* res) const {
    // Size 0 returns before the lock and before the range check, so its offset is never checked.
    if (size == 0) {
        return;
    }
    blocklock l(this);
    if (checkrange(offset, size) && fdata != nullptr) {
        memcpy(res, fdata + offset, static_cast<size_t>(size));
        return;
    }
    // A request reaching past the block (a stream read past its end, a
    // count from damaged input): copy what exists and zero the rest.
    readclamped(offset, size, fdata != nullptr ? fsize : 0, res,
                [this](int64_t from, int n, char* to) { memcpy(to, fdata + from, static_cast<size_t>(n)); });
}

void filembase::setslice(int offset, int size, const void* src) {
    if (size == 0) {
        return;
    }
    blocklock l(this);
    // A range failure or a null src fails verification and writes nothing.
    if (checkrange(offset, size) && fdata != nullptr && src != nullptr) {
        memcpy(fdata + offset, src, static_cast<size_t>(size));
    }
}

void filembase::clrslice(int offset, int size) {
    if (size == 0) {
        return;
    }
    blocklock l(this);
    if (checkrange(offset, size) && fdata != nullptr) {
        memset(fdata + offset, 0, static_cast<size_t>(size));
    }
}

bool filembase::allzeros() const {
    blocklock l(this);
    // A container without a block counts as all zeros.
    return fdata == nullptr || bufallzeros(fdata, static_cast<size_t>(fsize));
}

// ---- filemem ---------------------------------------------------------------------------

void filemem::allocate(size_t size) {
    // The block is at least one byte while fsize stays exact: size 0 gives a 1-byte block and
    // fsize 0, and the destructor frees blockbytes(0), which is also 1.
    fdata = takeblock(size, "filememdata");
    fsize = static_cast<int>(size);
}

filemem::filemem(size_t size) {
    // A size above INT_MAX fails verification and yields an empty buffer instead.
    const bool ok = size <= 2147483647;
    PN_VERIFY(size <= 2147483647);
    allocate(ok ? size : 0);
}

// The unnamed flag only selects this overload, whose allocation can come back null.
filemem::filemem(size_t size, bool) {
    const bool ok = size <= 2147483647;
    PN_VERIFY(size <= 2147483647);
    const size_t b = blockbytes(ok ? size : 0);
    fdata = static_cast<char*>(safepoolallocnoerr(b, "filememdata", b, true));
    // Without a block the buffer is empty, so nothing reaches for it.
    fsize = fdata != nullptr && ok ? static_cast<int>(size) : 0;
}

filemem::filemem(const void* data, size_t len) {
    const bool ok = len <= 2147483647;
    PN_VERIFY(len <= 2147483647);
    allocate(ok ? len : 0);
    if (ok && len > 0 && data != nullptr) {
        memcpy(fdata, data, len);
    }
}

// data must not be null because strlen reads it; the terminating zero is not copied.
filemem::filemem(const char* data) {
    const size_t len = strlen(data);
    const bool ok = len <= 2147483647;
    PN_VERIFY(strlen(data) <= 2147483647);
    allocate(ok ? len : 0);
    if (ok && len > 0) {
        memcpy(fdata, data, len);
    }
}

// A negative size from f is treated as 0, leaving an empty buffer.
filemem::filemem(const fileref& f) {
    const int n = f.size();
    allocate(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) {
        f.getdata(fdata);
    }
}

filemem::~filemem() {
    if (fdata != nullptr) {
        safepoolfree(fdata, blockbytes(static_cast<size_t>(fsize)), "filememdata", true);
    }
}

ustring filemem::desc() const { return ustring::sprintf("filemem(%d)", fsize); }

void filemem::graphimage(ustring& image) const { image = ustring::sprintf("mem %d", fsize); }

void filemem::graphcolor(ustring& color) const { color = ustring("cyan"); }

// ---- filelist ---------------------------------------------------------------------------

filelist::filelist(int max, bool smartgrow_)
    : incr(max > 0 ? max : defaultcapacity), fmax(max > 0 ? max : defaultcapacity), exactsize(false),
      mut(false), smartgrow(smartgrow_), heapblock((debug::xflag[listflagword] & listplainheap) != 0) {
    // A negative max fails verification but has already been replaced by the default. heapblock is
    // read once here, so the destructor and space release the block through the allocator that
    // created it even if the flag changes later.
    PN_VERIFY(max >= 0);
    const size_t b = blockbytes(static_cast<size_t>(fmax));
    fdata = heapblock ? static_cast<char*>(safemalloc(b, "filelistdata", true)) : takeblock(b, "filelistdata");
}

filelist::~filelist() {
    if (heapblock) {
        safefree(fdata, true);
    } else {
        giveblock(fdata, static_cast<size_t>(fmax), "filelistdata");
    }
}

ustring filelist::desc() const { return ustring::sprintf("filelist(%d of %d)", fsize, fmax); }

// Grows fsize by length and reallocates when it passes fmax. Length 0 succeeds without change; a
// negative length or a total above INT_MAX fails. For example, fsize 30000 plus 10000 needs 40000
// against fmax 32768: smartgrow gives cap 60000, while step growth with incr 32768 gives 65536.
// The new bytes are left for the caller to fill.
bool filelist::space(int length) {
    if (length <= 0) {
        return length == 0;
    }
    const long long need = static_cast<long long>(fsize) + length;
    PN_VERIFY(need <= 2147483647);
    if (need > 2147483647) {
        return false;
    }
    if (need > fmax) {
        long long cap;
        if (smartgrow) {
            cap = need + need / 2;
        } else {
            cap = fmax;
            while (cap < need) {
                cap += incr;
            }
        }
        if (cap > 2147483647) {
            cap = 2147483647;
        }
        const size_t b = static_cast<size_t>(cap);
        // The in-place realloc switch is read on every growth, unlike heapblock.
        if (heapblock && (debug::xflag[listflagword] & listrealloc) != 0) {
            fdata = static_cast<char*>(saferealloc(fdata, blockbytes(static_cast<size_t>(fmax)), b, "filelistdata", true));
        } else {
            char* nd = heapblock ? static_cast<char*>(safemalloc(b, "filelistdata", true)) : takeblock(b, "filelistdata");
            if (fdata != nullptr) {
                // The whole old capacity is copied, not only the fsize bytes in use.
                memcpy(nd, fdata, static_cast<size_t>(fmax));
            }
            if (heapblock) {
                safefree(fdata, true);
            } else {
                giveblock(fdata, static_cast<size_t>(fmax), "filelistdata");
            }
            fdata = nd;
        }
        fmax = static_cast<int>(cap);
    }
    fsize = static_cast<int>(need);
    return true;
}

void filelist::append(const void* elem, int length) {
    PN_VERIFY(length >= 0);
    if (length <= 0) {
        return;
    }
    blocklock l(this);
    // at is saved before space moves fsize; when elem is null the newly added bytes are zeroed,
    // and when space fails fsize is unchanged, so nothing happens.
    const int at = fsize;
    if (space(length) && elem != nullptr) {
        memcpy(fdata + at, elem, static_cast<size_t>(length));
    } else if (fsize > at) {
        memset(fdata + at, 0, static_cast<size_t>(fsize - at));
    }
}

bool filelist::aliases(const fileref& f) const {
    if (f.getbase() == this) {
        return true;
    }
    const char* p = f.contiguous() ? f.start() : nullptr;
    // Aliasing is tested against the whole capacity, so a window into unused space also counts.
    return p != nullptr && p >= fdata && p < fdata + fmax;
}

void filelist::append(const fileref& f) {
    const int n = f.size();
    if (n <= 0) {
        return;
    }
    // A reference with children is appended child by child through this same method.
    if (f.numchildren() > 0) {
        for (int i = 0; i < f.numchildren(); ++i) {
            append(f.getchild(i));
        }
        return;
    }
    if (!f.contiguous() || aliases(f)) {
        // Its bytes are read without our lock held (it may be a window onto
        // this very list, whose mutex is not recursive).
        fileref copy;
        copy.initmem(f);
        append(copy.start(), copy.size());
        return;
    }
    blocklock l(this);
    const int at = fsize;
    // On this path f copies its bytes straight into the grown block, under this list's lock.
    if (space(n)) {
        f.getdata(fdata + at);
    }
}

void filelist::setslice(int offset, int size, const void* src) {
    if (size == 0) {
        return;
    }
    const long long end = static_cast<long long>(offset) + size;
    const bool ok = offset >= 0 && size >= 0 && end <= 2147483647;
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= 2147483647", __FILE__, __LINE__);
    if (!ok) {
        return;
    }
    blocklock l(this);
    const int oldsize = fsize;
    // Writing past the end grows the list: with fsize 100, setslice(150, 10, src) grows it by 60
    // to 160, zeroes bytes 100 to 149, then writes 150 to 159.
    if (end > fsize && !space(static_cast<int>(end - fsize))) {
        return;
    }
    if (offset > oldsize) {
        // Never leave stale heap bytes in the gap: they could be sent.
        memset(fdata + oldsize, 0, static_cast<size_t>(offset - oldsize));
    }
    if (src != nullptr) {
        memcpy(fdata + offset, src, static_cast<size_t>(size));
    } else {
        memset(fdata + offset, 0, static_cast<size_t>(size));
    }
}

// ---- filememview ------------------------------------------------------------------------

filememview::filememview(void* data, int len) {
    // Null data with a nonzero length gives an empty view; the memory stays the caller's.
    const bool ok = len >= 0 && (data != nullptr || len == 0);
    PN_VERIFY(len >= 0);
    fdata = static_cast<char*>(data);
    fsize = ok ? len : 0;
}

filememview::filememview(char* data) {
    // The length is taken without the terminator, and null gives an empty view.
    const size_t i = data != nullptr ? strlen(data) : 0;
    const bool ok = i <= 2147483647;
    PN_VERIFY(i <= 2147483647);
    fdata = data;
    fsize = ok ? static_cast<int>(i) : 0;
}

void filememview::graphimage(ustring& image) const { image = ustring::sprintf("memview %d", fsize); }

void filememview::graphcolor(ustring& color) const { color = ustring("cyan"); }

// ---- filezero ---------------------------------------------------------------------------

filezero::filezero(int size) {
    // A negative size fails verification and becomes 0.
    PN_VERIFY(size >= 0);
    fsize = size > 0 ? size : 0;
}

ustring filezero::desc() const { return ustring::sprintf("filezero(%d)", fsize); }

// There is no storage behind a zero container, so a start pointer is refused.
char* filezero::start() {
    PN_VERIFY(false);
    return nullptr;
}

const char* filezero::start() const {
    PN_VERIFY(false);
    return nullptr;
}

char& filezero::operator[](int i) {
    // The index is only checked by verification; every index gets the same byte.
    PN_VERIFY(i >= 0 && i < fsize);
    // Writes through an earlier reference do not outlive it.
    zerobyte = 0;
    return zerobyte;
}

void filezero::addhash(lowhash& h) const {
    static const char zeros[4096] = {};
    // fsize zeros are fed in 4096-byte chunks: 10000 gives 4096, 4096, then 1808.
    for (int left = fsize; left > 0; left -= static_cast<int>(sizeof(zeros))) {
        h.update(zeros, left < static_cast<int>(sizeof(zeros)) ? left : static_cast<int>(sizeof(zeros)));
    }
}

void filezero::getdata(void* res) const {
    if (fsize > 0) {
        memset(res, 0, static_cast<size_t>(fsize));
    }
}

void filezero::setdata(const void*) { PN_VERIFY(false); }

void filezero::getslice(int offset, int size, void* res) const {
    if (size <= 0) {
        PN_VERIFY(size >= 0);
        return;
    }
    // An out-of-range request fails verification but res still receives size zeros.
    debug::verify(inrange(offset, size, fsize), "offset >= 0 && offset + size <= fsize", __FILE__, __LINE__);
    memset(res, 0, static_cast<size_t>(size));
}

void filezero::setslice(int, int, const void*) { PN_VERIFY(false); }

// There is nothing to clear, so only the range is checked.
void filezero::clrslice(int offset, int size) {
    debug::verify(inrange(offset, size, fsize), "offset >= 0 && size >= 0 && offset + size <= fsize", __FILE__,
                  __LINE__);
}

fileref filezero::makeslice(int offset, int size) {
    const bool ok = inrange(offset, size, fsize);
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= fsize", __FILE__, __LINE__);
    // An out-of-range request returns a default fileref rather than a zero slice.
    fileref res;
    if (ok) {
        res.initzero(size);
    }
    return res;
}

void filezero::graphimage(ustring& image) const { image = ustring::sprintf("zero %d", fsize); }

void filezero::graphcolor(ustring& color) const { color = ustring("green"); }

// ---- filenull ---------------------------------------------------------------------------

filenull::filenull(int size) {
    // A negative size fails verification and becomes 0.
    PN_VERIFY(size >= 0);
    fsize = size > 0 ? size : 0;
}

char* filenull::start() {
    PN_VERIFY(false);
    return nullptr;
}

const char* filenull::start() const {
    PN_VERIFY(false);
    return nullptr;
}

// Any index fails verification and gets scratchbyte.
char& filenull::operator[](int) {
    PN_VERIFY(false);
    return scratchbyte;
}

void filenull::addhash(lowhash&) const { PN_VERIFY(false); }

void filenull::getdata(void*) const { PN_VERIFY(false); }

void filenull::clrdata() { PN_VERIFY(false); }

void filenull::getslice(int, int, void*) const { PN_VERIFY(false); }

void filenull::clrslice(int, int) { PN_VERIFY(false); }
