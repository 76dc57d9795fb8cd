#include "common/files/filemem.h"

#include <cstdio>
#include <cstring>

#include "common/log/debug.h"
#include "common/files/hashcode.h"

namespace {

constexpr int defaultcapacity = 32768;

// Blocks are never of size 0, so that an empty buffer still has a start.
size_t blocksize(size_t n) { return n > 0 ? n : 1; }

char* takeblock(size_t n, const char* tag) {
    const size_t b = blocksize(n);
    return static_cast<char*>(safepoolalloc(b, tag, b, true));
}

void giveblock(char* p, size_t n, const char* tag) {
    if (p != nullptr) {
        safepoolfree(p, blocksize(n), tag, true);
    }
}

ustring printed(const char* fmt, int a, int b) {
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, a, b);
    return ustring(buf);
}

// Bulk operations take the block's lock for their whole duration.
class blocklock {
public:
    explicit blocklock(const filembase* b) : b(b) { b->lock(); }
    ~blocklock() { b->unlock(); }
    blocklock(const blocklock&) = delete;
    blocklock& operator=(const blocklock&) = delete;

private:
    const filembase* b;
};

}  // namespace

// ---- filembase ---------------------------------------------------------------------

bool filembase::inrange(int offset, int size) const {
    const bool ok = offset >= 0 && size >= 0 && static_cast<long long>(offset) + size <= fsize;
    PN_VERIFY(offset >= 0 && size >= 0 && offset + size <= fsize);
    return ok;
}

void filembase::addhash(lowhash& h) const {
    blocklock l(this);
    h.update(fdata, fsize);
}

void filembase::getdata(void* res) const {
    blocklock l(this);
    if (fsize > 0 && fdata != nullptr) {
        memcpy(res, fdata, static_cast<size_t>(fsize));
    }
}

void filembase::setdata(const void* src) {
    blocklock l(this);
    if (fsize > 0 && fdata != nullptr) {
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
    if (size <= 0) {
        return;
    }
    blocklock l(this);
    if (inrange(offset, size) && fdata != nullptr) {
        memcpy(res, fdata + offset, static_cast<size_t>(size));
        return;
    }
    // A request reaching past the block (a stream read past its end, a
    // count from damaged input): copy what exists and zero the rest.
    memset(res, 0, static_cast<size_t>(size));
    if (fdata != nullptr && offset >= 0 && offset < fsize) {
        const int avail = fsize - offset;
        memcpy(res, fdata + offset, static_cast<size_t>(avail < size ? avail : size));
    }
}

void filembase::setslice(int offset, int size, const void* src) {
    if (size <= 0) {
        return;
    }
    blocklock l(this);
    if (inrange(offset, size) && fdata != nullptr) {
        memcpy(fdata + offset, src, static_cast<size_t>(size));
    }
}

void filembase::clrslice(int offset, int size) {
    if (size <= 0) {
        return;
    }
    blocklock l(this);
    if (inrange(offset, size) && fdata != nullptr) {
        memset(fdata + offset, 0, static_cast<size_t>(size));
    }
}

// ---- filemem ---------------------------------------------------------------------------

void filemem::allocate(size_t size) {
    fdata = takeblock(size, "filememdata");
    fsize = static_cast<int>(size);
}

filemem::filemem(size_t size) {
    const bool ok = size <= 2147483647;
    PN_VERIFY(size <= 2147483647);
    allocate(ok ? size : 0);
}

filemem::filemem(const void* data, size_t len) {
    const bool ok = len <= 2147483647;
    PN_VERIFY(len <= 2147483647);
    allocate(ok ? len : 0);
    if (ok && len > 0 && data != nullptr) {
        memcpy(fdata, data, len);
    }
}

filemem::filemem(const char* data) {
    const size_t len = strlen(data);
    const bool ok = len <= 2147483647;
    PN_VERIFY(strlen(data) <= 2147483647);
    allocate(ok ? len : 0);
    if (ok && len > 0) {
        memcpy(fdata, data, len);
    }
}

filemem::filemem(const fileref& f) {
    const int n = f.size();
    allocate(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) {
        f.getdata(fdata);
    }
}

filemem::~filemem() { giveblock(fdata, static_cast<size_t>(fsize), "filememdata"); }

ustring filemem::desc() const {
    char buf[32];
    snprintf(buf, sizeof(buf), "filemem(%d)", fsize);
    return ustring(buf);
}

// ---- filelist ---------------------------------------------------------------------------

filelist::filelist(int max, bool smartgrow_)
    : incr(max > 0 ? max : defaultcapacity), fmax(max > 0 ? max : defaultcapacity), exactsize(false),
      mut(false), smartgrow(smartgrow_) {
    fdata = takeblock(static_cast<size_t>(fmax), "filelistdata");
}

filelist::~filelist() { giveblock(fdata, static_cast<size_t>(fmax), "filelistdata"); }

ustring filelist::desc() const { return printed("filelist(%d of %d)", fsize, fmax); }

void filelist::space(int length) {
    if (length <= 0) {
        return;
    }
    const long long need = static_cast<long long>(fsize) + length;
    PN_VERIFY(need <= 2147483647);
    if (need > 2147483647) {
        return;
    }
    fsize = static_cast<int>(need);
    if (fsize <= fmax) {
        return;
    }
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
    char* nd = takeblock(static_cast<size_t>(cap), "filelistdata");
    if (fdata != nullptr) {
        memcpy(nd, fdata, static_cast<size_t>(fmax));
    }
    giveblock(fdata, static_cast<size_t>(fmax), "filelistdata");
    fdata = nd;
    fmax = static_cast<int>(cap);
}

void filelist::append(const void* elem, int length) {
    if (length <= 0) {
        return;
    }
    blocklock l(this);
    const int at = fsize;
    space(length);
    if (fsize - at == length && elem != nullptr) {
        memcpy(fdata + at, elem, static_cast<size_t>(length));
    }
}

void filelist::append(const fileref& f) {
    const int n = f.size();
    if (n <= 0) {
        return;
    }
    if (f.getbase() == this) {
        // Appending a list to itself: take a copy first, since the mutex is
        // not recursive and the block may move.
        fileref copy;
        copy.initmem(f);
        append(copy);
        return;
    }
    blocklock l(this);
    const int at = fsize;
    space(n);
    if (fsize - at == n) {
        f.getdata(fdata + at);
    }
}

void filelist::setslice(int offset, int size, const void* src) {
    if (size <= 0 || offset < 0) {
        PN_VERIFY(offset >= 0);
        return;
    }
    blocklock l(this);
    const long long end = static_cast<long long>(offset) + size;
    if (end > fsize) {
        space(static_cast<int>(end - fsize));
    }
    if (end <= fsize) {
        memcpy(fdata + offset, src, static_cast<size_t>(size));
    }
}
