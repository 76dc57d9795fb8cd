/*
 * Implements filestream on POSIX descriptors: open(2) with O_CLOEXEC, pread64 and pwrite64 for
 * positional transfers, lseek64 to skip sparse ranges, flock for exclusive access and ftruncate64
 * to presize restored files. The two create overloads set encrypted, path, mode and mtime before
 * opening, and fileopen and filecreate read them to pick the open flags, so those fields must be
 * set first. fdesc, or pencfile when encrypted, is the only open state, and MarkFileAsClosed
 * resets it without closing anything. Each failing system call goes through displayerror, which
 * records m_error for iserror and create to consult later.
 */
#include "common/files/filestream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "common/records/direlem.h"

int filestream::open_file_count = 0;

namespace {

// The byte that operator[] hands back, so its unsupported call still returns a valid reference.
char sparebyte;

// Verbose tracing of this class; it also gates the counting of open_file_count.
bool tracing() { return (debug::xflag[2] & 0x10000) != 0; }

// Errors that mean the device cannot take the write at all.
bool devicegone(int e) { return e == ENODEV || e == ENOSPC || e == EROFS || e == EPIPE || e == ENOSR; }

}  // namespace

// ---- factories of the handle ----------------------------------------------------

void fileref::initstream(const ustring& path, fileoffset size, bool exclusive, bool use_backup_calls,
                         bool encrypted, int createFlags) {
    // Drops whatever the handle held before. The new stream becomes its base even when create
    // failed, so callers check the open state through the handle.
    free();
    filestream* s = new filestream();
    s->create(upath(path, upath::kind_unix), size, exclusive, use_backup_calls, encrypted, createFlags);
    setbase(s);
}

// The directory record is not used; the mapped stream is an ordinary read stream of the path.
void fileref::initmapistream(const ustring& path, fileoffset size, DIRELEM&) {
    initstream(path, size, false, false, false, 0);
}

// ---- construction ----------------------------------------------------------------

filestream::filestream()
    : m_foOSFilePointer(fileoffset::zero),
      data_stream_found(false),
      backup_data_start(fileoffset::zero),
      backup_data_length(fileoffset::zero),
      m_foNextStreamHeader(fileoffset::zero),
      srcVolType(0),
      m_error(ERRCODE_NONE),
      shareerror(false),
      retry(false),
      mode(0),
      mtime(0),
      fdesc(-1),
      pencfile(nullptr),
      encrypted(false),
      fsize(fileoffset::zero),
      mut(false) {}

filestream::~filestream() {
    if (tracing()) debug::msg("filestream::~filestream %s", pathtext().tostr());
    closefilestream();
    delete pencfile;
}

// ---- opening and closing ---------------------------------------------------------

bool filestream::create(const upath& p, fileoffset size, bool exclusive, bool use_backup_calls, bool enc,
                        int createFlags) {
    // Starts from the closed state without closing an earlier descriptor, so callers reopen only
    // after closefilestream.
    MarkFileAsClosed();
    // x21 bit 0x4 treats encrypted files as plain ones.
    encrypted = enc && (debug::xflag[21] & 0x4) == 0;
    path = p;
    mode = 0;
    mtime = 0;
    if (tracing())
        debug::msg("filestream::create path=%s, size=%s, exclusive=%d, use_backup_calls=%d, encrypted=%d",
                   pathtext().tostr(), size.image().tostr(), exclusive, use_backup_calls, encrypted);
    bool wasopen = false;
    // Opened read-only whatever createFlags say; the flags are passed on, but fileopen ignores
    // them.
    fileopen(O_RDONLY, wasopen, createFlags);
    // A lock refused because another holder has it sets shareerror and closes the stream, so the
    // caller gets false with isshareerror() true.
    if (QueryFileIsOpen() && !encrypted && exclusive && !setexclusive(fdesc, shareerror)) closefilestream();
    if (!QueryFileIsOpen()) {
        m_error = ERRCODE_ERR;
        return false;
    }
    // size is the caller's figure, not the file's; size() and size64() report it.
    fsize = size;
    return true;
}

