// Path values: a file-system path kept as a list of elements plus
// leading-separator, trailing-separator and absolute flags, parsed once from
// text by the rules of its kind and printed with any separator on demand.
//
// `upath` is a small value handle that owns one implementation object; the
// kind of path decides its class (`upath_unix`, `upath_dorn` for paths on
// the storage server). Every path this system builds from text is of kind
// `kind_unix` with the root not counted as an element. Equality compares the
// elements only, never the separator flags: /a and a are equal.
//
// Path texts also arrive from work orders and the control channel, so the
// building operations refuse what would change which file a path names: an
// element holding "/" and, in entity-decoded pieces, a "/" or a "." or ".."
// hidden behind a character reference.
//
// REQUIRES: external synchronization; copies are independent. The
// reparse-point cache locks itself.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class upath;
class upath_base;
class mtex;

// ---- path handle --------------------------------------------------------
class upath {
public:
    // ---- types ----
    // Only kind_unix, kind_win (upath_win.h) and kind_dorn have an
    // implementation.
    enum kindtype {
        kind_none = 0,
        kind_unix = 1,
        kind_win = 2,
        kind_mapi = 3,
        kind_sql = 4,
        kind_dorn = 5,
    };
    // Category of an element; unix and storage-server elements are all
    // elem_entry, the root of the root-element mode is elem_root.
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
    enum comparetype {
        compare_platform_defined = 0,
        compare_object_defined = 1,
        compare_case_sensitive = 2,
        compare_case_insensitive = 3,
    };
    // Parse flags, combined as bits.
    enum {
        parse__nul = 0,
        parse__xml_unentify_elements = 1,
        parse__include_root_in_elems = 2,
        parse__to_left = 4,
    };

    // ---- process-wide values ----
    // The standard separator and the text of the root element, both "/";
    // built on first use so static initialisers may use them.
    static const ustring& std_elemsep();
    static const ustring& root_element();
    // Reparse-point switches; nothing reads the first.
    static bool reparseCacheEnabled;
    static bool needToCheckForCrossVolReparsePoints;
    // Set a switch and trace its new value as 'T' or 'F'.
    static void setReparseCacheEnabled(bool v);
    static void SetNeedToCheckForCrossVolReparsePoints(bool v);

    // ---- construction ----
    // An empty unix path.
    upath();
    // Parsed from `text` by the rules of `kind`; with `root_in_elems` the
    // root of an absolute path counts as element 0. A kind without an
    // implementation is logged and fails a verification.
    upath(const ustring& text, kindtype kind, bool root_in_elems = false);
    upath(const upath& src);
    // Around a copy of `impl`; the root is not an element.
    explicit upath(const upath_base& impl);
    upath& operator=(const upath& src);
    ~upath();

    // ---- text ----
    // The elements joined by `sep`, with the separators the text had.
    ustring image(const ustring& sep, bool add_disable_parsing_prefix = false) const;
    // The image with "/"; the arguments matter on other platforms only.
    ustring imaget(const ustring& call, bool use_frozen_volume_if_possible, bool autogenerate_wack_wack) const;
    ustring imagexml() const;
    // Byte length of imagexml().
    int lengthOfEquivStr() const;
    // Trace lines describing the path.
    void dump(const ustring& title) const;

    // ---- comparison ----
    // Same element count and every element equal in text and category;
    // separator flags do not count.
    bool compare(const upath& src, comparetype type) const;
    bool operator==(const upath& src) const { return compare(src, compare_platform_defined); }
    bool operator!=(const upath& src) const { return !compare(src, compare_platform_defined); }
    // Fewer elements first; equal counts by the byte order of the images.
    bool operator<(const upath& src) const;

    // ---- element access (the root counts as element 0 under the shift) ----
    // The root-element mode applies: the mode is on, the path has a leading
    // separator and it is not a Windows path.
    bool shift_indices_up_one() const;
    int numelems() const;
    // Element `index` ("" when out of range).
    ustring get(int index) const;
    // Element `index` with its category; false when out of range.
    bool get(int index, ustring& element, elemcat& cat) const;
    // Index of the first element of `cat`, -1 when none.
    int get_start(elemcat cat) const;
    // The last element (the file name); "" when there is none.
    ustring stripdir() const;

