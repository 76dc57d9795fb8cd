/*
 * Serves bytes of a base container through the four buffers declared in filecache.h. getslice and
 * setslice cut each request at 4096-byte page edges with splitslice and copy each piece through
 * findslice. findslice either finds the buffer already holding that page or loads the page into
 * the buffer with the lowest accessgen, writing it back first if dirty. Setting dirty is the only
 * thing a write does to the base until eviction or the destructor. The whole-container accessors
 * (start, operator[], getdata and the like) are not supported and fail PN_VERIFY.
 */
#include "common/files/filecache.h"

#include <cstring>

#include "common/log/debug.h"
#include "common/memory/safepool.h"

int filecache::generation = 0;

namespace {

char filecachespare;

}  // namespace

filecache::filecache(const fileref& b) : mut(false), base(b), hits(0), misses(0) {
    // A null base gives an empty cache; the PN_VERIFY holds for it, since 0 is a multiple of
    // bufsize.
    fsize = base.isnull() ? 0 : base.size();
    PN_VERIFY((fsize & (bufsize - 1)) == 0);
    for (buffer& t : table) t.data = static_cast<char*>(safepoolalloc(bufsize, "filecachebuf", 0, true));
}

filecache::~filecache() {
    for (buffer& t : table) {
        // Dirty pages are flushed before their buffers go back to the pool, so writes made through
        // setslice reach the base here at the latest.
        if (t.dirty) writeback(t);
        safepoolfree(t.data, bufsize, "filecachebuf", true);
    }
    debug::msg("filecache hits=%d misses=%d", hits, misses);
}

// Rounds up to the next page: 5000 gives (5000 + 4095) & ~4095 = 8192.
int filecache::roundsize(int size) { return (size + bufsize - 1) & ~(bufsize - 1); }

int filecache::splitslice(int offset, int size) {
    // Example: offset 4000, size 300 gives inpage 4000; 4300 > 4096, so only 96 bytes fit before
    // the page edge.
    const int inpage = offset % bufsize;
    return inpage + size <= bufsize ? size : bufsize - inpage;
}

void filecache::writeback(buffer& b) const {
    // With a null base the page is dropped, and only the flag is cleared.
    if (!base.isnull()) const_cast<fileref&>(base).setslice(b.offset, bufsize, b.data);
    b.dirty = false;
}

char* filecache::findslice(int offset, int size, bool iswrite) const {
    const int page = offset & ~(bufsize - 1);
    buffer* use = nullptr;
    for (buffer& t : table) {
        // Empty buffers hold offset -1, which never equals a page start, so they only get picked
        // by eviction.
        if (t.offset == page) {
            use = &t;
            break;
        }
    }
    if (use != nullptr) {
        ++hits;
    } else {
        ++misses;
        use = &table[0];
        // Empty buffers keep accessgen 0, so they are filled before any loaded page is evicted.
        for (buffer& t : table) {
            if (t.accessgen < use->accessgen) use = &t;
        }
        if (use->dirty) writeback(*use);
        use->offset = page;
        base.getslice(page, bufsize, use->data);
        use->dirty = false;
    }
    const int off = offset - page;
    PN_VERIFY(off + size <= bufsize);
    if (iswrite) use->dirty = true;
    use->accessgen = static_cast<unsigned>(++generation);
    return use->data + off;
}

void filecache::getslice(int offset, int size, void* res) const {
    if (size <= 0 || res == nullptr) return;
    if (!inrange(offset, size, fsize)) {
        PN_VERIFY(offset >= 0 && offset + size <= fsize);
        // Out-of-range reads return zeros instead of touching the buffers.
        memset(res, 0, static_cast<size_t>(size));
        return;
    }
    condscope lock(mut, true);
    char* to = static_cast<char*>(res);
    while (size > 0) {
        const int piece = splitslice(offset, size);
        memcpy(to, findslice(offset, piece, false), static_cast<size_t>(piece));
        to += piece;
        offset += piece;
        size -= piece;
    }
}

void filecache::setslice(int offset, int size, const void* src) {
    if (size <= 0 || src == nullptr) return;
    if (!inrange(offset, size, fsize)) {
        PN_VERIFY(offset >= 0 && offset + size <= fsize);
        return;
    }
    condscope lock(mut, true);
    const char* from = static_cast<const char*>(src);
    while (size > 0) {
        const int piece = splitslice(offset, size);
        memcpy(findslice(offset, piece, true), from, static_cast<size_t>(piece));
        from += piece;
        offset += piece;
        size -= piece;
    }
}

char* filecache::start() {
    PN_VERIFY(false);
    return nullptr;
}

const char* filecache::start() const {
    PN_VERIFY(false);
    return nullptr;
}

char& filecache::operator[](int) {
    PN_VERIFY(false);
    return filecachespare;
}

void filecache::addhash(lowhash&) const { PN_VERIFY(false); }
void filecache::getdata(void*) const { PN_VERIFY(false); }
void filecache::setdata(const void*) { PN_VERIFY(false); }
void filecache::clrdata() { PN_VERIFY(false); }
void filecache::clrslice(int, int) { PN_VERIFY(false); }

void fileref::initcache(const fileref& base) { setbase(new filecache(base)); }
