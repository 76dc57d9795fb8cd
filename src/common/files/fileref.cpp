/*
 * Implements the container interface's defaults and the counted handle `fileref`. Nearly every
 * handle method checks for a null container and then forwards to the container's virtual; defaults
 * for operations a kind does not support log its description and size, fail a verification and
 * return a failure value. The handle's pointer changes only through exchange, which swaps it by
 * compare-exchange and then drops one count on the container it removed. setbase installs a
 * container just made (its count becomes 1), while copies add a count to one that is already held.
 * Comparison and the stream forms read a non-contiguous container through a temporary copy or in
 * blocks.
 */
#include "common/files/fileref.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <istream>
#include <ostream>

#include "common/files/filecat.h"
#include "common/files/filemem.h"
#include "common/files/fileslice.h"
#include "common/files/hashcode.h"
#include "common/log/debug.h"
#include "common/net/iovector.h"

// ---- filebase defaults --------------------------------------------------------

int filebase::blocksize = 16384;

namespace {

// What a default reports for an operation its kind does not support.
void unsupported(const filebase* b, const char* fmt) {
    // Logs first and then fails the verification; each caller still returns its own failure value,
    // because a failed verification logs and returns.
    debug::error(fmt, b->desc().tostr(), b->size());
    PN_VERIFY(false);
}

}  // namespace

// Written as size <= total - offset so that offset + size is never computed and cannot overflow.
// Example: offset 10, size 5, total 12 gives 5 <= 2, so the range is refused; size 0 at offset ==
// total is accepted.
bool filebase::inrange(int64_t offset, int64_t size, int64_t total) {
    return offset >= 0 && size >= 0 && offset <= total && size <= total - offset;
}

// Runs the kind's own addhash over a fresh incremental hash, so every kind gets a whole-content
// hash from the one method it must provide.
void filebase::binhash(hashcode& res) const {
    lowhash h;
    addhash(h);
    h.result(res);
}

// Compares the whole hashcode byte by byte; a mismatch only fails the verification.
void filebase::checkhash(const hashcode& cur) const {
    hashcode res;
    binhash(res);
    PN_VERIFY(memcmp(&cur, &res, sizeof(hashcode)) == 0);
}

namespace {

// The 32-bit offset of a 64-bit one for the kinds with 32-bit sizes; false
// (verified) when it has none, so that a far offset is never taken for a
// small or negative one.
bool narrowed(fileoffset offset, int& res) {
    // The verification is raised only for offsets up to 0xFFFFFFFF; whatever the outcome, a
    // refused offset leaves res at 0 and the caller skips the access.
    const uint32_t v = offset.ivalue();
    const bool ok = offset >= 0 && v <= 2147483647;
    if (offset <= 0xFFFFFFFFLL) {
        debug::verify(ok, "offset >= 0 && offset <= 2147483647", __FILE__, __LINE__);
    }
    res = ok ? static_cast<int>(v) : 0;
    return ok;
}

}  // namespace

// A refused offset still gives the caller defined bytes: the whole window is zeroed, as for any
// read outside a container.
void filebase::getslice64(fileoffset offset, int size, void* res) const {
    int at = 0;
    if (narrowed(offset, at)) {
        getslice(at, size, res);
    } else if (size > 0 && res != nullptr) {
        memset(res, 0, static_cast<size_t>(size));
    }
}

// A refused offset writes nothing.
void filebase::setslice64(fileoffset offset, int size, const void* src) {
    int at = 0;
    if (narrowed(offset, at)) {
        setslice(at, size, src);
    }
}

// Sets the static blocksize, so the change applies to every container in the process and not only
// to this one.
void filebase::setreadblocksize(int size) { blocksize = size; }

