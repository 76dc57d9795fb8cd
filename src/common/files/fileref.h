// Byte containers and their handle. Every piece of bytes the system holds
// or moves (message text, socket buffers, a file read whole, a hash input)
// lives in a container derived from `filebase` and is held through the
// counted handle `fileref`. The kinds of container (memory block, growing
// list, ...) sit behind one virtual interface; each kind overrides what it
// supports and the defaults here report the rest.
//
// Thread-safety: a handle's pointer is installed and removed by
// compare-exchange and container counts change atomically, so threads that
// each hold their own handle may copy, assign and free them concurrently.
// Containers themselves are not locked here (the growing list locks itself).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/memory/countptr.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class fileref;
class hashcode;
class lowhash;

// ---- container interface ----------------------------------------------------
class filebase : public countptr {
public:
    enum errorseveritycode {
        ERRCODE_FATAL = 0,
        ERRCODE_ERR = 1,
        ERRCODE_WARN = 2,
        ERRCODE_NONE = 2147483647,
    };

    filebase() : fsize(0) {}
    ~filebase() override = default;

    // One-line description of the container.
    virtual ustring desc() const = 0;
    virtual int size() const { return fsize; }
    // Whether all bytes lie in the one block that start() returns.
    virtual bool contiguous() const = 0;
    virtual char* start() = 0;
    virtual const char* start() const = 0;
    // Feeds all bytes, in order, to the incremental hash.
    virtual void addhash(lowhash& h) const = 0;
    // The SHA-1 of all bytes.
    virtual void binhash(hashcode& res) const;
    // Copy all bytes out / overwrite all bytes / zero all bytes.
    virtual void getdata(void* res) const = 0;
    virtual void setdata(const void* src) = 0;
    virtual void clrdata() = 0;
    // The same for the window [offset, offset + size).
    virtual void getslice(int offset, int size, void* res) const = 0;
    virtual void setslice(int offset, int size, const void* src) = 0;
    virtual void clrslice(int offset, int size) = 0;
    // Byte i.
    virtual char& operator[](int i) = 0;
    // Appending is for growing kinds; the defaults report and do nothing.
    virtual void append(const void* elem, int length);
    virtual void appendbyte(char elem) { append(&elem, 1); }
    virtual void append(const fileref& f);
    // Buffers made of parts (concatenations) report them here.
    virtual int numchildren() const { return 0; }
    virtual fileref getchild(int i) const;
    // A hook to trim spare room; no kind uses it.
    virtual void rightsize() {}
    // Whether opening or reading the container failed (disk kinds only).
    virtual bool iserror(errorseveritycode escThreshold) const;
    // Closes the file under a disk container.
    virtual void close() {}

    // True when every one of the `len` bytes is 0.
    static bool bufallzeros(const void* buffer, size_t len);

protected:
    int fsize;
};

// ---- handle -------------------------------------------------------------------
// A null handle holds nothing: size 0, start null.
class fileref {
public:
    // A process-wide null handle, passed where no data is meant.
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
    // An empty growing list with room for `size` bytes (0: 32768) that grows
    // by half the needed size (`smartgrow`) or by its first capacity.
    void initlist(int size, bool smartgrow);

    // ---- access ----
    int size() const { return fbase != nullptr ? fbase->size() : 0; }
    bool isnull() const { return fbase == nullptr; }
    bool contiguous() const { return fbase == nullptr || fbase->contiguous(); }
    char* start() { return fbase != nullptr ? fbase->start() : nullptr; }
    const char* start() const { return fbase != nullptr ? fbase->start() : nullptr; }
    // Byte i; on a null handle a verification fails and a scratch byte is
    // returned.
    char& operator[](int i);
    char operator[](int i) const;
    ustring desc() const;
    filebase* getbase() const { return fbase; }

    // ---- copies out ----
    // `res` becomes all bytes (empty for a null handle).
    void getdata(ustring& res) const;
    void getdata(void* res) const;
    // `res` becomes `size` bytes from `offset`.
    void getslice(int offset, int size, ustring& res) const;
    void getslice(int offset, int size, void* res) const;
    void setslice(int offset, int size, const void* src);

    // ---- appending (growing lists) ----
    // Bytes without a terminator; a null handle fails a verification.
    void append(const ustring& elem);
    void append(const char* elem);
    void append(const fileref& f);
    void append(const void* elem, int length);

    // ---- hashing and state ----
    // The SHA-1 of the bytes; hashcode::empty for a null handle.
    void binhash(hashcode& res) const;
    bool iserror(filebase::errorseveritycode escThreshold) const;
    void close();
    void rightsize();
    int numchildren() const { return fbase != nullptr ? fbase->numchildren() : 0; }
    fileref getchild(int i) const;

private:
    // Installs a container that has just been made (count 0).
    void setbase(filebase* newbase);
    // Exchanges the pointer atomically and drops the previous container.
    void exchange(filebase* newbase);

    filebase* fbase;

    PN_POOLED_ALLOC(fileref)
};
