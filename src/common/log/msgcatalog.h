// The message catalogue: the fixed numbering of the system's message texts.
//
// Every error, warning and information line carries a code. A caller either
// writes the code into its format or lets the trace log look the wording up
// here, so the same wording always carries the same code. The numbering is
// fixed: codes 0 to 1515 are the entries of the first array, codes 5000 to
// 19999 and 40000 to 44139 those of the second. An entry without a wording
// is a placeholder: it keeps its place in the numbering and reads as "".
//
// Everything here is constant data built at compile time; it is read by any
// thread without a lock.
#pragma once

// One catalogue row: a code and its wording, as the trace log prints it
// (without a trailing newline).
struct msgcatalog_row {
    int code;
    const char* text;
};

class msgcatalog {
public:
    // ---- numbering ----
    static constexpr int errorcount1 = 1516;   // entries of the first array
    static constexpr int errorcount2 = 19140;  // entries of the second array
    static constexpr int split2 = 15000;       // first entry of the second array numbered from 40000

    // Code of entry j (0 <= j < errorcount2) of the second array.
    static constexpr int code2(int j) { return j < split2 ? 5000 + j : 25000 + j; }

    // ---- the two arrays ----
    // errorcount1 + 1 and errorcount2 + 1 entries: the last is null. A
    // placeholder entry is "". Walked in order, a wording that occurs more
    // than once is met last under its highest code.
    static const char* const* const errorlist1;
    static const char* const* const errorlist2;

    // ---- the rows that carry a wording ----
    // Ascending by code; a wording held under several codes has one row per code.
    static const msgcatalog_row* const rows;
    static const int rowcount;

    // ---- lookups ----
    // Whether the catalogue numbers the code (placeholders included).
    static bool exists(int code);
    // The entry of a code: its wording, "" for a placeholder, null for a code
    // the catalogue does not number.
    static const char* text(int code);
    // The code under which the catalogue holds exactly this wording; where the
    // wording repeats, the last (highest) code. -1 when no entry holds it or
    // the text is null or empty.
    static int code(const char* text);
};