// A null data writes an empty range at offset, so the kind still checks that offset. A null sink's
// range is skipped. A non-contiguous data fails the verification and writes nothing.
void filebase::setslice64(fileoffset offset, const fileref& data, bool) {
    if (data.isnull()) {
        setslice64(offset, 0, nullptr);
        return;
    }
    if (data.isnullrange()) {
        return;
    }
    // Computed before the verification so that a contiguous container with no block (start() null)
    // is skipped instead of passing a null pointer together with its size.
    const bool contiguous = data.contiguous() && data.start() != nullptr;
    PN_VERIFY(data.contiguous());
    if (contiguous) {
        setslice64(offset, data.size(), data.start());
    }
}

// Only logs, and only when the flag is set.
void filebase::signalNtfsSourceToNonNtfsTarget(bool bNtfsToNonNtfs) {
    if (bNtfsToNonNtfs) {
        debug::msg("filebase::signalNtfsSourceToNonNtfsTarget=%d", bNtfsToNonNtfs);
    }
}

void filebase::signalMacOSXSourceToNonMacOSXTarget(bool bMacToNonMac) {
    if (bMacToNonMac) {
        debug::msg("filebase::signalMacOSXSourceToNonMacOSXTarget=%d", bMacToNonMac);
    }
}

// Example: fsize 100 and i 30 give 70; i 100 or a non-contiguous kind gives 0.
int filebase::sizecontig(int i) const { return contiguous() && i >= 0 && i < fsize ? fsize - i : 0; }

bool filebase::isslice(fileref&, int&) const { return false; }

void filebase::moveslice(int, int) {}

// The whole range returns a handle to this container itself, with no slice object. Since
// fileref(this) verifies a count above 1, this container must already be held by some handle.
fileref filebase::makeslice(int offset, int size) {
    const bool ok = inrange(offset, size, this->size());
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= size()", __FILE__, __LINE__);
    if (!ok) {
        return fileref();
    }
    fileref self(this);
    if (offset == 0 && size == this->size()) {
        return self;
    }
    fileref res;
    res.initslice(self, offset, size);
    return res;
}

// Same as makeslice but checked against size64(); initslice6464 chooses a 32-bit or a 64-bit slice
// kind from the values.
fileref filebase::makeslice64(fileoffset offset, fileoffset size) {
    const bool ok = inrange(offset, size, size64());
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= size64()", __FILE__, __LINE__);
    if (!ok) {
        return fileref();
    }
    fileref self(this);
    if (offset == 0 && size == size64()) {
        return self;
    }
    fileref res;
    res.initslice6464(self, offset, size);
    return res;
}

// The checksum pointer is ignored by default.
fileref filebase::makeslice64(fileoffset offset, fileoffset size, unsigned int*) {
    return makeslice64(offset, size);
}

// A growing kind overrides this; here the call is reported and nothing is appended.
void filebase::append(const void*, int length) {
    debug::error("filebase::append buf error desc=%s size=%d length=%d", desc().tostr(), size(), length);
    PN_VERIFY(false);
}

// Only the low 32 bits of n are kept. Example: 0x01020304 appends the bytes 04 03 02 01, in that
// order.
void filebase::append(univint n) {
    const uint32_t v = static_cast<uint32_t>(n.val);
    const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    append(le, 4);
}

// Goes through append(const void*, int), so a kind that overrides only that overload also supports
// single bytes.
void filebase::appendbyte(char elem) { append(&elem, 1); }

void filebase::append(const fileref&) { unsupported(this, "filebase::append fil error desc=%s size=%d"); }

int filebase::readfile(size_t, size_t, void*) const {
    unsupported(this, "filebase::readfile error desc=%s size=%d");
    return -1;
}

// Returns 0 bytes read without reporting, unlike readfile.
size_t filebase::readfilenext(size_t, void*) { return 0; }

int filebase::writefile(size_t, size_t, const void*) {
    unsupported(this, "filebase::writefile error desc=%s size=%d");
    return -1;
}

int filebase::writefilenext(const fileref&) {
    unsupported(this, "filebase::writefilenext error desc=%s size=%d");
    return -1;
}

bool filebase::getdatarange(fileoffset&, fileoffset&) const {
    unsupported(this, "filebase::getdatarange error desc=%s size=%d");
    return false;
}

