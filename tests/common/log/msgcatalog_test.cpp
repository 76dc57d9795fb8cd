/*
 * Checks the message catalog both ways, text by code and code by text, against sample rows,
 * repeated wordings, the numbering with its gap, and the raw arrays and row table behind the
 * lookups. Codes 0 to 1515 index the first array directly; the second array covers 5000 to 19999
 * and 40000 to 44139, with code2 turning its index into a code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/log/msgcatalog.h"

namespace {

struct catalogcase {
    const char* name;
    int code;
    const char* text;
};

// Rows that later subsystems print, spread over both arrays and both ranges
// of the second one.
const catalogcase kRowsPrinted[] = {
    {"first entry", 0, "No error"},
    {"quoted placeholders", 99, "Failed (%d) setting permissions to 0%o on \"%s\" (%d: %s)"},
    {"double blanks kept", 144, "listbase:set  empty table or invalid parameter  %d"},
    {"sprintf overflow", 1104, "Maximum buffer size exceeded in ustring::sprintfva()"},
    {"last of first array", 1514, "sslcontext::get_os_fips_status the OS FIPS is ON"},
    {"first of second array", 5000, "Both --id and --username have been specified.  Using \"%s\" for username"},
    {"log file", 5008, "Logging to %s"},
    {"leading blanks kept", 7291, "    %s=%s"},
    {"no mode", 7929, "Oracle plugin must be started with ctl interface specification"},
    {"socket library", 16154, "Unable to initialize socket library"},
    {"below the gap", 19446, "Unable to execute sqlplus, unexpected negative file descriptor."},
    {"above the gap", 40012, "Plenor server certificate verification error %d at depth %d: %s"},
    {"makeview failed",
     43351,
     "Failed to create the snapview. However, the database data has been successfully backed up and is marked as a "
     "hidden backup. Restore is available through CLI only. See the plug-in documentation for information about "
     "restoring hidden backups."},
    {"last row", 44080, "The trigger adhoc message requested a workorder successful, the New WID is %s"},
};

// Each sample must be found by code and give back the same code from its exact text, blanks and
// quotes included.
TEST(MsgCatalog, PrintedRowsBothWays) {
    for (const auto& c : kRowsPrinted) {
        SCOPED_TRACE(c.name);
        // The assert stops the row before the string comparison could read a null.
        ASSERT_NE(msgcatalog::text(c.code), nullptr);
        EXPECT_STREQ(msgcatalog::text(c.code), c.text);
        EXPECT_EQ(msgcatalog::code(c.text), c.code);
    }
}

// A wording held under several codes is found under its last one, while
// each of the earlier codes still reads it.
TEST(MsgCatalog, RepeatedWordingGivesLastCode) {
    const struct {
        const char* text;
        int earlier[2];
        int last;
    } cases[] = {
        {"%s %s", {7450, 9072}, 40258},
        {"Invalid hex character (0x%02x) in intval", {127, 127}, 5123},
        {"I/O error: Unable to %s \"%s\" (%s).", {5735, 5736}, 5737},
        {"Received from TEZ %d:'%s'", {18996, 18996}, 18997},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The lookup by wording returns the last code that holds it; a pair such as 127, 127 just
        // checks one earlier code twice.
        EXPECT_EQ(msgcatalog::code(c.text), c.last);
        for (int e : c.earlier) EXPECT_STREQ(msgcatalog::text(e), c.text);
    }
}

TEST(MsgCatalog, NumberingAndPlaceholders) {
    const struct {
        const char* name;
        int code;
        bool exists;
    } cases[] = {
        {"negative", -1, false},          {"placeholder in first", 1, true}, {"end of first", 1515, true},
        {"after first", 1516, false},     {"before second", 4999, false},    {"end of low second", 19999, true},
        {"gap", 20012, false},            {"gap end", 39999, false},         {"start of high second", 40000, true},
        {"end of second", 44139, true},   {"after second", 44140, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(msgcatalog::exists(c.code), c.exists);
        // Placeholders count as existing but hold the empty string, as codes 1 and 44139 show
        // below.
        if (c.exists)
            EXPECT_NE(msgcatalog::text(c.code), nullptr);
        else
            EXPECT_EQ(msgcatalog::text(c.code), nullptr);
    }
    EXPECT_STREQ(msgcatalog::text(1), "");
    EXPECT_STREQ(msgcatalog::text(44139), "");
}

// The arrays are what the trace log walks to build its map: their sizes,
// their end markers and the code of each entry must agree with the rows.
TEST(MsgCatalog, ArraysMatchRows) {
    EXPECT_EQ(msgcatalog::errorlist1[msgcatalog::errorcount1], nullptr);
    EXPECT_EQ(msgcatalog::errorlist2[msgcatalog::errorcount2], nullptr);
    // Indexes below 15000 map to 5000 plus the index, the rest to 40000 plus the index minus
    // 15000, so 15012 gives 40012.
    EXPECT_EQ(msgcatalog::code2(0), 5000);
    EXPECT_EQ(msgcatalog::code2(14999), 19999);
    EXPECT_EQ(msgcatalog::code2(15000), 40000);
    EXPECT_EQ(msgcatalog::code2(15012), 40012);

    int texts = 0;
    for (int i = 0; i < msgcatalog::errorcount1; ++i) {
        ASSERT_NE(msgcatalog::errorlist1[i], nullptr) << i;
        // Empty entries are placeholders and go uncounted; the total of the others must equal
        // rowcount, so the row table leaves placeholders out.
        if (*msgcatalog::errorlist1[i] != '\0') {
            ++texts;
            EXPECT_STREQ(msgcatalog::text(i), msgcatalog::errorlist1[i]);
        }
    }
    for (int j = 0; j < msgcatalog::errorcount2; ++j) {
        ASSERT_NE(msgcatalog::errorlist2[j], nullptr) << j;
        if (*msgcatalog::errorlist2[j] != '\0') {
            ++texts;
            EXPECT_STREQ(msgcatalog::text(msgcatalog::code2(j)), msgcatalog::errorlist2[j]);
        }
    }
    EXPECT_EQ(texts, msgcatalog::rowcount);

    // Walking the arrays in order and keeping the last code of each wording
    // gives the same answer as the lookup by wording.
    for (int r = 0; r < msgcatalog::rowcount; ++r) {
        const msgcatalog_row& row = msgcatalog::rows[r];
        int last = -1;
        for (int s = r; s < msgcatalog::rowcount; ++s)
            if (strcmp(msgcatalog::rows[s].text, row.text) == 0) last = msgcatalog::rows[s].code;
        EXPECT_EQ(msgcatalog::code(row.text), last) << row.code;
    }
}

TEST(MsgCatalog, UnknownWordings) {
    const char* cases[] = {
        nullptr,
        "",
        "Logging to %s\n",   // the trace log strips newlines itself
        "logging to %s",     // case matters
        "Logging to",        // prefix only
        "Logging to %s ",    // trailing blank
        "zzz after every row",
    };
    // Matching is exact, so null, empty, differently cased, partial, padded or absent wordings
    // must all give -1.
    for (const char* t : cases) EXPECT_EQ(msgcatalog::code(t), -1) << (t ? t : "(null)");
}

}  // namespace
