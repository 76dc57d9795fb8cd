// Extension records of a directory element: everything an element knows
// beyond its fixed fields travels as a typed record, a kind number and a
// run of data bytes (their meaning per kind is dirrec_pack.h's business).
//
// Packed form of one record inside an element's export image
// (little-endian, no padding):
//   offset 0  2 bytes  kind; 0xffff ends the list and nothing follows it
//   offset 2  2 bytes  data length, 0 to 65534
//   offset 4  n bytes  the data
// A packed list is its records one after another, closed by the end
// marker; it holds no count.
//
// An element keeps its records in a dirreclist, in insertion order except
// that a dependent-hash record (kind 5) always goes first: readers of the
// listing form look for the hashes only there.
//
// Threads: records are counted objects and may be shared between lists and
// threads; a list and the data of its records REQUIRE external
// synchronization (one thread changes them at a time).
#pragma once

#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/files/fileref.h"
#include "common/files/hashcode.h"
#include "common/memory/countptr.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"

// The unix stat words an element stores in its export form and keeps in
// its implementation record (12 bytes).
struct __attribute__((packed)) UNIXDIRELEM {
    univuns16 st_mode;
    univuns16 eff_st_mode;  // the mode after ACLs are applied
    univuns st_uid;
    univuns st_gid;
};
static_assert(sizeof(UNIXDIRELEM) == 12, "stored layout");

// The special-file stat words (16 bytes).
struct __attribute__((packed)) UNIXSPDIRELEM {
    univuns st_dev;
    univuns st_ino;
    univuns st_nlink;
    univuns st_rdev;
};
static_assert(sizeof(UNIXSPDIRELEM) == 16, "stored layout");

class dirrecref;

// ---- dirrec -------------------------------------------------------------------
class dirrec : public countptr {
public:
    // ---- types ----
    enum {
        dirrec_max_datasize = 65534,  // the most data bytes one record carries
        dirrec_reservedsize = 65535,  // the kind reserved for the end marker
    };
    // The header of one packed record.
    struct __attribute__((packed)) DIRRECHDR16 {
        univuns16 reckind;
        univuns16 recsize;
    };

    // ---- construction ----
    // A record of `kind` without data (dirrecref::create picks the class).
    explicit dirrec(int kind) : kind(kind) {}
    ~dirrec() override = default;

    // ---- operations ----
    // The record's data becomes `newdata` (shared, not copied).
    virtual void init(const fileref& newdata);
    // A handle to the data (null when there is none).
    virtual fileref layout() const;
    // Appends the packed record to `flat`. Data above 65534 bytes fails a
    // verification and is written cut to its first 65534 bytes.
    virtual void flatten(fileref& flat) const;

    int getkind() const { return kind; }
    // Reads the record packed at `offset` and moves `offset` past it; the
    // data is a view of `listing`, not a copy. The end marker gives a
    // record of kind 0xffff, 2 bytes on. A header or data that would lie
    // outside `listing` gives a null handle with `offset` unchanged: the
    // packed list is unreadable.
    static dirrecref inflate(const fileref& listing, int& offset);
    // Whether a thin packed image keeps this record: kinds 1, 2, 3, 4, 25
    // and 39.
    bool include_in_thin() const;

protected:
    fileref data;
    int kind;

    PN_POOLED_ALLOC(dirrec)
};

// ---- dirrecref ----------------------------------------------------------------
// The owning handle of a record; copies share it.
class dirrecref : public refcounter<dirrec> {
public:
    dirrecref() = default;
    dirrecref(dirrec* p) : refcounter<dirrec>(p) {}
    dirrecref(const dirrecref&) = default;
    dirrecref(dirrecref&&) = default;
    dirrecref& operator=(const dirrecref&) = default;
    dirrecref& operator=(dirrecref&&) = default;
    ~dirrecref() override = default;

    // A new record of `kind`: the typed classes below for kinds 1, 2, 3, 4,
    // 5, 9 and 11 with their zeroed data (an empty list for 5), a plain
    // record without data for every other kind.
    static dirrecref create(int kind);

