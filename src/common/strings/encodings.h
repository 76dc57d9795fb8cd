// Code-set selectors: which character set text outside the program is in.
// Strings take one in their constructors from 8-bit and wide text. The
// class also keeps the code-set names of file-system paths and of names
// (from an encodings description, "UTF-8" otherwise) and finds out, once,
// the code set of the process environment.
//
// An encodings description is an XML element "encodings" whose attributes
// "fs-paths" and "names" name code sets; an option gives it either inline
// (text beginning with '<') or as the path of a file holding it.
//
// Threads: the static names are set at start-up or by one thread before
// workers start; nothing here is locked.
#pragma once

#include "common/strings/ustring.h"

class fileref;

class encodings {
public:
    // ---- types ----
    // Any other int value is a valid selector too (it reads as "UTF-8").
    enum entypes : int {
        ansi = 0,
        utf8 = 1,
        filesystem = -2,
    };
    // The selector (value -1) of the file-system path code set.
    static constexpr entypes fspaths = static_cast<entypes>(-1);

    // ---- construction ----
    encodings(entypes e) : entype(e) {}

    // ---- operations ----
    // Code-set name: the path code set for -1, the names code set for -2,
    // "UTF-8" for every other selector.
    ustring value() const;

    bool operator==(const encodings& o) const { return entype == o.entype; }
    bool operator!=(const encodings& o) const { return entype != o.entype; }

    // Sets the path and names code sets from the attributes "fs-paths" and
    // "names" of the description the option gives; each one the option
    // does not give becomes "UTF-8".
    static void set_encodings(const ustring& encodings_option);
    // Per attribute: from the option's description when it has it, else
    // from a backup's description in encodings_xml (empty: "UTF-8"; one
    // without the attribute: its "codepage-ansi", else left as it was).
    // osname is not used.
    static void restore_encodings(const ustring& encodings_option, const ustring& osname,
                                  const fileref& encodings_xml);
    // The element "encodings" with both code sets, as XML text ending in "\n".
    fileref state_xml() const;

    // ---- environment code set ----
    // The environment's code set, detected on first use; empty when neither
    // the locale tool nor LANG gives one (then the next call tries again).
    static ustring env_locale_cs();
    // Fixes the environment code set once. A non-empty els is taken as it
    // is; an empty one runs the detection. True only when detection found a
    // non-empty name; false when the code set was already fixed.
    static bool set_env_locale_cs(ustring els);
    // Writes the note on how the code set was found to the trace log, once.
    static void debug_dump();

    // ---- static state ----
    // Code set of file-system paths and of names. Null until set, which
    // value() reads as "UTF-8" (nothing is allocated before start-up).
    static ustring fspaths_encoding;
    static ustring names_encoding;
    // The environment's code set; null while unknown.
    static ustring env_locale_setting;
    // The last note on how env_locale_setting was found.
    static ustring dump_msg;
    // The locale tool run (without a shell) to detect the environment code
    // set: "/usr/bin/locale". Tests point it elsewhere.
    static const char* locale_tool;

private:
    entypes entype;
};
