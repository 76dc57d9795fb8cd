/*
 * Converts the backup-type byte to and from a parse name and a display text held in one table
 * indexed by value. The constructors turn a byte or a name into a value and keep an error text
 * when the input is unknown. image and enduserimage read the table back, and the class constants
 * are built from the byte constructor. Names are matched against the first column only, so a
 * display text does not parse.
 */
#include "common/storage/tbackuptype.h"

namespace {

// The first field is the name that image gives and the name constructor accepts. The second is the
// display text. level0_full and synthetic_full both display "Full", so enduserimage cannot tell
// them apart.
struct btypename {
    const char* name;
    const char* enduser;
};

// Indexed by value.
const btypename btypenames[tbackuptype::LAST_BTYPE + 1] = {
    {"unknown", "Unknown"},
    {"incremental", "Incremental"},
    {"differential", "Differential"},
    {"generic", "Generic"},
    {"level0_full", "Full"},
    {"incremental_full", "Incremental+Full"},
    {"differential_full", "Differential+Full"},
    {"synthetic_full", "Full"},
    {"metadata", "Metadata"},
    {"co_incremental", "CO Incremental"},
    {"co_full", "CO Full"},
    {"co_incremental_full", "CO Incremental+Full"},
    {"co_incremental_co_full", "CO Incremental+CO Full"},
    {"incremental_co_full", "Incremental+CO Full"},
};

}  // namespace

// These constants are built during this file's dynamic initialization through the byte
// constructor. Other files' static initializers must not rely on them already being set.
const tbackuptype tbackuptype::unknown(static_cast<unsigned char>(t_unknown));
const tbackuptype tbackuptype::incremental(static_cast<unsigned char>(t_incremental));
const tbackuptype tbackuptype::differential(static_cast<unsigned char>(t_differential));
const tbackuptype tbackuptype::generic(static_cast<unsigned char>(t_generic));
const tbackuptype tbackuptype::level0_full(static_cast<unsigned char>(t_level0_full));
const tbackuptype tbackuptype::incremental_full(static_cast<unsigned char>(t_incremental_full));
const tbackuptype tbackuptype::differential_full(static_cast<unsigned char>(t_differential_full));
const tbackuptype tbackuptype::synthetic_full(static_cast<unsigned char>(t_synthetic_full));
const tbackuptype tbackuptype::metadata(static_cast<unsigned char>(t_metadata));
const tbackuptype tbackuptype::co_incremental(static_cast<unsigned char>(t_co_incremental));
const tbackuptype tbackuptype::co_full(static_cast<unsigned char>(t_co_full));
const tbackuptype tbackuptype::co_incremental_full(static_cast<unsigned char>(t_co_incremental_full));
const tbackuptype tbackuptype::co_incremental_co_full(static_cast<unsigned char>(t_co_incremental_co_full));
const tbackuptype tbackuptype::incremental_co_full(static_cast<unsigned char>(t_incremental_co_full));

// btype starts at t_unknown, so a rejected byte keeps it. For example, 14 is above LAST_BTYPE (13)
// and gives "Invalid backup type: 14".
tbackuptype::tbackuptype(unsigned char raw) : btype(t_unknown) {
    if (raw <= LAST_BTYPE)
        btype = static_cast<btypes>(raw);
    else
        errstr = ustring::sprintf("Invalid backup type: %u", static_cast<unsigned>(raw));
}

// A linear search in which the first match wins. The display text "Full" is not a name, so it
// gives t_unknown and "Invalid backup type: Full".
tbackuptype::tbackuptype(const ustring& name) : btype(t_unknown) {
    for (int v = 0; v <= LAST_BTYPE; ++v) {
        if (name == ustring(btypenames[v].name)) {
            btype = static_cast<btypes>(v);
            return;
        }
    }
    errstr = ustring::sprintf("Invalid backup type: %s", name.tostr());
}

ustring tbackuptype::image() const {
    // This check keeps the table index within its 14 rows for any btype.
    if (static_cast<unsigned>(btype) > LAST_BTYPE)
        return ustring::sprintf("undefined(%u)", static_cast<unsigned>(btype));
    return ustring(btypenames[btype].name);
}

ustring tbackuptype::enduserimage() const {
    // Out-of-range values show the same text as t_unknown.
    if (static_cast<unsigned>(btype) > LAST_BTYPE)
        return ustring("Unknown");
    return ustring(btypenames[btype].enduser);
}
