// Byte containers and their handle. Every piece of bytes the system holds
// or moves (message text, socket buffers, a file read whole, a hash input)
// lives in a container derived from `filebase` and is held through the
// counted handle `fileref`. The kinds of container (memory block, growing
// list, zero run, null sink, slice, concatenation, ...) sit behind one
// virtual interface; each kind overrides what it supports and the defaults
// here report the rest.
//
// Ranges: every kind checks the offsets and sizes it is given against its
// own size. A range outside the container fails a verification (which logs
// and returns) and is then refused: writes change nothing, reads copy what
// lies inside and give zeros for the rest. Nothing reads or writes outside
// a container.
//
// Thread-safety: a handle's pointer is installed and removed by
// compare-exchange and container counts change atomically, so threads that
// each hold their own handle may copy, assign and free them concurrently;
// copying a handle takes no lock. Copying from a handle object while
// another thread replaces that same object is not protected. Containers
// themselves are not locked here (the growing list locks itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>

#include "common/containers/univint.h"
#include "common/files/file.h"
#include "common/memory/countptr.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class DIRELEM;
class fileref;
class hashcode;
class iovector;
class lowhash;

// ---- container interface ----------------------------------------------------
class filebase : public countptr {
public:
    // ---- types ----
    enum errorseveritycode {
        ERRCODE_FATAL = 0,
        ERRCODE_ERR = 1,
        ERRCODE_WARN = 2,
        ERRCODE_NONE = 2147483647,
    };
    enum vsrfilestats {
        VSR_SEGMENT_COUNT = 0,
        VSR_REDUNDANT_SEGMENT_COUNT = 1,
        VSR_PRE_COMPRESSION_BYTES = 2,
        VSR_POST_COMPRESSION_BYTES = 3,
        VSR_REDUNDANT_BYTES = 4,
        VSR_NETWORK_BYTES = 5,
    };
    enum vsrstats_priority {
        VSRSTAT_PRIORITY_DEFAULT = 0,
        VSRSTAT_PRIORITY_LOW = 1,
        VSRSTAT_PRIORITY_MEDIUM = 2,
        VSRSTAT_PRIORITY_HIGH = 3,
        VSRSTAT_PRIORITY_NOW = 4,
    };

    // Block size of block-wise copies (stdio copies, hashing of slices over
    // non-contiguous bases); process-wide, 16384 at start.
    static int blocksize;

    // ---- construction ----
    filebase() : fsize(0) {}
    ~filebase() override = default;
    filebase(const filebase&) = delete;
    filebase& operator=(const filebase&) = delete;

    // ---- shape ----
    // One-line description of the container.
    virtual ustring desc() const = 0;
    virtual int size() const { return fsize; }
    virtual fileoffset size64() const { return fsize; }
    // Whether all bytes lie in the one block that start() returns.
    virtual bool contiguous() const = 0;
    virtual char* start() = 0;
    virtual const char* start() const = 0;
    // A slice's offset in its base, and in the outermost base.
    virtual fileoffset offset() const { return fileoffset::zero; }
    virtual fileoffset absoffset() const { return fileoffset::zero; }

    // ---- hashing ----
    // Feeds all bytes, in order, to the incremental hash.
    virtual void addhash(lowhash& h) const = 0;
    // The SHA-1 of all bytes.
    virtual void binhash(hashcode& res) const;
    // A different code fails a verification; nothing else happens.
    virtual void checkhash(const hashcode& cur) const;