    int kind() const;
    bool isempty() const;
    bool isroot() const;
    bool is_absolute() const;
    // Drops the first element and the leading separator.
    void pop_front();
    bool has_begin_dirsep() const;
    bool has_end_dirsep() const;
    void set_begin_dirsep(bool v);
    void set_end_dirsep(bool v);
    const upath_base* basep() const { return m_impl; }

    // Category tests on elements 0 and 1 (all false for unix paths).
    bool isUncPath() const;
    bool hasWackWackPrefix() const;
    bool isVolumeGuid() const;
    bool isGlobalRootPath() const;
    bool isWinDrive() const;
    // False for a share, GLOBALROOT device or volume without a path inside.
    bool isResolvablePath() const;
    bool isCreatableForRestore() const;

    // ---- building ----
    // A path element must not hold "/" (unless the debug switch allows it).
    static bool valid_element(const ustring& e);
    // Appends one element; "/" on an empty path makes it the root. An empty
    // element or one holding "/" is refused: false, nothing added.
    bool push_back(const ustring& rhs, elemcat cat);
    // Drops the last element; with `addDirSep` the path then ends with a
    // separator.
    void pop_back(bool addDirSep);
    // Puts the elements of `lhs` in front of a relative path; an absolute
    // path is left alone (logged).
    void push_front(const ustring& lhs, elemcat cat);
    // Appends every element of `rhs`.
    upath& operator+=(const upath& rhs);
    // Joins: a copy of the other side when either is empty, else a unix
    // path (an absolute right side is logged and joined as relative).
    upath operator/(const upath& append) const;
    upath operator+(const upath& append) const;
    upath operator/(const ustring& elem) const;
    // Rebuilds the path from pieces of a text split at "/". With
    // parse__xml_unentify_elements each piece has its character references
    // decoded first; a piece whose references decode to a text holding "/"
    // or to "." or ".." refuses the whole path: false, the path left empty.
    bool parse(const stringlist& elements, unsigned long flags);

    // ---- derived paths ----
    // Without the last element and the trailing separator.
    upath parentdir() const;
    // Elements start..end inclusive, clamped; the flags are copied.
    upath slice(int start, int end, bool make_entry) const;
    // The part before (`path_prefix`) or after the elements of `cat`, with
    // or without them; an empty unix path when the path has none.
    upath slice(elemcat cat, bool path_prefix, bool include_cat, bool make_entry) const;
    upath to_relative() const;
    // A copy when absolute, else joined to the working directory.
    upath to_absolute() const;
    // "." and ".." resolved lexically; the trailing separator dropped.
    upath to_canonical() const;
    // Whether this path lies strictly below `refPath`, by their canonical
    // forms; a path that still climbs ("..") after that descends from
    // nothing.
    bool isDescendentOf(const upath& refPath) const;
    // The part of the absolute path that names its volume: "/" here.
    upath getMountPath() const;
    // Always false on this platform; `rpIndex` is not touched.
    bool hasReparsePoint(int& rpIndex) const;

    // Tag of path arrays in pooled containers.
    static const char* stlclassname() { return "upath<>"; }

private:
    friend class upath_base;
    // Takes ownership of `impl`.
    upath(upath_base* impl, bool root_in_elems);
    // The canonical form; `climbs` tells whether a ".." could not be
    // resolved inside the path.
    upath canonical(bool& climbs) const;