bool filestream::create(DIRELEM& direlem, bool keep, bool, bool setshortname, bool& bSecurityLost, int,
                        bool&) {
    MarkFileAsClosed();
    encrypted = direlem.is_encrypted() && (debug::xflag[21] & 0x4) == 0;
    path = direlem.fullpath();
    // mode 1 makes filecreate open read-write with O_CREAT.
    mode = 1;
    mtime = direlem.mtime();
    bool wasopen = false;
    // Reported with ERRCODE_ERR given explicitly, so even a full device does not end the run here.
    if (!filecreate(direlem, keep, setshortname, bSecurityLost, wasopen))
        displayerror("create file during restore", true, ERRCODE_ERR);
    // A reported error is a failed creation, even when a descriptor came
    // back.
    if (iserror(ERRCODE_WARN)) return false;
    // An encrypted stream never opens, so this returns false for it, as for a plain file that did
    // not open.
    if (!QueryFileIsOpen() || encrypted) return QueryFileIsOpen();
    fsize = fileoffset(direlem.file_size());
    // The file is presized to the record's size when keep is set or x27 bit 0x1000 is clear; a
    // failure to size it is only traced.
    if (keep || (debug::xflag[27] & 0x1000) == 0) {
        if (!setfilesize(fdesc, fsize)) debug::msg("filestream::create: cannot size %s", pathtext().tostr());
    }
    return true;
}

bool filestream::filecreate(DIRELEM& direlem, bool bKeep, bool, bool&, bool& bFileWasOpen) {
    if (tracing()) {
        // The count rises only while tracing, and closefilestream lowers it only while tracing, so
        // it is meaningful only when tracing stays on throughout.
        ++open_file_count;
        debug::msg("filestream::filecreate=%s open_file_count=%d", pathtext().tostr(), open_file_count);
    }
    int flags = O_RDONLY;
    // Example: mode 1 with bKeep false gives O_RDWR|O_CREAT|O_TRUNC; mode 0 opens read-only.
    if (mode == 1) flags = O_RDWR | O_CREAT | (bKeep ? 0 : O_TRUNC);
    const bool ok = fileopen(flags, bFileWasOpen, 0);
    if (!ok) debug::msg("filecreate:fileopen failed (mode=%d): %s", flags, direlem.fullpath().image("/").tostr());
    return ok;
}

bool filestream::fileopen(int openmode, bool& bFileWasOpen, int) {
    bFileWasOpen = false;
    MarkFileAsClosed();
    const ustring name = pathtext();
    if (encrypted) {
        pencfile = new encryptedfile();
        // The encryptedfile is created and deleted at once; this path always returns false and
        // leaves the stream closed.
        debug::msg("filestream::fileopen(mode=%d) encrypted failed, res=%d: %s", openmode, 120, name.tostr());
        delete pencfile;
        pencfile = nullptr;
        return false;
    }
    if (tracing()) debug::msg("filestream::fileopen UN*X %s", name.tostr());
    // New files get permission bits 0644 before the umask applies.
    fdesc = ::open(name.tostr(), openmode | O_CLOEXEC, 0644);
    // Descriptor numbers above 500 are warned about, through the user output when it exists.
    if (fdesc > 500) {
        if (Out != nullptr)
            Out->msg(SEV_WARN, "INTERNAL: EXTREMELY HIGH file descriptor: %d (%s)", fdesc, name.tostr());
        else
            debug::warn("INTERNAL: EXTREMELY HIGH file descriptor: %d (%s)", fdesc, name.tostr());
    }
    if ((debug::xflag[11] & 0x2) != 0) debug::msg("filestream OPEN file %d \"%s\"", fdesc, name.tostr());
    // A failed open(2) leaves fdesc at -1, which QueryFileIsOpen reads as closed.
    return fdesc >= 0;
}

int filestream::closefilestream() {
    if (!QueryFileIsOpen()) return 0;
    if ((debug::xflag[11] & 0x2) != 0) debug::msg("filestream CLOSE file %d \"%s\"", fdesc, pathtext().tostr());
    const int rc = fdesc >= 0 ? ::close(fdesc) : 0;
    if (tracing()) {
        --open_file_count;
        debug::msg("filestream::close %s open_file_count=%d", pathtext().tostr(), open_file_count);
    }
    // A failing close(2) is reported at ERRCODE_ERR severity, since abortondiskerror is false, and
    // the stream is still marked closed.
    if (rc != 0) displayerror("close", false, ERRCODE_NONE);
    MarkFileAsClosed();
    return rc;
}

