/*
 * Provides two read-only containers over an already open file object. filefile can hold a copy of
 * the file in mem, either mapped or read into memory by inmemory. While that copy exists, size,
 * start, operator[] and reads are served from it under memmut. Otherwise they go to the file
 * directly. filefiledesc always reads from the file, with the size taken once at construction, and
 * it also reads on sequentially through readfilenext. Writing, clearing and hashing are refused by
 * both, and bytes a read could not supply are zeroed.
 */
#include "common/files/filefile.h"

#include <csignal>
#include <cstring>

#include "common/log/debug.h"
#include "common/log/uexception.h"

namespace {

// The bytes that the refused operator[] calls return references to.
char filefilespare;
char filefiledescspare;

// This is 4294967295, the largest unsigned 32-bit value. Files of this length or more are not read
// whole.
constexpr int64_t maxsize32 = 2147483647LL * 2 + 1;

}  // namespace

// ---- filefile ---------------------------------------------------------------------------

filefile::filefile(file& f) : fd(f), mem(nullptr) {}

filefile::~filefile() { delete mem; }

int filefile::size() const {
    condscope lock(memmut, true);
    // Once a copy exists, its length counts, which may be shorter than the file when altlen cut
    // it. Without a copy, a file longer than an int reports 0.
    if (mem != nullptr) return mem->size();
    const int64_t len = fd.length();
    PN_VERIFY(fd.length() <= 2147483647);
    return len <= 2147483647 ? static_cast<int>(len) : 0;
}

bool filefile::contiguous() const {
    condscope lock(memmut, true);
    // Only an in-memory copy can be contiguous, so start() works only after inmemory succeeded.
    return mem != nullptr && mem->contiguous();
}

char* filefile::start() {
    condscope lock(memmut, true);
    if (mem != nullptr) return mem->start();
    PN_VERIFY(false);
    return nullptr;
}

const char* filefile::start() const {
    condscope lock(memmut, true);
    if (mem != nullptr) return static_cast<const fileref*>(mem)->start();
    PN_VERIFY(false);
    return nullptr;
}

char& filefile::operator[](int i) {
    condscope lock(memmut, true);
    if (mem != nullptr) return (*mem)[i];
    PN_VERIFY(false);
    return filefilespare;
}

void filefile::addhash(lowhash&) const { PN_VERIFY(false); }

void filefile::getdata(void* res) const {
    condscope lock(memmut, true);
    if (mem != nullptr) {
        mem->getdata(res);
        return;
    }
    PN_VERIFY(fd.length() < (2147483647 * 2U + 1U));
    // When the file is too long, res is left untouched.
    if (fd.length() >= maxsize32) return;
    const unsigned size = static_cast<unsigned>(fd.length());
    const unsigned n = fd.read(size, 0, res);
    debug::verify(n == static_cast<unsigned>(size), "n == size", __FILE__, __LINE__);
    if (n < size) memset(static_cast<char*>(res) + n, 0, size - n);
}

void filefile::getslice(int offset, int size, void* res) const {
    // The check comes before the lock, so an empty range does nothing.
    if (size <= 0 || res == nullptr) return;
    {
        condscope lock(memmut, true);
        if (mem != nullptr) {
            if (static_cast<int64_t>(offset) + size > mem->size()) {
                debug::msg("offset(%d) + size(%d) > memsize(%d)", offset, size, mem->size());
                PN_VERIFY(offset + size <= mem->size());
            }
            if (fd.willerror()) {
                // Stands in for a mapped page whose read failed.
                debug::msg("forcing SIGBUS signal");
                raise(SIGBUS);
            }
            mem->getslice(offset, size, res);
            return;
        }
    }
    // The lock has already been released here, so a direct read runs without memmut.
    const unsigned n = fd.read(static_cast<unsigned>(size), offset, res);
    if (n != static_cast<unsigned>(size)) {
        debug::error("filefile::getslice offset=%d size=%d n=%d fd=%s", offset, size, static_cast<int>(n),
                     fd.image().tostr());
        debug::verify(n == static_cast<unsigned>(size), "n == size", __FILE__, __LINE__);
        // The part a short read left unfilled is zeroed.
        memset(static_cast<char*>(res) + n, 0, static_cast<size_t>(size) - n);
    }
}

void filefile::setdata(const void*) { PN_VERIFY(false); }
void filefile::clrdata() { PN_VERIFY(false); }
void filefile::setslice(int, int, const void*) { PN_VERIFY(false); }
void filefile::clrslice(int, int) { PN_VERIFY(false); }