    // ---- bytes ----
    // Copy all bytes out / overwrite all bytes / zero all bytes.
    virtual void getdata(void* res) const = 0;
    virtual void setdata(const void* src) = 0;
    virtual void clrdata() = 0;
    // The same for the window [offset, offset + size).
    virtual void getslice(int offset, int size, void* res) const = 0;
    virtual void setslice(int offset, int size, const void* src) = 0;
    virtual void clrslice(int offset, int size) = 0;
    // 64-bit offsets; here through ivalue(), which refuses offsets beyond
    // 32 bits.
    virtual void getslice64(fileoffset offset, int size, void* res) const;
    virtual void setslice64(fileoffset offset, int size, const void* src);
    virtual void setreadblocksize(int size);
    // Writes data's bytes at offset; a null sink's range is skipped. data
    // must be contiguous (else refused).
    virtual void setslice64(fileoffset offset, const fileref& data, bool bThisIsBackupStream);
    virtual void signalNtfsSourceToNonNtfsTarget(bool bNtfsToNonNtfs);
    virtual void signalMacOSXSourceToNonMacOSXTarget(bool bMacToNonMac);
    // Byte i.
    virtual char& operator[](int i) = 0;
    // Contiguous bytes from i on; 0 at or beyond the end and for kinds that
    // are not contiguous.
    virtual int sizecontig(int i) const;
    virtual fileoffset tailoffset() const { return fileoffset::zero; }
    // True only where a kind knows all its bytes are zero.
    virtual bool allzeros() const { return false; }
    virtual bool iszero() const { return false; }
    virtual bool isslice(fileref& base, int& offset) const;
    virtual bool isnullrange() const { return false; }

    // ---- slicing ----
    virtual void moveslice(int offset, int size);
    // A window sharing these bytes; (0, size()) is this container itself.
    // A window outside the container is refused (null handle).
    virtual fileref makeslice(int offset, int size);
    virtual fileref makeslice64(fileoffset offset, fileoffset size);
    virtual fileref makeslice64(fileoffset offset, fileoffset size, unsigned int* checksum);

    // ---- appending (growing kinds; the defaults report and do nothing) ----
    virtual void append(const void* elem, int length);
    // The 4 bytes of n, little-endian.
    virtual void append(univint n);
    virtual void appendbyte(char elem);
    virtual void append(const fileref& f);

    // ---- file-like access (disk kinds; the defaults report) ----
    virtual int readfile(size_t len, size_t off, void* buf) const;
    virtual size_t readfilenext(size_t len, void* buf);
    virtual int writefile(size_t len, size_t off, const void* buf);
    virtual int writefilenext(const fileref& data);
    virtual bool getdatarange(fileoffset& offset, fileoffset& size) const;
    // A hook to trim spare room; no kind uses it.
    virtual void rightsize() {}

    // ---- parts (concatenations) ----
    virtual int numchildren() const { return 0; }
    // Parts counted down to their leaves: 1 for a non-empty leaf.
    virtual int totchildren() const { return fsize != 0 ? 1 : 0; }
    virtual fileref getchild(int i) const;
    virtual bool inmemory(bool enable, bool memmap, bool random, unsigned int length);
    // Gather lists (net/iovector.h): the bytes as one piece (start(),
    // size()); a kind without one block refuses.
    virtual void push(iovector& iov) const;
    // Children `start` to start + length - 1 as pieces; the byte count, or
    // -1 for a kind without children.
    virtual int push(iovector& iov, unsigned int start, unsigned int length) const;
    virtual bool contigchildren() const { return contiguous(); }

    // ---- stdio copies and debug dumps ----
    // All bytes to / from a stdio stream in blocks; stdio errors ignored.
    virtual void print(FILE* f);
    // Trace lines with the bytes, 16 to a line. With optimize, zero or
    // blank lines are counted, not printed, and at most 5 lines are looked
    // at.
    virtual void hexdump(bool optimize, const ustring& title) const;
    // The first n bytes as "%02x" joined by ".".
    virtual ustring headdump(int n);
    // "(count from start)" and the bytes of the window [off, off + n) cut
    // to the container.
    virtual ustring slicedump(int n, int off);
    virtual void read(FILE* f);

    // ---- XOR ----
    // XORs `bytes` bytes of src into this container from offset.
    virtual void xorit(int offset, const char* src, int bytes);
    // XORs a contiguous container of equal size into this one; a source
    // that knows it is all zeros changes nothing.
    virtual void operator^=(filebase* src);

