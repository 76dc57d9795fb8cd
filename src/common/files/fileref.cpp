#include "common/files/fileref.h"

#include <cstring>

#include "common/log/debug.h"
#include "common/files/filemem.h"
#include "common/files/hashcode.h"

// ---- filebase defaults --------------------------------------------------------

void filebase::binhash(hashcode& res) const {
    lowhash h;
    addhash(h);
    h.result(res);
}

void filebase::append(const void*, int length) {
    debug::error("filebase::append buf error desc=%s size=%d length=%d", desc().tostr(), size(), length);
    PN_VERIFY(false);
}

void filebase::append(const fileref&) {
    debug::error("filebase::append fil error desc=%s size=%d", desc().tostr(), size());
    PN_VERIFY(false);
}

fileref filebase::getchild(int) const {
    debug::error("filebase::getchild error desc=%s size=%d", desc().tostr(), size());
    PN_VERIFY(false);
    return fileref();
}

bool filebase::iserror(errorseveritycode) const { return false; }

bool filebase::bufallzeros(const void* buffer, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, sizeof(w));
        if (w != 0) {
            return false;
        }
    }
    for (; i < len; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// ---- handle lifetime ----------------------------------------------------------

const fileref fileref::empty;

namespace {

// Returned by operator[] of a null handle, one per form.
char scratchbyte;

void release(filebase* b) {
    if (b != nullptr) {
        b->delref();
    }
}

}  // namespace

fileref::fileref(filebase* src) : fbase(src) {
    PN_VERIFY(src != __null);
    if (src != nullptr) {
        const int refcount = src->addref();
        PN_VERIFY(refcount > 1);
    }
}

fileref::fileref(const fileref& src) : fbase(src.fbase) {
    if (fbase != nullptr) {
        const int refcount = fbase->addref();
        PN_VERIFY(refcount > 1);
    }
}

void fileref::exchange(filebase* newbase) {
    filebase* old = __atomic_load_n(&fbase, __ATOMIC_ACQUIRE);
    while (!__atomic_compare_exchange_n(&fbase, &old, newbase, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    release(old);
}

fileref& fileref::operator=(const fileref& src) {
    if (&src == this || src.fbase == fbase) {
        return *this;
    }
    filebase* nb = src.fbase;
    if (nb != nullptr) {
        const int refcount = nb->addref();
        PN_VERIFY(src.fbase && refcount > 1);
    }
    exchange(nb);
    return *this;
}

fileref::~fileref() { free(); }

void fileref::free() {
    exchange(nullptr);
    PN_VERIFY(fbase == __null);
}

void fileref::setbase(filebase* newbase) {
    if (newbase == fbase) {
        return;
    }
    if (newbase != nullptr) {
        const int refcount = newbase->addref();
        PN_VERIFY(refcount == 1);
    }
    exchange(newbase);
}

// ---- factories ------------------------------------------------------------------

void fileref::initmem(size_t size) { setbase(new filemem(size)); }

void fileref::initmem(const void* data, size_t len) { setbase(new filemem(data, len)); }

void fileref::initmem(const char* data) { setbase(new filemem(data != nullptr ? data : "")); }

void fileref::initmem(const ustring& data) {
    setbase(new filemem(data.tostr(), static_cast<size_t>(data.bytelength())));
}

void fileref::initmem(const fileref& f) { setbase(new filemem(f)); }

void fileref::initlist(int size, bool smartgrow) { setbase(new filelist(size, smartgrow)); }

// ---- access -----------------------------------------------------------------------

char& fileref::operator[](int i) {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return scratchbyte;
    }
    return (*fbase)[i];
}

char fileref::operator[](int i) const {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return 0;
    }
    return (*fbase)[i];
}

ustring fileref::desc() const { return fbase != nullptr ? fbase->desc() : ustring(); }

void fileref::getdata(ustring& res) const {
    const int n = size();
    if (n <= 0) {
        res = ustring();
        return;
    }
    ustring tmp;
    char* p = tmp.alloc(n);
    fbase->getdata(p);
    res = tmp;
}

void fileref::getdata(void* res) const {
    if (fbase != nullptr) {
        fbase->getdata(res);
    }
}

void fileref::getslice(int offset, int size, ustring& res) const {
    if (fbase == nullptr || size <= 0) {
        res = ustring();
        return;
    }
    ustring tmp;
    char* p = tmp.alloc(size);
    fbase->getslice(offset, size, p);
    res = tmp;
}

void fileref::getslice(int offset, int size, void* res) const {
    if (fbase != nullptr) {
        fbase->getslice(offset, size, res);
    }
}

void fileref::setslice(int offset, int size, const void* src) {
    if (fbase != nullptr) {
        fbase->setslice(offset, size, src);
    }
}

// ---- appending ----------------------------------------------------------------------

void fileref::append(const void* elem, int length) {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return;
    }
    fbase->append(elem, length);
}

void fileref::append(const ustring& elem) { append(elem.tostr(), elem.bytelength()); }

void fileref::append(const char* elem) {
    const size_t n = elem != nullptr ? strlen(elem) : 0;
    append(elem, static_cast<int>(n));
}

void fileref::append(const fileref& f) {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return;
    }
    fbase->append(f);
}

// ---- hashing and state ------------------------------------------------------------------

void fileref::binhash(hashcode& res) const {
    if (fbase == nullptr) {
        res = hashcode::empty;
        return;
    }
    fbase->binhash(res);
}

bool fileref::iserror(filebase::errorseveritycode escThreshold) const {
    return fbase != nullptr && fbase->iserror(escThreshold);
}

void fileref::close() {
    if (fbase != nullptr) {
        fbase->close();
    }
}

void fileref::rightsize() {
    if (fbase != nullptr) {
        fbase->rightsize();
    }
}

fileref fileref::getchild(int i) const { return fbase != nullptr ? fbase->getchild(i) : fileref(); }