    uint32_t parse_flags;  // kept for the layout; nothing reads it
    bool include_root_in_elems;
    upath_base* m_impl;
};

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
    virtual bool push_back(const ustring& e, upath::elemcat cat);
    virtual void pop_back();
    // Also clears the leading-separator and absolute flags.
    virtual void pop_front();
    // By the leading-separator flag.
    virtual bool is_absolute() const;
    virtual upath to_absolute() const = 0;
    virtual upath to_relative() const = 0;
    virtual upath slice(int start, int end, bool make_entry) const;
    // Joins: always a unix path. A non-relative `append` is logged and
    // joined as if relative.
    virtual upath operator/(const upath_base& append) const;
    virtual upath operator+(const upath_base& append) const;
    virtual bool compare(const upath_base& other, upath::comparetype type) const;
    virtual ustring image(const ustring& sep, bool add_disable_parsing_prefix) const;
    virtual void dump(const ustring& title) const;
    virtual void clearstate();
    virtual void parse(const stringlist& pieces, unsigned long flags) = 0;
    // Element i with its category; false when out of range.
    virtual bool get(int index, ustring& element, upath::elemcat& cat) const;
    virtual int get_start(upath::elemcat cat) const;
    virtual int get_end(upath::elemcat cat) const;

    bool check_flag(flagtype f) const { return (flags >> f) & 1U; }
    void assign_flag(flagtype f, bool v) {
        if (v) {
            flags |= (uint64_t(1) << f);
        } else {
            flags &= ~(uint64_t(1) << f);
        }
    }
    bool operator<(const upath& rhs) const;

    // Factories: null for a kind without an implementation (logged).
    static upath_base* init_helper(const ustring& text, int kind);
    static upath_base* init_helper(const upath_base* src);
    // Deletes the implementation and nulls the pointer.
    static void deinit_helper(upath_base*& impl);
    // Decodes the character references of each piece into `out`. False when
    // a decoded piece holds "/" or a reference made it "." or ".."; `bad`
    // then holds the piece as it came.
    static bool preprocess_elements(const stringlist& in, stringlist& out, ustring& bad);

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
    bool push_back(const ustring& e, upath::elemcat cat) override;
    // Against the working directory; a copy when that cannot be read.
    upath to_absolute() const override;
    // Without the leading separator.
    upath to_relative() const override;
    void parse(const stringlist& pieces, unsigned long flags) override;

    PN_POOLED_ALLOC(upath_unix)
};

// Paths on the storage server: unix rules, always printed with "/".
class upath_dorn : public upath_unix {
public:
    upath_dorn() = default;
    upath_dorn(const ustring& text, const ustring& seps);
    upath_dorn(const upath_dorn&) = default;

    upath_base* clone() const override;
    int kind() const override;
    ustring image(const ustring& sep, bool add_disable_parsing_prefix) const override;

    PN_POOLED_ALLOC(upath_dorn)
};

// ---- path lists and maps ------------------------------------------------
class upathlist : public ortle::vector<upath> {
public:
    upathlist() = default;

    // Each image with "/" in single quotes, followed by a blank.
    ustring image() const;
    // The title, then one trace line per path.
    void dump(const ustring& title) const;
    // The images with "/".
    operator ortle::vector<ustring>() const;
    // One unix path per string; returns the number of strings.
    int append(const stringlist& list);
};

struct upathless {
    bool operator()(const upath& a, const upath& b) const { return a < b; }
};

// Ordered maps keyed by upath::operator<.
template <class T>
class upathmap : public std::map<upath, T, upathless> {
public:
    // The keys, in the map's order.
    upathlist getKeys() const {
        upathlist keys;
        for (const auto& kv : *this) keys.push_back(kv.first);
        return keys;
    }
};

class upath2upathmap : public upathmap<upath> {
public:
    void dump(const ustring& title) const;
};

class upath2upathlistmap : public upathmap<upathlist> {
public:
    void dump(const ustring& title) const;
};

// ---- reparse-point cache ------------------------------------------------
// Directories known to hold reparse points, by image; nothing on this
// platform enters any, but the cache keeps its rules.
class HRPCache {
public:
    enum Type { unknown = 0, file = 1, dir = 2 };

    // The cache of the process, built on first use.
    static HRPCache& instance();
    // Guards every cache; not recursive.
    static mtex& HRPmutex();

    HRPCache() = default;
    HRPCache(const HRPCache&) = delete;
    HRPCache& operator=(const HRPCache&) = delete;

    // Only paths whose element count is a multiple of four are looked up.
    bool contains(const upath& path, int& rpIndex) const;
    // Enters the directory (the parent for a file) while the cache holds at
    // most 1000 entries; false when it is not entered.
    bool enter(const upath& path, Type type, int rpIndex);
    // Trace lines: the size, then at most `maxCount` entries in key order.
    void dump(const ustring& title, unsigned int maxCount) const;

private:
    // Keys compare ignoring case.
    std::map<ustring, int> data;
};