    // ---- state (disk and stream kinds) ----
    virtual bool iserror(errorseveritycode escThreshold) const;
    virtual bool isshareerror() const { return false; }
    virtual bool canretry() const { return false; }
    virtual void commit();
    // Called on a container just before a slice is made over it.
    virtual void notify_initslice(fileoffset offset, fileoffset size) const;
    virtual bool startchecksum(fileoffset& begin_offset);
    virtual bool endchecksum(fileoffset& begin_offset, fileoffset& length, unsigned int* checksum);
    virtual bool vsrstats(vsrfilestats kind, unsigned long& stat, vsrstats_priority priority);
    virtual bool is_seekable() const { return false; }
    virtual fileoffset seek(fileoffset offset, int whence);
    virtual bool is_closeable() const { return false; }
    virtual bool is_closed() const { return false; }
    virtual void close() {}
    virtual bool trace(unsigned short trace_type, unsigned short payload_type, const fileref& payload);

    // ---- utilities ----
    // True when every one of the `len` bytes is 0.
    static bool bufallzeros(const void* buffer, size_t len);
    // The number of consecutive zero bytes at the front (forward) or the
    // back of the buffer.
    static size_t numzeros(const void* buffer, size_t bufsize, bool forward);

protected:
    // Whether [offset, offset + size) lies within [0, total); a range that
    // does not fails the verification quoted by the caller's kind.
    static bool inrange(int64_t offset, int64_t size, int64_t total);
    // For reads refused by inrange: zeros res, then copies the part of
    // the window that lies inside [0, total) with `copy(from, n, to)`.
    template <class F>
    static void readclamped(int64_t offset, int size, int64_t total, void* res, F copy);

    int fsize;
};

template <class F>
void filebase::readclamped(int64_t offset, int size, int64_t total, void* res, F copy) {
    if (size <= 0 || res == nullptr) return;
    __builtin_memset(res, 0, static_cast<size_t>(size));
    const int64_t from = offset < 0 ? 0 : offset;
    const int64_t to = offset + size < total ? offset + size : total;
    if (from < to) copy(from, static_cast<int>(to - from), static_cast<char*>(res) + (from - offset));
}

// ---- handle -------------------------------------------------------------------
// A null handle holds nothing: size 0, start null, contiguous, equal to an
// empty buffer.
class fileref {
public:
    // A process-wide null handle, passed where no key or data is meant.
    static const fileref empty;

    // ---- lifetime ----
    fileref() : fbase(nullptr) {}
    // A further handle to a container another handle already holds.
    explicit fileref(filebase* src);
    fileref(const fileref& src);
    fileref& operator=(const fileref& src);
    ~fileref();
    // Detaches the container and drops one reference; the last one deletes it.
    void free();