    PN_POOLED_ALLOC(dirrecref)
};

// ---- records with a fixed view ------------------------------------------------
// Each gives its data as its layout through rec(): null when the data is
// shorter than the layout or not in one piece (a record read back keeps
// whatever bytes it was packed with).
template <class L>
class dirrec_view : public dirrec {
public:
    typedef L layout_t;
    explicit dirrec_view(int kind) : dirrec(kind) { data.initmem(sizeof(L)); data.clrdata(); }
    L* rec() {
        if (data.size() < static_cast<int>(sizeof(L)) || !data.contiguous()) return nullptr;
        return reinterpret_cast<L*>(data.start());
    }
};

struct __attribute__((packed)) unix_dirrec_layout {
    univuns st_mode;
    univuns st_uid;
    univuns st_gid;
};
struct __attribute__((packed)) fat32_dirrec_layout {
    univuns attr;
    univbool windrive;
    univuns mtime;
};
struct __attribute__((packed)) winnt_dirrec_layout {
    univuns attr;
    univbool windrive;
};

// Kinds 1 and 11: mode, owner and group (12 bytes).
class unix_dirrec : public dirrec_view<unix_dirrec_layout> {
public:
    explicit unix_dirrec(int kind) : dirrec_view(kind) {}
    PN_POOLED_ALLOC(unix_dirrec)
};
// Kind 2: device, inode, link count and rdev (16 bytes).
class unixsp_dirrec : public dirrec_view<UNIXSPDIRELEM> {
public:
    unixsp_dirrec() : dirrec_view(2) {}
    PN_POOLED_ALLOC(unixsp_dirrec)
};
// Kind 3: attribute word, drive flag, modification time (9 bytes).
class fat32_dirrec : public dirrec_view<fat32_dirrec_layout> {
public:
    fat32_dirrec() : dirrec_view(3) {}
    PN_POOLED_ALLOC(fat32_dirrec)
};
// Kind 4: attribute word and drive flag (5 bytes).
class winnt_dirrec : public dirrec_view<winnt_dirrec_layout> {
public:
    winnt_dirrec() : dirrec_view(4) {}
    PN_POOLED_ALLOC(winnt_dirrec)
};
// Kind 9: as kind 4, for a MAPI item.
class mapi_dirrec : public dirrec_view<winnt_dirrec_layout> {
public:
    mapi_dirrec() : dirrec_view(9) {}
    PN_POOLED_ALLOC(mapi_dirrec)
};

// Kind 5: the dependent hashes, 20 bytes each, in the order added.
class dephash_dirrec : public dirrec {
public:
    dephash_dirrec();

    // Appends the hash; returns the number added to this object before it.
    int addhash(const hashcode& hash);
    // The number of hashes held (a data size that is no multiple of 20
    // fails a verification and the partial hash is not counted).
    int size() const;
    // Hash i; an index outside the list fails a verification and gives
    // the zero hash.
    hashcode elem(int i) const;

    // Hashes added since this object was made; not stored.
    uint8_t count = 0;

    PN_POOLED_ALLOC(dephash_dirrec)
};

// ---- dirreclist ---------------------------------------------------------------
typedef ortle::vector<dirrecref> dirrecvect;

// An element's records. Copies hold the same record objects: a change of a
// record's data is seen through every list that holds it.
class dirreclist {
public:
    dirreclist() = default;
    dirreclist(const dirreclist& src);
    dirreclist& operator=(const dirreclist& src);
    ~dirreclist() { clear(); }

    int size() const { return v != nullptr ? static_cast<int>(v->size()) : 0; }
    // Record i; outside the list a verification fails and the handle is
    // null.
    dirrecref operator[](int i) const;
    // A kind-5 record goes in front (behind the kind-5 records already
    // there), every other one after the last.
    void push_back(const dirrecref& r);
    void clear();

private:
    dirrecvect* v = nullptr;  // null until the first record

    PN_POOLED_ALLOC(dirreclist)
};