fileref filebase::getchild(int) const {
    unsupported(this, "filebase::getchild error desc=%s size=%d");
    return fileref();
}

bool filebase::inmemory(bool, bool, bool, unsigned int length) {
    debug::error("filebase::inmemory error desc=%s size=%d len=%u", desc().tostr(), size(), length);
    PN_VERIFY(false);
    return false;
}

// A container with start() null and size 0 still pushes one empty piece; only a non-empty
// container without a block is refused.
void filebase::push(iovector& iov) const {
    const char* p = start();
    // A kind without one block has nothing a gather call could send.
    if (p == nullptr && size() != 0) {
        unsupported(this, "filebase::push error desc=%s size=%d");
        return;
    }
    iov.push(p, size());
}

// The ranged push is not supported here: it reports and returns -1.
int filebase::push(iovector&, unsigned int, unsigned int) const {
    debug::error("filebase::push error invalid type");
    PN_VERIFY(false);
    return -1;
}

bool filebase::iserror(errorseveritycode) const { return false; }

void filebase::commit() { unsupported(this, "filebase::commit error desc=%s size=%d"); }

void filebase::notify_initslice(fileoffset, fileoffset) const {}

bool filebase::startchecksum(fileoffset&) { return false; }

bool filebase::endchecksum(fileoffset&, fileoffset&, unsigned int*) { return false; }

bool filebase::vsrstats(vsrfilestats, unsigned long&, vsrstats_priority) { return false; }

// A kind that cannot seek reports fileoffset::unknown.
fileoffset filebase::seek(fileoffset, int) { return fileoffset::unknown; }

bool filebase::trace(unsigned short, unsigned short, const fileref&) { return false; }

// ---- handle lifetime ----------------------------------------------------------

const fileref fileref::empty;

namespace {

// Returned by operator[] of a null handle, one per form.
char scratchbyte;
// Writes through the non-const scratch byte land in one shared byte, which every null handle's
// operator[] then returns.
const char constscratchbyte = 0;

// Drops one count; a null pointer, as left in an empty handle, is skipped.
void release(filebase* b) {
    if (b != nullptr) {
        b->delref();
    }
}

}  // namespace

// Only for a container that is already held: the verification expects the count to pass 1. A
// container just made must be installed by setbase instead.
fileref::fileref(filebase* src) : fbase(src) {
    PN_VERIFY(src != __null);
    if (src != nullptr) {
        const int refcount = src->addref();
        PN_VERIFY(refcount > 1);
    }
}

// The pointer is loaded with acquire before the count is added, so a copy taken from a handle that
// another thread is replacing is not protected.
fileref::fileref(const fileref& src) : fbase(__atomic_load_n(&src.fbase, __ATOMIC_ACQUIRE)) {
    if (fbase != nullptr) {
        const int refcount = fbase->addref();
        PN_VERIFY(refcount > 1);
    }
}

