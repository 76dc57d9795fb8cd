// Path values: a file-system path kept as a list of elements plus
// leading-separator, trailing-separator and absolute flags, parsed once from
// text by the rules of its kind and printed with any separator on demand.
//
// `upath` is a small value handle that owns one implementation object; the
// kind of path decides its class. Every path this system builds from text is
// of kind `kind_unix`.
// REQUIRES: external synchronization; copies are independent.
#pragma once

#include <cstdint>
#include <vector>

#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class upath;

// ---- implementation interface -------------------------------------------
class upath_base {
public:
    // Bit numbers in `flags`.
    enum flagtype {
        flag_starts_with_dirsep = 0,
        flag_ends_with_dirsep = 1,
        flag_absolute_path = 2,
        flag_base_last = 3,
    };

    upath_base() : flags(0) {}
    upath_base(const upath_base&) = default;
    upath_base& operator=(const upath_base&) = default;
    virtual ~upath_base() = default;

    // A new implementation of the same class and state.
    virtual upath_base* clone() const = 0;
    virtual int kind() const;
    virtual int numelems() const;
    // No elements but a leading or trailing separator.
    virtual bool isroot() const;
    // No elements and no separator.
    virtual bool isempty() const;
    virtual bool push_back(const ustring& e, int cat);
    virtual void pop_back();
    virtual bool is_absolute() const;
    virtual upath to_absolute() const = 0;
    // Joins: always a unix path. A non-relative `append` is logged and
    // joined as if relative.
    virtual upath operator/(const upath_base& append) const;
    virtual ustring image(const ustring& sep, bool add_disable_parsing_prefix) const;
    virtual void clearstate();
    virtual void parse(const stringlist& pieces, unsigned long flags) = 0;
    // Element i with its category; false when out of range.
    virtual bool get(int index, ustring& element, int& cat) const;

    bool check_flag(flagtype f) const { return (flags >> f) & 1U; }
    void assign_flag(flagtype f, bool v) {
        if (v) {
            flags |= (uint64_t(1) << f);
        } else {
            flags &= ~(uint64_t(1) << f);
        }
    }

    // Factories: null for a kind without an implementation (logged).
    static upath_base* init_helper(const ustring& text, int kind);
    static upath_base* init_helper(const upath_base* src);
    // Deletes the implementation and nulls the pointer.
    static void deinit_helper(upath_base*& impl);

protected:
    std::vector<ustring, stlpoolalloc<ustring>> elements;
    uint64_t flags;
};

// POSIX paths, separator "/".
class upath_unix : public upath_base {
public:
    upath_unix() = default;
    // Cuts `text` at every byte of `seps`; repeated separators count as one.
    upath_unix(const ustring& text, const ustring& seps);
    upath_unix(const upath_unix&) = default;

    upath_base* clone() const override;
    int kind() const override;
    bool push_back(const ustring& e, int cat) override;
    // Against the working directory; a copy when that cannot be read.
    upath to_absolute() const override;
    void parse(const stringlist& pieces, unsigned long flags) override;

    PN_POOLED_ALLOC(upath_unix)
};

// ---- path handle --------------------------------------------------------
class upath {
public:
    enum kindtype {
        kind_none = 0,
        kind_unix = 1,
        kind_win = 2,
        kind_mapi = 3,
        kind_sql = 4,
        kind_dorn = 5,
    };
    enum elemcat {
        elem_none = 0,
        elem_wack_wack_prefix = 1,
        elem_unc_server = 2,
        elem_unc_share = 3,
        elem_volume = 4,
        elem_drive = 5,
        elem_globalroot_part = 6,
        elem_entry = 7,
        elem_root = 8,
        elem_base_last = 9,
    };
    enum {
        parse__nul = 0,
        parse__xml_unentify_elements = 1,
        parse__include_root_in_elems = 2,
        parse__to_left = 4,
    };

    // ---- construction ----
    // An empty unix path.
    upath();
    // Parsed from `text` by the rules of `kind`; with `root_in_elems` the
    // root of an absolute path counts as element 0.
    upath(const ustring& text, kindtype kind, bool root_in_elems = false);
    upath(const upath& src);
    // Around a copy of `impl`.
    explicit upath(const upath_base& impl);
    upath& operator=(const upath& src);
    ~upath();

    // ---- text ----
    // The elements joined by `sep`, with the separators the text had.
    ustring image(const ustring& sep, bool add_disable_parsing_prefix = false) const;

    // ---- queries ----
    int kind() const;
    bool isempty() const;
    bool isroot() const;
    bool is_absolute() const;
    bool has_begin_dirsep() const;
    bool has_end_dirsep() const;
    void set_begin_dirsep(bool v);
    void set_end_dirsep(bool v);
    int numelems() const;
    // Element `index` ("" when out of range).
    ustring get(int index) const;
    // The last element (the file name); "" when there is none.
    ustring stripdir() const;

    // ---- building ----
    // A path element must not hold "/".
    static bool valid_element(const ustring& e);
    // Appends one element; "/" on an empty path makes it the root.
    bool push_back(const ustring& rhs, elemcat cat);
    // Drops the last element; with `addDirSep` the path then ends with a
    // separator.
    void pop_back(bool addDirSep);
    // Joins: a copy of the other side when either is empty.
    upath operator/(const upath& append) const;
    upath operator/(const ustring& elem) const;

    // ---- derived paths ----
    // A copy when absolute, else joined to the working directory.
    upath to_absolute() const;

    const upath_base* basep() const { return m_impl; }

    // Tag of path arrays in pooled containers.
    static const char* stlclassname() { return "upath<>"; }

private:
    bool shift_indices_up_one() const;

    uint32_t parse_flags;
    bool include_root_in_elems;
    upath_base* m_impl;
};

// A vector of paths.
class upathlist : public ortle::vector<upath> {
public:
    upathlist() = default;
};
