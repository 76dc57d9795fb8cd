/*
 * Checks four small enumerated value types used by storage: backup type, app-consistent type, seal
 * state and retention type. Each is built from a raw number or from names; bad input leaves raw
 * value 0 and records text that get_errors returns, while image and enduserimage give names back.
 * Backup, app-consistent and seal names match without regard to case. Retention is a bit set built
 * from a list of words matched in exact case, and a raw byte is taken unchecked.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "common/storage/tappconsistenttype.h"
#include "common/storage/tbackuptype.h"
#include "common/storage/tretentiontype.h"
#include "common/storage/tsealstate.h"

namespace {

// Local helper that copies a ustring into a std::string through tostr so EXPECT_EQ can compare and
// print it.
std::string str(const ustring& s) { return std::string(s.tostr()); }

// Builds a stringlist from literals, so the retention cases can be written inline.
stringlist words(std::initializer_list<const char*> items) {
    stringlist l;
    for (const char* w : items) l.push_back(ustring(w));
    return l;
}

TEST(BackupType, FromNumber) {
    // 14 is one past LAST_BTYPE (13), so the value falls back to 0, which shows as "unknown", and
    // the error names the number.
    const tbackuptype bad(static_cast<unsigned char>(14));
    EXPECT_EQ(bad.rawvalue(), 0);
    EXPECT_EQ(str(bad.image()), "unknown");
    EXPECT_EQ(str(bad.get_errors()), "Invalid backup type: 14");

    const tbackuptype last(static_cast<unsigned char>(13));
    EXPECT_EQ(str(last.image()), "incremental_co_full");
    EXPECT_EQ(str(last.enduserimage()), "Incremental+CO Full");
    EXPECT_TRUE(last.get_errors().isempty());
}

TEST(BackupType, FromName) {
    const struct {
        const char* name;
        int value;
        const char* enduser;
        const char* errors;
    } cases[] = {
        {"Level0_Full", 4, "Full", ""},
        {"synthetic_full", 7, "Full", ""},  // two values show as Full
        {"CO_INCREMENTAL_FULL", 11, "CO Incremental+Full", ""},
        {"unknown", 0, "Unknown", ""},
        {"bogus", 0, "Unknown", "Invalid backup type: bogus"},
        {"", 0, "Unknown", "Invalid backup type: "},
    };
    // Names match in any case; "unknown" is valid with no error, while a bad or empty name also
    // gives 0 but records an error.
    for (const auto& c : cases) {
        const tbackuptype t{ustring(c.name)};
        EXPECT_EQ(t.rawvalue(), c.value) << c.name;
        EXPECT_EQ(str(t.enduserimage()), c.enduser) << c.name;
        EXPECT_EQ(str(t.get_errors()), c.errors) << c.name;
    }
}

// Each constant's name reads back as the constant.
TEST(BackupType, ConstantsReadBackByName) {
    // The loop indexes this array by raw value, so the entries must stay in value order from 0 to
    // LAST_BTYPE, and a new constant needs an entry at its position.
    const tbackuptype* all[] = {&tbackuptype::unknown,          &tbackuptype::incremental,
                                &tbackuptype::differential,     &tbackuptype::generic,
                                &tbackuptype::level0_full,      &tbackuptype::incremental_full,
                                &tbackuptype::differential_full, &tbackuptype::synthetic_full,
                                &tbackuptype::metadata,         &tbackuptype::co_incremental,
                                &tbackuptype::co_full,          &tbackuptype::co_incremental_full,
                                &tbackuptype::co_incremental_co_full, &tbackuptype::incremental_co_full};
    for (int v = 0; v <= tbackuptype::LAST_BTYPE; ++v) {
        EXPECT_EQ(all[v]->rawvalue(), v);
        // Round trip: each constant's image, parsed again, must equal the constant and record no
        // error.
        const tbackuptype back(all[v]->image());
        EXPECT_TRUE(back == *all[v]) << str(all[v]->image());
        EXPECT_TRUE(back.get_errors().isempty());
    }
}

TEST(AppConsistentType, NamesAndNumbers) {
    // alltype lists the names offered for input; "not_available" is left out, yet it is what an
    // out-of-range value shows as, and str2type accepts it as 0.
    EXPECT_EQ(str(tappconsistenttype::alltype()), "unknown, app, file, crash");
    EXPECT_EQ(str(tappconsistenttype::image(static_cast<tappconsistenttype::atypes>(9))), "not_available");
    EXPECT_EQ(str(tappconsistenttype(static_cast<unsigned char>(3)).image()), "file");

    // 5 is past crash (4), so the raw value falls back to 0 with an error.
    const tappconsistenttype bad(static_cast<unsigned char>(5));
    EXPECT_EQ(bad.rawvalue(), 0);
    EXPECT_EQ(str(bad.get_errors()), "Invalid app-consistent type(s): 5");

    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"NOT_AVAILABLE", true, 0},  // accepted although not offered
        {"Crash", true, 4},
        {"app", true, 2},
        {"apps", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // out starts as crash so the test can see that a failed parse also writes 0 into it.
        tappconsistenttype::atypes out = tappconsistenttype::crash;
        EXPECT_EQ(tappconsistenttype::str2type(ustring(c.text), out), c.ok) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(SealState, NamesAndNumbers) {
    // COMPLETE is 0 and INPROGRESS is 1; 2 is out of range, so its image is empty and a raw 2
    // falls back to 0 with an error.
    EXPECT_EQ(str(tsealstate::alltype()), "COMPLETE, INPROGRESS");
    EXPECT_EQ(str(tsealstate::image(static_cast<tsealstate::sealstate>(2))), "");
    EXPECT_EQ(str(tsealstate(static_cast<unsigned char>(1)).image()), "INPROGRESS");

    const tsealstate bad(static_cast<unsigned char>(2));
    EXPECT_EQ(bad.rawvalue(), 0);
    EXPECT_EQ(str(bad.get_errors()), "Invalid seal state: 2");

    tsealstate::sealstate out = tsealstate::INPROGRESS;
    EXPECT_TRUE(tsealstate::str2type(ustring("inprogress"), out));
    EXPECT_EQ(out, tsealstate::INPROGRESS);
    // A failed parse resets out to COMPLETE, not leaving the INPROGRESS it held.
    EXPECT_FALSE(tsealstate::str2type(ustring("sealed"), out));
    EXPECT_EQ(out, tsealstate::COMPLETE);
}

TEST(RetentionType, Words) {
    const struct {
        stringlist words;
        int value;
        const char* image;
        const char* errors;
    } cases[] = {
        {words({"none"}), 16, "none", ""},
        {words({}), 0, "none", ""},
        {words({"daily", "monthly"}), 5, "daily,monthly", ""},
        {words({"yearly", "weekly", "none"}), 16 | 8 | 2, "weekly,yearly", ""},
        // Exact case counts here, unlike the other types.
        {words({"Daily", "weekly"}), 2, "weekly", "Invalid retention type(s) specified: \"Daily\" "},
        {words({"x", "None"}), 0, "none", "Invalid retention type(s) specified: \"x\" \"None\" "},
    };
    // From the values, daily is 1, weekly 2, monthly 4, yearly 8 and none 16; the image lists set
    // periods in that order and says "none" when no period bit is set, so 16|8|2 shows as
    // "weekly,yearly". Each bad word is quoted in the error and followed by a space.
    for (const auto& c : cases) {
        const tretentiontype t(c.words);
        EXPECT_EQ(t.rawvalue(), c.value) << c.image;
        EXPECT_EQ(str(t.image()), c.image);
        EXPECT_EQ(str(t.get_errors()), c.errors);
    }
    EXPECT_EQ(str(tretentiontype::image(tretentiontype::nonetag)), "none");
    // all holds the four period bits and no none bit.
    EXPECT_EQ(str(tretentiontype::image(tretentiontype::all)), "daily,weekly,monthly,yearly");
    EXPECT_EQ(str(tretentiontype::alltypes().image(',', 10)), "none,daily,weekly,monthly,yearly");
    EXPECT_EQ(tretentiontype(static_cast<unsigned char>(0xff)).rawvalue(), 0xff);  // raw bytes unchecked
}

}  // namespace