// On each failed compare-exchange, old is refreshed with the current value, so the pointer
// released is exactly the one removed. Releasing after the swap means the container is never
// dropped while this handle still shows it.
void fileref::exchange(filebase* newbase) {
    filebase* old = __atomic_load_n(&fbase, __ATOMIC_ACQUIRE);
    while (!__atomic_compare_exchange_n(&fbase, &old, newbase, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    release(old);
}

// Self-assignment, or assigning the container this handle already holds, changes no count.
// Otherwise the new count is taken before exchange releases the old container.
fileref& fileref::operator=(const fileref& src) {
    filebase* nb = __atomic_load_n(&src.fbase, __ATOMIC_ACQUIRE);
    if (&src == this || nb == __atomic_load_n(&fbase, __ATOMIC_ACQUIRE)) {
        return *this;
    }
    if (nb != nullptr) {
        const int refcount = nb->addref();
        PN_VERIFY(nb && refcount > 1);
    }
    exchange(nb);
    return *this;
}

fileref::~fileref() { free(); }

// After exchange with nullptr the handle is null, which the verification confirms.
void fileref::free() {
    exchange(nullptr);
    PN_VERIFY(fbase == __null);
}

// newbase must be a container just made with count 0; the verification checks that the count
// becomes exactly 1. Passing the pointer already held changes nothing.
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

// A null C string gives an empty, non-null buffer.
void fileref::initmem(const char* data) { setbase(new filemem(data != nullptr ? data : "")); }

void fileref::initmem(const ustring& data) {
    setbase(new filemem(data.tostr(), static_cast<size_t>(data.bytelength())));
}

void fileref::initmem(const fileref& f) { setbase(new filemem(f)); }

// A negative size fails the verification and then gives an empty buffer.
void fileref::initmemnoerr(int size) {
    PN_VERIFY(size >= 0);
    setbase(new filemem(static_cast<size_t>(size > 0 ? size : 0), true));
}

void fileref::initlist(int size, bool smartgrow) { setbase(new filelist(size, smartgrow)); }

void fileref::initmemview(void* data, int len) { setbase(new filememview(data, len)); }

void fileref::initzero(int size) { setbase(new filezero(size)); }

void fileref::initnull(int size) { setbase(new filenull(size)); }

// The base is told before the slice is built. A null base gets no notice, but the slice is still
// made over the null handle.
void fileref::initslice(const fileref& base, int offset, int size) {
    if (!base.isnull()) {
        base.fbase->notify_initslice(offset, size);
    }
    setbase(new fileslice32(base, offset, size));
}

// Offsets above 2147483646 need the 64-bit slice kind; for example, offset 3000000000 gives a
// fileslice64, while offset 100 goes to the 32-bit initslice.
void fileref::initslice64(const fileref& base, fileoffset offset, int size) {
    if (offset > 2147483646) {
        if (!base.isnull()) {
            base.fbase->notify_initslice(offset, size);
        }
        setbase(new fileslice64(base, offset, size));
        return;
    }
    initslice(base, static_cast<int>(offset), size);
}

void fileref::initslice6464(const fileref& base, fileoffset offset, fileoffset size64) {
    if (offset > 2147483646 || size64 > 2147483646) {
        if (!base.isnull()) {
            base.fbase->notify_initslice(offset, size64);
        }
        setbase(new fileslice6464(base, offset, size64));
        return;
    }
    // Both fit; a negative value is the slice's to refuse.
    initslice(base, static_cast<int>(offset), static_cast<int>(size64));
}

void fileref::initcat(int initialcapacity) { setbase(new filecat(initialcapacity)); }

// ---- forwarding -------------------------------------------------------------------

ustring fileref::desc() const { return fbase != nullptr ? fbase->desc() : ustring(); }

// A null handle hashes to hashcode::empty, and checkhash below expects that same code for it.
void fileref::binhash(hashcode& res) const {
    if (fbase == nullptr) {
        res = hashcode::empty;
        return;
    }
    fbase->binhash(res);
}

void fileref::addhash(lowhash& h) const {
    if (fbase != nullptr) {
        fbase->addhash(h);
    }
}

void fileref::checkhash(const hashcode& cur) const {
    if (fbase == nullptr) {
        PN_VERIFY(memcmp(&cur, &hashcode::empty, sizeof(hashcode)) == 0);
        return;
    }
    fbase->checkhash(cur);
}

char& fileref::operator[](int i) {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return scratchbyte;
    }
    return (*fbase)[i];
}

const char& fileref::operator[](int i) const {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return constscratchbyte;
    }
    return (*fbase)[i];
}

// The bytes are copied into a temporary, and res is replaced only once the copy is complete.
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

void fileref::setdata(const void* src) {
    if (fbase != nullptr) {
        fbase->setdata(src);
    }
}

void fileref::clrdata() {
    if (fbase != nullptr) {
        fbase->clrdata();
    }
}

// A null handle or a size of 0 or less gives an empty string; a window partly outside is left to
// the kind, which zeros the part outside.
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

void fileref::clrslice(int offset, int size) {
    if (fbase != nullptr) {
        fbase->clrslice(offset, size);
    }
}