    // ---- factories (each replaces what the handle held) ----
    // A memory block of `size` bytes for the caller to write.
    void initmem(size_t size);
    // A copy of `len` bytes (0 gives an empty, non-null buffer).
    void initmem(const void* data, size_t len);
    // A copy of the C string without its terminator.
    void initmem(const char* data);
    // A copy of the string's bytes.
    void initmem(const ustring& data);
    // A contiguous copy of all of `f`'s bytes.
    void initmem(const fileref& f);
    // As initmem(size), but a failed allocation gives an empty buffer with
    // no block (start() null) instead of ending the process.
    void initmemnoerr(int size);
    // An empty growing list with room for `size` bytes (0: 32768) that grows
    // by half the needed size (`smartgrow`) or by its first capacity.
    void initlist(int size, bool smartgrow);
    // The caller's memory, not copied; it must outlive the container.
    void initmemview(void* data, int len);
    // A run of `size` zero bytes, stored as nothing.
    void initzero(int size);
    // A sink of `size` bytes that swallows writes.
    void initnull(int size);
    // A window onto base's container; 64-bit variants where the values
    // exceed 2147483646.
    void initslice(const fileref& base, int offset, int size);
    void initslice64(const fileref& base, fileoffset offset, int size);
    void initslice6464(const fileref& base, fileoffset offset, fileoffset size64);
    // An empty concatenation with room for `initialcapacity` parts.
    void initcat(int initialcapacity);
    // The whole existing file at path, for reading (filedisk.h); kept open
    // between operations with keepopen. A file that cannot be opened or
    // read is reported by iserror(), not thrown.
    void initdisk(const ustring& path, bool keepopen, bool bypass_otm);
    // The file at path as a container of `size` bytes (-1: the file's
    // size); mode 1 opens it for writing, creating it; exclusive takes a
    // flock (refused: isshareerror()); autodel deletes it at the end.
    void initdisk(const ustring& path, fileoffset size, int mode, bool exclusive, bool keepopen, bool autodel);
    // The file a directory record describes (filedisk.h).
    void initdisk(const ustring& path, const DIRELEM& direlem, int mode, bool keep);
    // The file at path as a stream opened for reading (filestream.h); a
    // file that does not open gives a closed stream that reports iserror().
    void initstream(const ustring& path, fileoffset size, bool exclusive, bool use_backup_calls, bool encrypted,
                    int createFlags);
    // The same, neither exclusive nor encrypted.
    void initmapistream(const ustring& path, fileoffset size, DIRELEM& direlem);
    // An open file the caller keeps open, read in place or copied into
    // memory (filefile.h).
    void initfile(file& fd);
    // An open file the caller keeps open, read in place (filefile.h).
    void initfiledesc(file& fd);
    // A part of an open file mapped into memory (filemap.h); mode is a
    // file::mapmodes value.
    void initmap(file& fd, int size, int mode, int offset, bool random);
    // The file at path (a unix path) mapped whole (filemap.h): size -1 maps
    // its current length; mode 1 creates and sizes it for writing, emptied
    // first unless keep; with dualaccess the part beyond the mapping is
    // reached by readfile/writefile. Failures are reported by iserror() and
    // canretry(), not thrown.
    void initmap(const ustring& path, int size, int mode, unsigned int mtime, bool keep, bool dualaccess,
                 bool fixmsyncbug, bool random);
    // The file a directory record describes, of the record's size.
    void initmap(const ustring& path, const DIRELEM& direlem, int mode, bool keep);
    // base's container behind four 4096-byte buffers (filecache.h).
    void initcache(const fileref& base);

    // ---- shape ----
    int size() const { return fbase != nullptr ? fbase->size() : 0; }
    fileoffset size64() const { return fbase != nullptr ? fbase->size64() : fileoffset::zero; }
    bool isnull() const { return fbase == nullptr; }
    bool contiguous() const { return fbase == nullptr || fbase->contiguous(); }
    char* start() { return fbase != nullptr ? fbase->start() : nullptr; }
    const char* start() const { return fbase != nullptr ? fbase->start() : nullptr; }
    fileoffset offset() const { return fbase != nullptr ? fbase->offset() : fileoffset::zero; }
    fileoffset absoffset() const { return fbase != nullptr ? fbase->absoffset() : fileoffset::zero; }
    ustring desc() const;
    filebase* getbase() const { return fbase; }
    int sizecontig(int i) const { return fbase != nullptr ? fbase->sizecontig(i) : 0; }
    fileoffset tailoffset() const { return fbase != nullptr ? fbase->tailoffset() : fileoffset::zero; }
    bool allzeros() const { return fbase != nullptr && fbase->allzeros(); }
    bool iszero() const { return fbase != nullptr && fbase->iszero(); }
    bool isnullrange() const { return fbase != nullptr && fbase->isnullrange(); }
    bool isslice(fileref& base, int& offset) const { return fbase != nullptr && fbase->isslice(base, offset); }

    // ---- hashing ----
    // The SHA-1 of the bytes; hashcode::empty for a null handle.
    void binhash(hashcode& res) const;
    void addhash(lowhash& h) const;
    void checkhash(const hashcode& cur) const;