// An encrypted stream counts as open only through pencfile, a plain one only through its
// descriptor.
bool filestream::QueryFileIsOpen() const { return encrypted ? pencfile != nullptr : fdesc != -1; }

void filestream::MarkFileAsClosed() {
    pencfile = nullptr;
    fdesc = -1;
}

// ---- descriptor calls ------------------------------------------------------------

bool filestream::seek(int f, fileoffset off) const { return ::lseek64(f, off, SEEK_SET) == static_cast<off64_t>(off); }

fileoffset filestream::getsize(int f) {
    struct stat64 st;
    // A failing fstat64 yields fileoffset::unknown rather than an error report.
    if (::fstat64(f, &st) != 0) return fileoffset::unknown;
    return fileoffset(st.st_size);
}

bool filestream::setfilesize(int f, fileoffset size) { return ::ftruncate64(f, size) == 0; }

bool filestream::setexclusive(int f, bool& share) {
    if (::flock(f, LOCK_EX | LOCK_NB) == 0) return true;
    // EWOULDBLOCK means another holder has the lock; any other failure leaves share unchanged.
    if (errno == EWOULDBLOCK) share = true;
    return false;
}

int filestream::write(int f, const void* buf, int size) {
    if (tracing()) debug::msg("filestream::write: buf=%p, size=%d", buf, size);
    // A negative size transfers nothing rather than turning into a huge size_t.
    const ssize_t n = ::write(f, buf, static_cast<size_t>(size < 0 ? 0 : size));
    // Writes pass abortondiskerror, so ENOSPC and similar errors can end the run; reads never do.
    if (n == -1) displayerror("write(2)", true, ERRCODE_NONE);
    return static_cast<int>(n);
}

int filestream::write(int f, const void* buf, int size, fileoffset offset) {
    if (tracing()) debug::msg("filestream::write: buf=%p, size=%d, offset=%s", buf, size, offset.image().tostr());
    // Positional: neither the descriptor's own position nor m_foOSFilePointer moves.
    const ssize_t n = ::pwrite64(f, buf, static_cast<size_t>(size < 0 ? 0 : size), offset);
    if (n == -1) displayerror("write(1)", true, ERRCODE_NONE);
    return static_cast<int>(n);
}

int filestream::read(int f, void* buf, int size) {
    if (tracing()) debug::msg("filestream::read: buf=%p, size=%d", buf, size);
    const ssize_t n = ::read(f, buf, static_cast<size_t>(size < 0 ? 0 : size));
    if (n == -1) displayerror("read(2)", false, ERRCODE_NONE);
    return static_cast<int>(n);
}

int filestream::read(int f, void* buf, int size, fileoffset offset) {
    if (tracing()) debug::msg("filestream::read: buf=%p, size=%d, offset=%s", buf, size, offset.image().tostr());
    const ssize_t n = ::pread64(f, buf, static_cast<size_t>(size < 0 ? 0 : size), offset);
    if (n == -1) displayerror("read(1)", false, ERRCODE_NONE);
    return static_cast<int>(n);
}

// ---- stream access ---------------------------------------------------------------

void filestream::getslice(int offset, int size, void* res) const {
    if (size <= 0 || res == nullptr) return;
    // Zeroing first leaves zeros past a short read.
    memset(res, 0, static_cast<size_t>(size));
    int n = -1;
    // A closed stream keeps n at -1, so the verification below fails instead of returning
    // silently.
    if (fdesc != -1) {
        const ssize_t got = ::pread64(fdesc, res, static_cast<size_t>(size), offset);
        if (got == -1) displayerror("read(1)", false, ERRCODE_NONE);
        n = static_cast<int>(got);
    }
    PN_VERIFY(n == size);
}

size_t filestream::readfilenext(size_t len, void* buf) {
    // len must fit in int for read(); larger requests fail the verification and return 0.
    PN_VERIFY(len <= 2147483647);
    if (len > 2147483647 || !QueryFileIsOpen() || encrypted) return 0;
    const int n = read(fdesc, buf, static_cast<int>(len));
    return n < 0 ? 0 : static_cast<size_t>(n);
}