void fileref::getslice64(fileoffset offset, int size, void* res) const {
    if (fbase != nullptr) {
        fbase->getslice64(offset, size, res);
    }
}

void fileref::setslice64(fileoffset offset, int size, const void* src) {
    if (fbase != nullptr) {
        fbase->setslice64(offset, size, src);
    }
}

void fileref::setslice64(fileoffset offset, const fileref& data, bool bThisIsBackupStream) {
    if (fbase != nullptr) {
        fbase->setslice64(offset, data, bThisIsBackupStream);
    }
}

// The check is done in 64 bits so that offset + n cannot overflow. Example: size 100, offset 90
// and 20 bytes give 110 > 100, so the write is refused.
void fileref::setslice(int offset, const fileref& data) {
    if (fbase == nullptr) {
        return;
    }
    const int n = data.size();
    const bool fits = offset >= 0 && static_cast<int64_t>(offset) + n <= size();
    debug::verify(fits, "offset + data.size() <= size()", __FILE__, __LINE__);
    if (!fits) {
        return;
    }
    // A null data writes an empty range, so the container still checks the offset.
    if (data.isnull()) {
        fbase->setslice(offset, 0, nullptr);
        return;
    }
    if (data.contiguous()) {
        fbase->setslice(offset, n, data.start());
        return;
    }
    // A non-contiguous data can only be copied directly into this container's block, so this
    // container must be contiguous and have a block.
    if (!fbase->contiguous() || fbase->start() == nullptr) {
        PN_VERIFY(false);
        return;
    }
    data.getdata(fbase->start() + offset);
}

void fileref::setreadblocksize(int size) {
    if (fbase != nullptr) {
        fbase->setreadblocksize(size);
    }
}

void fileref::signalNtfsSourceToNonNtfsTarget(bool b) {
    if (fbase != nullptr) {
        fbase->signalNtfsSourceToNonNtfsTarget(b);
    }
}

void fileref::signalMacOSXSourceToNonMacOSXTarget(bool b) {
    if (fbase != nullptr) {
        fbase->signalMacOSXSourceToNonMacOSXTarget(b);
    }
}

void fileref::moveslice(int offset, int size) {
    if (fbase != nullptr) {
        fbase->moveslice(offset, size);
    }
}

fileref fileref::makeslice(int offset, int size) const {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return fileref();
    }
    return fbase->makeslice(offset, size);
}

fileref fileref::makeslice64(fileoffset offset, fileoffset size) const {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return fileref();
    }
    return fbase->makeslice64(offset, size);
}

fileref fileref::makeslice64(fileoffset offset, fileoffset size, unsigned int* checksum) const {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return fileref();
    }
    return fbase->makeslice64(offset, size, checksum);
}

// The list is made with capacity size (0 means 32768), and space() under the list's lock sets its
// used size to size before getslice fills res.start(). The static_cast relies on initlist having
// just installed a filelist.
fileref fileref::copyslice(int offset, int size) const {
    fileref res;
    res.initlist(size > 0 ? size : 0, true);
    if (size > 0) {
        filelist* l = static_cast<filelist*>(res.fbase);
        l->lock();
        l->space(size);
        l->unlock();
        getslice(offset, size, res.start());
    }
    return res;
}

// Only this handle gets the contiguous copy; other handles keep the old container.
void fileref::makecontiguous() {
    if (fbase == nullptr || fbase->contiguous()) {
        return;
    }
    fileref copy;
    copy.initmem(*this);
    *this = copy;
}

void fileref::append(const void* elem, int length) {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return;
    }
    fbase->append(elem, length);
}

void fileref::append(const ustring& elem) { append(elem.tostr(), elem.bytelength()); }

// A length beyond int range is appended as 0 bytes.
void fileref::append(const char* elem) {
    const size_t n = elem != nullptr ? strlen(elem) : 0;
    const bool ok = n <= 2147483647;
    PN_VERIFY(strlen(elem) <= 2147483647);
    append(elem, ok ? static_cast<int>(n) : 0);
}

