/*
 * Checks the version type that reads texts of the form major.minor.patch-build, with optional _B
 * beta, _HF hotfix and identifier suffixes. Each accepted text must yield its parts and print back
 * unchanged. Each malformed text must leave the default value, which prints as 0.0.0-0. Ordering
 * uses only the numeric parts, while equality also weighs hotfix and identifier. The named release
 * constants and minimum versions are pinned to their text and their relative order.
 */
#include "common/xml/tversion.h"

#include <gtest/gtest.h>

#include <string>

#include "common/strings/ustring.h"

namespace {

// Converts to std::string so gtest can compare the value with char literals and print it when an
// expectation fails.
std::string s(const ustring& u) { return u.tostdstr(); }

TEST(TversionTest, ParsesAndPrintsBack) {
    // One accepted text with the parts it must yield. valid is what isvalid reports, which is
    // false for 0.0.5-3 and 7.1.0-0 even though both parse into their parts.
    struct Case {
        const char* text;
        uint16_t major, minor, patch, build, beta;
        uint32_t hotfix;
        const char* id;
        bool valid;
    };
    // The HF row uses 4294967295, the largest uint32_t, and the 65535 row puts the largest
    // uint16_t in every field, so each bound is accepted at its edge. The last identifier has 32
    // characters, one fewer than the 33 rejected in the next test.
    const Case cases[] = {
        {"19.12.100-186", 19, 12, 100, 186, 0, 0, "", true},
        {"19.12.100-186_B2_HF7_abc", 19, 12, 100, 186, 2, 7, "abc", true},
        {"19.12.100-186_B2", 19, 12, 100, 186, 2, 0, "", true},
        {"19.12.100-186_HF4294967295", 19, 12, 100, 186, 0, 4294967295u, "", true},
        {"19.12.100-186_Build1", 19, 12, 100, 186, 0, 0, "Build1", true},
        {"19.12.100-186_HF", 19, 12, 100, 186, 0, 0, "HF", true},
        {"65535.65535.65535-65535_B65535", 65535, 65535, 65535, 65535, 65535, 0, "", true},
        {"0.0.5-3", 0, 0, 5, 3, 0, 0, "", false},
        {"7.1.0-0", 7, 1, 0, 0, 0, 0, "", false},
        {"1.0.0-1_abcdefghijklmnopqrstuvwxyz012345", 1, 0, 0, 1, 0, 0, "abcdefghijklmnopqrstuvwxyz012345", true},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE attaches the row's text to every failure inside this iteration, so a
        // failing row names itself.
        SCOPED_TRACE(c.text);
        const tversion v{ustring(c.text)};
        EXPECT_EQ(v.getmajor(), c.major);
        EXPECT_EQ(v.getminor(), c.minor);
        EXPECT_EQ(v.getpatch(), c.patch);
        EXPECT_EQ(v.getbuild(), c.build);
        EXPECT_EQ(v.beta(), c.beta);
        EXPECT_EQ(v.hotfix(), c.hotfix);
        EXPECT_EQ(s(v.id()), c.id);
        EXPECT_EQ(v.isvalid(), c.valid);
        // Printing must reproduce the input byte for byte, and reparsing that image must give an
        // equal value, so parse and image undo each other for every row.
        EXPECT_EQ(s(v.image()), c.text);
        EXPECT_EQ(tversion(v.image()), v);
    }
}

TEST(TversionTest, RejectsMalformedTexts) {
    const char* const texts[] = {
        "",
        "19.12.100",                    // no build
        "19.12-186",                    // two numbers
        "19.12.100.1-186",              // four numbers
        "19.12.100-186-1",              // two builds
        "19..100-186",                  // empty number
        "19.12.100-18a",                // not decimal
        "+19.12.100-186",               // sign
        "70000.1.1-1",                  // above 65535
        "1.1.1-99999999999999999999",   // far above
        "19.12.100-186_B0",             // beta 0
        "19.12.100-186_B65536",         // beta too large
        "19.12.100-186_HF0",            // hotfix 0
        "19.12.100-186_HF4294967296",   // hotfix too large
        "19.12.100-186_HF2_B1",         // beta after hotfix
        "19.12.100-186_B1_B2",          // two betas
        "19.12.100-186_HF1_HF2",        // two hotfixes
        "19.12.100-186_x_HF2",          // hotfix after identifier
        "19.12.100-186_x_y",            // two identifiers
        "19.12.100-186_a-b",            // identifier with a dash
        "19.12.100-186_",               // empty identifier
        "19.12.100-186_B1_HF1_x_y",     // five pieces
        "1.0.0-1_abcdefghijklmnopqrstuvwxyz0123456",  // identifier of 33
        "1.0.0-1_gr\xc3\xbc\xc3\x9f",   // identifier beyond ASCII
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const tversion v{ustring(text)};
        // A rejected text leaves no partial fields behind: the whole value equals a
        // default-constructed one.
        EXPECT_EQ(v, tversion());
        EXPECT_EQ(s(v.image()), "0.0.0-0");
        EXPECT_FALSE(v.isvalid());
    }
}

TEST(TversionTest, Ordering) {
    const tversion base{ustring("7.1.0-5")};
    // Major and minor tie here, so patch decides, and 0 is below 100.
    EXPECT_TRUE(tversion(ustring("7.1.0-0")) < tversion(ustring("7.1.100-0")));
    EXPECT_FALSE(base < tversion(ustring("7.1.0-5")));
    EXPECT_EQ(base, tversion(ustring("7.1.0-5")));
    // A beta sorts above the same version without one, and the reverse comparison is false.
    EXPECT_TRUE(base < tversion(ustring("7.1.0-5_B1")));
    EXPECT_FALSE(tversion(ustring("7.1.0-5_B1")) < base);
    // 6.9.9-9 is below 7.0.0-0, so the major field outranks every later field regardless of their
    // size.
    EXPECT_TRUE(tversion(ustring("6.9.9-9")) < tversion(ustring("7.0.0-0")));
    EXPECT_TRUE(tversion(ustring("7.1.0-4")) < base);
    // Hotfix and identifier take no part in the order, but in equality.
    const tversion hf{ustring("7.1.0-5_HF3_x")};
    EXPECT_FALSE(base < hf);
    EXPECT_FALSE(hf < base);
    EXPECT_NE(base, hf);
    EXPECT_NE(tversion(ustring("7.1.0-5_x")), tversion(ustring("7.1.0-5_X")));
    // truncate drops the hotfix and identifier, which turns 7.1.0-5_HF3_x back into a value equal
    // to base.
    EXPECT_EQ(hf.truncate(), base);
    EXPECT_EQ(s(hf.truncatedimage()), "7.1.0-5");
    // The four-number constructor sets major, minor, patch and build, and its image carries no
    // suffix.
    EXPECT_EQ(s(tversion(1, 2, 3, 4).image()), "1.2.3-4");
}

TEST(TversionTest, ReleasesAndMinimums) {
    // Both the unknown and the end markers of the release list print as x.x.x-x rather than a
    // number.
    EXPECT_EQ(s(tversion::release_verstr(tversion::unknown_build)), "x.x.x-x");
    EXPECT_EQ(s(tversion::release_verstr(tversion::end_build)), "x.x.x-x");
    EXPECT_EQ(s(tversion::release_verstr(tversion::wendrip_server)), "6.0.0-0");
    EXPECT_EQ(s(tversion::release_verstr(tversion::noxley_server)), "7.2.0-0");
    EXPECT_EQ(s(tversion::release_verstr(tversion::tavrin_client)), "7.1.100-0");
    EXPECT_EQ(s(tversion::release_verstr(tversion::noxley_client)), "7.2.100-0");

    EXPECT_EQ(s(tversion::MIN_TAVRIN_SERVER_VERSION.image()), "7.1.0-0");
    EXPECT_EQ(s(tversion::MIN_CRESSA_CLIENT_VERSION.image()), "7.5.100-0");
    // A minimum such as 7.1.0-0 reports isvalid false yet still orders against other versions, as
    // the comparisons below rely on.
    EXPECT_FALSE(tversion::MIN_TAVRIN_SERVER_VERSION.isvalid());
    EXPECT_TRUE(tversion::MIN_PELLORAN_SERVER_VERSION < tversion::MIN_TAVRIN_SERVER_VERSION);
    EXPECT_TRUE(tversion::MIN_OMBLET_SERVER_VERSION < tversion::MIN_CRESSA_SERVER_VERSION);
    EXPECT_TRUE(tversion::MIN_TAVRIN_SERVER_VERSION < tversion::MIN_TAVRIN_CLIENT_VERSION);
    EXPECT_TRUE(tversion::MIN_PELLORAN_CLIENT_VERSION < tversion::MIN_OMBLET_CLIENT_VERSION);
    // A console server below the minimum has no browse filters.
    EXPECT_TRUE(tversion(ustring("7.0.5-100")) < tversion::MIN_TAVRIN_SERVER_VERSION);
    // 7.1.0-1 is not below 7.1.0-0, so any build above zero meets that minimum.
    EXPECT_FALSE(tversion(ustring("7.1.0-1")) < tversion::MIN_TAVRIN_SERVER_VERSION);
}

}  // namespace