int filestream::writefilenext(const fileref& data) {
    if (!QueryFileIsOpen()) return 0;
    // A null range has no bytes: the position moves on by its size with a seek, leaving a hole.
    // Example: at 4096, an 8192-byte null range seeks to 12288. The absolute seek relies on
    // m_foOSFilePointer matching the descriptor's position, which holds while sequential writes go
    // through this method.
    if (data.isnullrange()) {
        const int n = data.size();
        m_foOSFilePointer = m_foOSFilePointer + fileoffset(n);
        const bool res = seek(fdesc, m_foOSFilePointer);
        PN_VERIFY(res);
        if (tracing())
            debug::msg("filestream::writefilenext: skipping %d sparse bytes to %ld \"%s\"", n,
                       static_cast<long>(m_foOSFilePointer), pathtext().tostr());
        return n;
    }
    fileref bytes = data;
    // write needs one buffer, so scattered data is joined first, on a copy of the handle.
    bytes.makecontiguous();
    const int n = write(fdesc, bytes.start(), bytes.size());
    // On -1 the position stays put, so the next write starts where this one failed.
    if (n != -1) m_foOSFilePointer = m_foOSFilePointer + fileoffset(n);
    return n;
}

// ---- errors ----------------------------------------------------------------------

void filestream::displayerror(const char* szType, bool abortondiskerror, errorseveritycode escErr) const {
    // errno is taken first, because the logging below may overwrite it.
    const int e = errno;
    // Example: a write failing with ENOSPC passes abortondiskerror and becomes ERRCODE_FATAL
    // unless x15 bit 0x80 is set; a read failing with the same error becomes ERRCODE_ERR.
    if (escErr == ERRCODE_NONE)
        escErr = abortondiskerror && devicegone(e) && (debug::xflag[15] & 0x80) == 0 ? ERRCODE_FATAL : ERRCODE_ERR;
    m_error = escErr;
    output::severitycode sev;
    switch (escErr) {
        case ERRCODE_ERR: sev = SEV_ERR; break;
        case ERRCODE_WARN: sev = SEV_WARN; break;
        case ERRCODE_FATAL: sev = SEV_FATAL; break;
        // Any other severity is recorded in m_error but reported to no one.
        default: return;
    }
    const ustring why = platerror(platerror::use_given, e).description();
    if (Out != nullptr)
        Out->msg(sev, "I/O error: Unable to %s \"%s\" (%s).", szType, pathtext().tostr(), why.tostr());
    else
        debug::error("I/O error: Unable to %s \"%s\" (%s).", szType, pathtext().tostr(), why.tostr());
    // A fatal error starts termination of the whole application after the message.
    if (escErr == ERRCODE_FATAL)
        uapp::staging()->startTermination(EXIT_MISC, ustring("I/O error in filestream"), true);
}

// Compares with the last recorded severity only, so each report replaces the previous one.
bool filestream::iserror(errorseveritycode escThreshold) const { return escThreshold >= m_error; }

ustring filestream::streamIdImage(unsigned int dwStreamId) const {
    static const char* const names[] = {
        "Unknown",          "BACKUP_DATA",       "BACKUP_EA_DATA",       "BACKUP_SECURITY_DATA",
        "BACKUP_ALTERNATE_DATA", "BACKUP_LINK",  "BACKUP_PROPERTY_DATA", "BACKUP_OBJECT_ID",
        "BACKUP_REPARSE_DATA",   "BACKUP_SPARSE_BLOCK",
    };
    // Example: 3 gives BACKUP_SECURITY_DATA; 10 or more gives Unknown.
    return ustring(dwStreamId < sizeof names / sizeof names[0] ? names[dwStreamId] : names[0]);
}

// ---- not supported ---------------------------------------------------------------

char* filestream::start() {
    // A stream has no bytes in memory; every whole-container access fails a verification.
    PN_VERIFY(false);
    return nullptr;
}

const char* filestream::start() const {
    PN_VERIFY(false);
    return nullptr;
}

char& filestream::operator[](int) {
    PN_VERIFY(false);
    return sparebyte;
}

void filestream::addhash(lowhash&) const { PN_VERIFY(false); }
void filestream::getdata(void*) const { PN_VERIFY(false); }
void filestream::setdata(const void*) { PN_VERIFY(false); }
void filestream::clrdata() { PN_VERIFY(false); }
void filestream::setslice(int, int, const void*) { PN_VERIFY(false); }
void filestream::clrslice(int, int) { PN_VERIFY(false); }
void filestream::getslice64(fileoffset, int, void*) const { PN_VERIFY(false); }
void filestream::setslice64(fileoffset, int, const void*) { PN_VERIFY(false); }