bool filefile::inmemory(bool enable, bool memmap, bool random, unsigned int altlen) {
    condscope lock(memmut, true);
    // Turning the copy off always succeeds, even when no copy exists.
    if (!enable) {
        delete mem;
        mem = nullptr;
        return true;
    }
    PN_VERIFY(mem == __null);
    PN_VERIFY(fd.length() < (2147483647 * 2U + 1U));
    delete mem;
    mem = nullptr;
    // When the file is too long, no copy is made, and the old copy has already been dropped.
    if (fd.length() >= maxsize32) return false;
    unsigned len = static_cast<unsigned>(fd.length());
    // altlen only shortens the copy. For example, a 1000-byte file with altlen 200 gives 200
    // bytes, while altlen 0 or 5000 keeps 1000.
    if (altlen != 0 && altlen < len) len = altlen;
    try {
        mem = new fileref;
        if (memmap) {
            PN_VERIFY(len <= 2147483647);
            if (len <= 2147483647) {
                mem->initmap(fd, static_cast<int>(len), file::mapreadonly, 0, random);
                // If the mapping reports an error at warning level or above, the same handle falls
                // back to a copy in memory.
                if (!mem->iserror(ERRCODE_WARN)) return true;
            }
        }
        mem->initmemnoerr(static_cast<int>(len));
        // initmemnoerr shows a failed allocation as a null start. A length of 0 needs no block.
        if (len > 0 && mem->start() == nullptr) {
            delete mem;
            mem = nullptr;
            return false;
        }
        unsigned offset = 0;
        // Reads may come short, so each pass asks for the rest from the current offset.
        while (offset < len) {
            const unsigned n = fd.read(len - offset, offset, mem->start() + offset);
            if (n != len - offset)
                debug::msg("filefile::inmemory failed n=%u len=%u offset=%u memmap=%d", n, len, offset,
                           memmap ? 1 : 0);
            if (n == 0) {
                // The file became shorter than its length said: no copy
                // rather than one with made-up bytes.
                delete mem;
                mem = nullptr;
                return false;
            }
            offset += n;
        }
        return true;
    } catch (...) {
        // Any exception leaves no copy at all and is passed on.
        delete mem;
        mem = nullptr;
        throw;
    }
}

void filefile::graphimage(ustring& image) const { image = ustring::sprintf("file %d", size()); }

void filefile::graphcolor(ustring& color) const { color = ustring("magenta"); }

// ---- filefiledesc -----------------------------------------------------------------------

filefiledesc::filefiledesc(file& f) : fd(f), file_size(f.length()) {}

char* filefiledesc::start() {
    PN_VERIFY(false);
    return nullptr;
}

const char* filefiledesc::start() const {
    PN_VERIFY(false);
    return nullptr;
}

char& filefiledesc::operator[](int) {
    PN_VERIFY(false);
    return filefiledescspare;
}

void filefiledesc::addhash(lowhash&) const { PN_VERIFY(false); }

// Reads size() bytes from offset 0, zero-filling whatever the file could not supply.
void filefiledesc::getdata(void* res) const { getslice64(0, size(), res); }

void filefiledesc::getslice(int offset, int size, void* res) const {
    // The offset goes through unsigned before it is widened to fileoffset.
    getslice64(static_cast<unsigned>(offset), size, res);
}

void filefiledesc::getslice64(fileoffset offset, int size, void* res) const {
    if (size <= 0 || res == nullptr) return;
    const unsigned n = fd.read(static_cast<unsigned>(size), offset, res);
    debug::verify(n == static_cast<unsigned>(size), "n == size", __FILE__, __LINE__);
    if (n < static_cast<unsigned>(size)) memset(static_cast<char*>(res) + n, 0, static_cast<size_t>(size) - n);
}

void filefiledesc::setdata(const void*) { PN_VERIFY(false); }
void filefiledesc::clrdata() { PN_VERIFY(false); }
void filefiledesc::setslice(int, int, const void*) { PN_VERIFY(false); }
void filefiledesc::clrslice(int, int) { PN_VERIFY(false); }

// Reads on from the file's own position, without zero-filling the rest of buf.
size_t filefiledesc::readfilenext(size_t len, void* buf) { return fd.read(static_cast<unsigned>(len), buf); }

// ---- factories --------------------------------------------------------------------------

void fileref::initfile(file& fd) { setbase(new filefile(fd)); }

// Each factory gives the handle a new container over fd, which it refers to rather than owns.
void fileref::initfiledesc(file& fd) { setbase(new filefiledesc(fd)); }
