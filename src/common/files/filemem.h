// Memory-backed byte containers: `filemem`, the ordinary fixed-size buffer;
// `filelist`, the buffer that grows as bytes are appended (command output,
// message text being built); `filememview`, a view of memory the caller
// owns; `filezero`, a run of zero bytes stored as nothing; and `filenull`,
// a sink that swallows writes. The first three keep their bytes in one
// block (`filembase`).
//
// Every kind checks the ranges it is given against its size; a range
// outside fails a verification and is refused (fileref.h).
#pragma once

#include "common/files/fileref.h"
#include "common/threads/mtex.h"

// ---- filembase -----------------------------------------------------------------
// Common base of the kinds over one contiguous block.
class filembase : public filebase {
public:
    filembase() : fdata(nullptr) {}

    bool contiguous() const override { return true; }
    char* start() override { return fdata; }
    const char* start() const override { return fdata; }
    // Byte i; an index outside fails a verification and gives a scratch
    // byte.
    char& operator[](int i) override;
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override;
    // A window reaching outside the used size is refused: reads copy what
    // lies inside and zero the rest of `res`, writes change nothing.
    void getslice(int offset, int size, void* res) const override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;
    bool allzeros() const override;

    // Bulk operations hold the block's lock; only the growing list has one.
    virtual void lock() const {}
    virtual void unlock() const {}

protected:
    // Whether [offset, offset + size) lies in the used size (verified).
    bool checkrange(int offset, int size) const;

    char* fdata;
};

// ---- filemem ---------------------------------------------------------------------
// A block of fixed size, from the pool ("filememdata").
class filemem : public filembase {
public:
    // `size` bytes, contents undefined.
    explicit filemem(size_t size);
    // As filemem(size), but a failed allocation leaves the buffer empty with
    // no block instead of ending the process.
    filemem(size_t size, bool noerr);
    // A copy of `len` bytes.
    filemem(const void* data, size_t len);
    // A copy of the C string without its terminator.
    explicit filemem(const char* data);
    // A contiguous copy of all of `f`'s bytes.
    explicit filemem(const fileref& f);
    ~filemem() override;

    ustring desc() const override;
    void graphimage(ustring& image) const override;
    void graphcolor(ustring& color) const override;

private:
    void allocate(size_t size);

    PN_POOLED_ALLOC(filemem)
};

// ---- filelist --------------------------------------------------------------------
// A block that grows as bytes are appended. Appends and bulk operations hold
// the list's mutex; pointers from start() and operator[] are valid only until
// the next growth, and are not guarded against a concurrent one.
class filelist : public filembase {
public:
    // Capacity `max` bytes (0 means 32768), used size 0.
    filelist(int max, bool smartgrow_);
    ~filelist() override;

    ustring desc() const override;
    using filebase::append;
    void append(const void* elem, int length) override;
    // Flattens a concatenation into the list in order.
    void append(const fileref& f) override;
    // Grows the list when the range ends beyond the used size; bytes
    // between the old end and `offset` become zeros.
    void setslice(int offset, int size, const void* src) override;
    void lock() const override { mut.lock(); }
    void unlock() const override { mut.unlock(); }

    // Reserves `length` more bytes at the end; false (verified) when the
    // size would pass 2147483647. REQUIRES: the mutex is held.
    bool space(int length);
    int capacity() const { return fmax; }

private:
    // Whether f's bytes lie in this list's block, so that reading them
    // while the list grows would take our lock twice or read a moved block.
    bool aliases(const fileref& f) const;

    int incr;        // growth step without smart growth
    int fmax;        // capacity of the block
    bool exactsize;  // kept; nothing reads it
    mutable mtex mut;
    bool smartgrow;  // grow by half the needed size instead of by incr
    bool heapblock;  // the block came from the tracked heap, not the pool

    PN_POOLED_ALLOC(filelist)
};

// ---- filememview -----------------------------------------------------------------
// Memory the caller owns and keeps alive; nothing is copied or freed.
class filememview : public filembase {
public:
    filememview(void* data, int len);
    // Length by strlen.
    explicit filememview(char* data);

    ustring desc() const override { return ustring("filememview"); }
    void graphimage(ustring& image) const override;
    void graphcolor(ustring& color) const override;

    PN_POOLED_ALLOC(filememview)
};

// ---- filezero --------------------------------------------------------------------
// `size` zero bytes that take no memory; writes are refused.
class filezero : public filebase {
public:
    explicit filezero(int size);

    ustring desc() const override;
    bool contiguous() const override { return false; }
    char* start() override;
    const char* start() const override;
    // A process-wide zero byte.
    char& operator[](int i) override;
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override {}
    void getslice(int offset, int size, void* res) const override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;
    bool allzeros() const override { return true; }
    bool iszero() const override { return true; }
    // Again a filezero, of `size` bytes.
    fileref makeslice(int offset, int size) override;
    using filebase::makeslice64;
    void graphimage(ustring& image) const override;
    void graphcolor(ustring& color) const override;

    PN_POOLED_ALLOC(filezero)
};

// ---- filenull --------------------------------------------------------------------
// A sink of `size` bytes: writes are discarded, reads refused.
class filenull : public filebase {
public:
    explicit filenull(int size);

    ustring desc() const override { return ustring("filenull"); }
    bool contiguous() const override { return false; }
    char* start() override;
    const char* start() const override;
    char& operator[](int i) override;
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void*) override {}
    void clrdata() override;
    // Refused: the caller's buffer is left untouched.
    void getslice(int offset, int size, void* res) const override;
    void setslice(int, int, const void*) override {}
    void clrslice(int offset, int size) override;
    using filebase::setslice64;
    void setslice64(fileoffset, int, const void*) override {}
    bool isnullrange() const override { return true; }

    PN_POOLED_ALLOC(filenull)
};