    // ---- bytes ----
    // Byte i; on a null handle a verification fails and a scratch byte is
    // returned.
    char& operator[](int i);
    const char& operator[](int i) const;
    // `res` becomes all bytes (empty for a null handle).
    void getdata(ustring& res) const;
    void getdata(void* res) const;
    void setdata(const void* src);
    void clrdata();
    // `res` becomes `size` bytes from `offset`.
    void getslice(int offset, int size, ustring& res) const;
    void getslice(int offset, int size, void* res) const;
    void setslice(int offset, int size, const void* src);
    void clrslice(int offset, int size);
    void getslice64(fileoffset offset, int size, void* res) const;
    void setslice64(fileoffset offset, int size, const void* src);
    void setslice64(fileoffset offset, const fileref& data, bool bThisIsBackupStream);
    // Overwrites bytes from `offset` with data's bytes; the range must fit.
    void setslice(int offset, const fileref& data);
    void setreadblocksize(int size);
    void signalNtfsSourceToNonNtfsTarget(bool bNtfsToNonNtfs);
    void signalMacOSXSourceToNonMacOSXTarget(bool bMacToNonMac);

    // ---- slices and copies ----
    void moveslice(int offset, int size);
    // Null handle: a failed verification and a null handle.
    fileref makeslice(int offset, int size) const;
    fileref makeslice64(fileoffset offset, fileoffset size) const;
    fileref makeslice64(fileoffset offset, fileoffset size, unsigned int* checksum) const;
    // A new growing list holding a copy of the window; nothing is shared.
    fileref copyslice(int offset, int size) const;
    // Replaces a non-contiguous container of this handle (only) by one
    // contiguous copy.
    void makecontiguous();

    // ---- appending (growing lists, concatenations) ----
    // Bytes without a terminator; a null handle fails a verification.
    void append(const ustring& elem);
    void append(const char* elem);
    void append(const fileref& f);
    void append(const void* elem, int length);
    void append(univint n);
    void appendbyte(char elem);

    // ---- file-like access and state ----
    int readfile(size_t len, size_t off, void* buf) const;
    size_t readfilenext(size_t len, void* buf);
    int writefile(size_t len, size_t off, const void* buf);
    int writefilenext(const fileref& data);
    bool getdatarange(fileoffset& offset, fileoffset& size) const;
    void rightsize();
    int numchildren() const { return fbase != nullptr ? fbase->numchildren() : 0; }
    int totchildren() const { return fbase != nullptr ? fbase->totchildren() : 0; }
    fileref getchild(int i) const;
    bool contigchildren() const { return fbase == nullptr || fbase->contigchildren(); }
    bool inmemory(bool enable, bool memmap, bool random, unsigned int length);
    // The bytes as pieces of a gather list (nothing for a null handle); the
    // pieces borrow the container's memory, which must outlive the list.
    void push(iovector& iov) const;
    bool iserror(filebase::errorseveritycode escThreshold) const;
    bool isshareerror() const { return fbase != nullptr && fbase->isshareerror(); }
    bool canretry() const { return fbase != nullptr && fbase->canretry(); }
    void commit();
    bool startchecksum(fileoffset& begin_offset);
    bool endchecksum(fileoffset& begin_offset, fileoffset& length, unsigned int* checksum);
    bool vsrstats(filebase::vsrfilestats kind, unsigned long& stat, filebase::vsrstats_priority priority);
    bool is_seekable() const { return fbase != nullptr && fbase->is_seekable(); }
    fileoffset seek(fileoffset offset, int whence);
    bool is_closeable() const { return fbase != nullptr && fbase->is_closeable(); }
    bool is_closed() const { return fbase != nullptr && fbase->is_closed(); }
    void close();
    bool trace(unsigned short trace_type, unsigned short payload_type, const fileref& payload);