void fileref::append(const fileref& f) {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return;
    }
    fbase->append(f);
}

void fileref::append(univint n) {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return;
    }
    fbase->append(n);
}

void fileref::appendbyte(char elem) {
    if (fbase == nullptr) {
        PN_VERIFY(false);
        return;
    }
    fbase->appendbyte(elem);
}

// ---- file-like access and state ----------------------------------------------------

int fileref::readfile(size_t len, size_t off, void* buf) const {
    // For a null handle, the file-like calls below give -1, 0, false, fileoffset::unknown or
    // nothing at all, without a verification.
    return fbase != nullptr ? fbase->readfile(len, off, buf) : -1;
}

size_t fileref::readfilenext(size_t len, void* buf) { return fbase != nullptr ? fbase->readfilenext(len, buf) : 0; }

int fileref::writefile(size_t len, size_t off, const void* buf) {
    return fbase != nullptr ? fbase->writefile(len, off, buf) : -1;
}

int fileref::writefilenext(const fileref& data) { return fbase != nullptr ? fbase->writefilenext(data) : -1; }

bool fileref::getdatarange(fileoffset& offset, fileoffset& size) const {
    return fbase != nullptr && fbase->getdatarange(offset, size);
}

void fileref::rightsize() {
    if (fbase != nullptr) {
        fbase->rightsize();
    }
}

void fileref::push(iovector& iov) const {
    if (fbase != nullptr) fbase->push(iov);
}

fileref fileref::getchild(int i) const { return fbase != nullptr ? fbase->getchild(i) : fileref(); }

bool fileref::inmemory(bool enable, bool memmap, bool random, unsigned int length) {
    return fbase != nullptr && fbase->inmemory(enable, memmap, random, length);
}

bool fileref::iserror(filebase::errorseveritycode escThreshold) const {
    return fbase != nullptr && fbase->iserror(escThreshold);
}

void fileref::commit() {
    if (fbase != nullptr) {
        fbase->commit();
    }
}

bool fileref::startchecksum(fileoffset& begin_offset) {
    return fbase != nullptr && fbase->startchecksum(begin_offset);
}

bool fileref::endchecksum(fileoffset& begin_offset, fileoffset& length, unsigned int* checksum) {
    return fbase != nullptr && fbase->endchecksum(begin_offset, length, checksum);
}

bool fileref::vsrstats(filebase::vsrfilestats kind, unsigned long& stat, filebase::vsrstats_priority priority) {
    return fbase != nullptr && fbase->vsrstats(kind, stat, priority);
}

fileoffset fileref::seek(fileoffset offset, int whence) {
    return fbase != nullptr ? fbase->seek(offset, whence) : fileoffset::unknown;
}

void fileref::close() {
    if (fbase != nullptr) {
        fbase->close();
    }
}

bool fileref::trace(unsigned short trace_type, unsigned short payload_type, const fileref& payload) {
    return fbase != nullptr && fbase->trace(trace_type, payload_type, payload);
}

// ---- comparison ----------------------------------------------------------------------

namespace {

// The bytes of one side of a comparison: in place when contiguous, else a
// temporary copy that lives as long as this object.
class flatbytes {
public:
    // Three cases: empty gives p null; a contiguous container with a block is read in place;
    // anything else is copied into a pool block of n bytes, which the destructor frees with the
    // same size and tag.
    explicit flatbytes(const fileref& f) : n(f.size()) {
        if (n <= 0) {
            p = nullptr;
        } else if (f.contiguous() && f.start() != nullptr) {
            p = f.start();
        } else {
            copy = static_cast<char*>(safepoolalloc(static_cast<size_t>(n), "filerefeq", static_cast<size_t>(n), true));
            f.getdata(copy);
            p = copy;
        }
    }
    ~flatbytes() {
        if (copy != nullptr) {
            safepoolfree(copy, static_cast<size_t>(n), "filerefeq", true);
        }
    }
    flatbytes(const flatbytes&) = delete;
    flatbytes& operator=(const flatbytes&) = delete;

