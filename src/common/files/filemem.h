// Memory-backed byte containers: `filemem`, the ordinary fixed-size buffer,
// and `filelist`, the buffer that grows as bytes are appended (command
// output, message text being built). Both keep their bytes in one block.
#pragma once

#include "common/files/fileref.h"
#include "common/threads/mtex.h"

// Common base of the kinds over one contiguous block.
class filembase : public filebase {
public:
    filembase() : fdata(nullptr) {}

    bool contiguous() const override { return true; }
    char* start() override { return fdata; }
    const char* start() const override { return fdata; }
    char& operator[](int i) override { return fdata[i]; }
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override;
    // Ranges outside the used size are refused with a failed verification;
    // the part of `res` that lies outside is zeroed rather than read.
    void getslice(int offset, int size, void* res) const override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;

    // Bulk operations hold the block's lock; only the growing list has one.
    virtual void lock() const {}
    virtual void unlock() const {}

protected:
    // Whether [offset, offset + size) lies in the used size (verified).
    bool inrange(int offset, int size) const;

    char* fdata;
};

// A block of fixed size, from the pool.
class filemem : public filembase {
public:
    // `size` bytes, contents undefined.
    explicit filemem(size_t size);
    // A copy of `len` bytes.
    filemem(const void* data, size_t len);
    // A copy of the C string without its terminator.
    explicit filemem(const char* data);
    // A contiguous copy of all of `f`'s bytes.
    explicit filemem(const fileref& f);
    ~filemem() override;
    filemem(const filemem&) = delete;
    filemem& operator=(const filemem&) = delete;

    ustring desc() const override;

private:
    void allocate(size_t size);

    PN_POOLED_ALLOC(filemem)
};

// A block that grows as bytes are appended. Appends and bulk operations hold
// the list's mutex; pointers from start() and operator[] are valid only until
// the next growth.
class filelist : public filembase {
public:
    // Capacity `max` bytes (0 means 32768), used size 0.
    filelist(int max, bool smartgrow_);
    ~filelist() override;
    filelist(const filelist&) = delete;
    filelist& operator=(const filelist&) = delete;

    ustring desc() const override;
    void append(const void* elem, int length) override;
    void append(const fileref& f) override;
    // Grows the list when the range ends beyond the used size.
    void setslice(int offset, int size, const void* src) override;
    void lock() const override { mut.lock(); }
    void unlock() const override { mut.unlock(); }

    // Reserves `length` more bytes at the end. REQUIRES: the mutex is held.
    void space(int length);
    int capacity() const { return fmax; }

private:
    int incr;        // growth step without smart growth
    int fmax;        // capacity of the block
    bool exactsize;  // kept; nothing reads it
    mutable mtex mut;
    bool smartgrow;  // grow by half the needed size instead of by incr

    PN_POOLED_ALLOC(filelist)
};