    // ---- comparison ----
    // Equal sizes and bytes; a null handle equals an empty buffer.
    bool operator==(const fileref& other) const;
    bool operator!=(const fileref& other) const { return !(*this == other); }
    // Shorter first, then the bytes, unsigned.
    bool operator<(const fileref& rhs) const;

    // ---- XOR, stdio and debug dumps ----
    // XORs src (of equal size) into this handle's bytes; a non-contiguous
    // container of this handle is first replaced by a contiguous copy.
    void operator^=(const fileref& src);
    void xorit(int offset, const char* src, int bytes);
    void print(FILE* f);
    void read(FILE* f);
    void hexdump(bool optimize, const ustring& title) const;
    ustring headdump(int n) const;
    ustring slicedump(int n, int off) const;
    // Trace lines of the window as little-endian 32-bit groups, 16 groups
    // to a line; nbytes 0 means to the end.
    void showblock(size_t nbytes, size_t offset) const;
    // The container's object graph under the name "root".
    void graph(FILE* f) const;

    // True when the file opens for reading (it is closed again at once).
    static bool filereadable(ustring name);

    // ---- buffer format (fileref_compress.cpp) ----
    // A buffer compressed in place starts with a header telling how to
    // restore it: the zlib size prefix (2 or 6 bytes), format 1 (16 bytes:
    // LZO or stored bytes, optionally AES-encrypted, with a checksum) or
    // the marker 02 00 dd 71 before bytes left as they are. The AES forms
    // are obfuscation, not protection: one fixed IV, ECB offered, no
    // authentication; this program encrypts nothing with them.
    enum compmodes {
        compmode_none = 0,
        compmode_default = 1,  // LZO
        compmode_zlib = 2,
        compmode_lzo = 3,
        compmode_tweak = 4,  // the marker only
    };
    enum compressionlevels { compdefault = 0, compmin = 1, compmax = 9 };
    enum encmodes {
        encmode_none = 0,
        encmode_aes_128_ecb = 1,
        encmode_aes_128_cbc = 2,
        encmode_aes_256_ecb = 3,
        encmode_aes_256_cbc = 4,
    };
    // Key bytes per encmodes value.
    static const int enckeysize[5];

    // Replaces the buffer by its compressed (with enc, also encrypted)
    // form, which must not exceed maxpercent percent of the input;
    // met_maxpercent tells whether compression met it (false when the
    // marker or the stored form was written). False on failure, the
    // handle then holding the container it held before.
    bool compress(int maxpercent, compressionlevels level, compmodes cmode, encmodes enc, bool& met_maxpercent,
                  fileref enckey);
    // Replaces the buffer by the plain bytes; the key only matters for an
    // encrypted buffer (fileref::empty otherwise). False, with a trace
    // line, for any header that does not hold.
    bool uncompress(fileref enckey);
    // 0 for a marker buffer, the encryption mode of a format-1 buffer; -1
    // not contiguous, -2 too short, -3 unknown form, -4 unknown mode.
    int encryption_mode();
    // Not provided: fails a verification and gives 0.
    int uncompressedsize() const;
    // Encrypt or decrypt this handle's bytes into dst (a null dst gets a
    // new buffer); 0 or more on success.
    int low_encrypt(fileref& dst, encmodes enc, fileref key);
    int low_decrypt(fileref& dst, encmodes enc, fileref key);

private:
    // Installs a container that has just been made (count 0).
    void setbase(filebase* newbase);
    // Exchanges the pointer atomically and drops the previous container.
    void exchange(filebase* newbase);

    filebase* fbase;

    PN_POOLED_ALLOC(fileref)
};

// The length XORed with all the bytes read as consecutive little-endian
// 64-bit words, the last one padded with zeros; 0 for len below 1.
uint64_t checksum64(const unsigned char* data, int len);

// The size in decimal, then the raw bytes; a null handle writes "0".
std::ostream& operator<<(std::ostream& os, const fileref& f);
// Reads what operator<< wrote. A count the stream cannot deliver sets the
// fail bit and leaves the handle as it was.
std::istream& operator>>(std::istream& is, fileref& f);