    const char* p;
    int n;

private:
    char* copy = nullptr;
};

}  // namespace

// Two null handles are equal, and a null handle equals an empty buffer because both have size 0.
// Example: a null handle == initmem(0) is true.
bool fileref::operator==(const fileref& other) const {
    if (fbase == nullptr && other.fbase == nullptr) {
        return true;
    }
    const int n = size();
    if (n != other.size()) {
        return false;
    }
    if (n <= 0) {
        return true;
    }
    flatbytes a(*this);
    flatbytes b(other);
    return memcmp(a.p, b.p, static_cast<size_t>(n)) == 0;
}

// An empty rhs is never greater; otherwise an empty left side sorts first. Size decides before
// content, so "zz" < "aaa". memcmp compares the bytes as unsigned.
bool fileref::operator<(const fileref& rhs) const {
    const int rn = rhs.size();
    if (rn <= 0) {
        return false;
    }
    const int n = size();
    if (n <= 0) {
        return true;
    }
    if (n != rn) {
        return n < rn;
    }
    // Containers that are not contiguous are compared through a copy.
    flatbytes a(*this);
    flatbytes b(rhs);
    return memcmp(a.p, b.p, static_cast<size_t>(n)) < 0;
}

// ---- stream forms ------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const fileref& f) {
    // The decimal count is followed at once by the bytes, with no separator; "abc" is written as
    // 3abc.
    const int n = f.size();
    os << (n > 0 ? n : 0);
    if (n <= 0) {
        return os;
    }
    if (f.contiguous() && f.start() != nullptr) {
        os.write(f.start(), n);
        return os;
    }
    // Any kind writes its bytes, so that what is written reads back.
    char buf[4096];
    // Non-contiguous kinds are read in 4096-byte blocks; for n = 10000 that is 4096, 4096 and 1808
    // bytes.
    for (int at = 0; at < n; at += static_cast<int>(sizeof(buf))) {
        const int k = n - at < static_cast<int>(sizeof(buf)) ? n - at : static_cast<int>(sizeof(buf));
        f.getslice(at, k, buf);
        os.write(buf, k);
    }
    return os;
}

// If no count can be read, f is left unchanged. A count below 1 gives an empty buffer, and a count
// beyond int range sets the fail bit.
std::istream& operator>>(std::istream& is, fileref& f) {
    long long n = 0;
    if (!(is >> n)) {
        return is;
    }
    if (n < 1) {
        f.initmem(static_cast<size_t>(0));
        return is;
    }
    if (n > 2147483647) {
        is.setstate(std::ios::failbit);
        return is;
    }
    // The bytes are gathered as they arrive, so a count from damaged input
    // makes us allocate no more than the stream really holds.
    fileref got;
    // The list starts with at most 65536 bytes of room and grows only as bytes actually arrive.
    got.initlist(n < 65536 ? static_cast<int>(n) : 65536, true);
    char buf[4096];
    long long left = n;
    while (left > 0) {
        const std::streamsize want = left < static_cast<long long>(sizeof(buf)) ? left : sizeof(buf);
        is.read(buf, want);
        const std::streamsize k = is.gcount();
        if (k > 0) {
            got.append(buf, static_cast<int>(k));
            left -= k;
        }
        // A short read sets the fail bit and leaves f as it was; on success f becomes one
        // contiguous copy. Example: n 5000 reads 4096 and then 904 bytes.
        if (k < want) {
            is.setstate(std::ios::failbit);
            return is;
        }
    }
    f.initmem(got);
    return is;
}

// ---- files ----------------------------------------------------------------------

bool fileref::filereadable(ustring name) {
    // O_CLOEXEC keeps the short-lived descriptor from being inherited by a process started before
    // the close.
    const int fd = ::open(name.tostr(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// A null handle prints nothing.
void fileref::graph(FILE* f) const {
    if (fbase != nullptr) {
        fbase->graph(f, "root");
    }
}
