// Backup types: what kind of backup a stored backup is (incremental, full,
// synthetic full, ...), as the storage server records it in one byte, with
// the name users type and the text they are shown.
//
// A value never fails to construct: a number or name it does not know gives
// t_unknown and an error text, read with get_errors().
// Threads: a plain value; the class constants never change after start-up.
#pragma once

#include "common/strings/ustring.h"

class tbackuptype {
public:
    // ---- types ----
    enum btypes : int {
        t_unknown = 0,
        t_incremental = 1,
        t_differential = 2,
        t_generic = 3,
        t_level0_full = 4,
        t_incremental_full = 5,
        t_differential_full = 6,
        t_synthetic_full = 7,
        t_metadata = 8,
        t_co_incremental = 9,
        t_co_full = 10,
        t_co_incremental_full = 11,
        t_co_incremental_co_full = 12,
        t_incremental_co_full = 13,
    };
    static constexpr btypes LAST_BTYPE = t_incremental_co_full;

    // ---- construction ----
    tbackuptype() : btype(t_unknown) {}
    // 0 to LAST_BTYPE; anything larger gives t_unknown and the error text
    // "Invalid backup type: <number>".
    explicit tbackuptype(unsigned char raw);
    // The value whose name (image()) equals `name` ignoring case; no match
    // gives t_unknown and the error text "Invalid backup type: <name>".
    explicit tbackuptype(const ustring& name);

    // ---- getters ----
    // The name ("level0_full"); "undefined(<number>)" past LAST_BTYPE.
    ustring image() const;
    // The text users see ("Full"); "Unknown" past LAST_BTYPE.
    ustring enduserimage() const;
    unsigned char rawvalue() const { return static_cast<unsigned char>(btype); }
    // Empty when the value was constructed without error.
    ustring get_errors() const { return errstr; }

    bool operator==(const tbackuptype& o) const { return btype == o.btype; }
    bool operator!=(const tbackuptype& o) const { return btype != o.btype; }

    // ---- one constant per value ----
    static const tbackuptype unknown;
    static const tbackuptype incremental;
    static const tbackuptype differential;
    static const tbackuptype generic;
    static const tbackuptype level0_full;
    static const tbackuptype incremental_full;
    static const tbackuptype differential_full;
    static const tbackuptype synthetic_full;
    static const tbackuptype metadata;
    static const tbackuptype co_incremental;
    static const tbackuptype co_full;
    static const tbackuptype co_incremental_full;
    static const tbackuptype co_incremental_co_full;
    static const tbackuptype incremental_co_full;

private:
    btypes btype;
    ustring errstr;
};
