// Option objects: conversion of text into the bound variables, the images
// shown by help and listings, and the recognition of secret option names.
#include "common/app/baseflag.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/app/uflags.h"

namespace {

// An owner that records errors in place of printing them and ending.
class recorder : public uflags {
public:
    // Errors go to the list instead of ending the process, so each case can check the message.
    recorder() { exit_on_error = false; }
    void error(const ustring& text) override { errors.push_back(text.tostr()); }
    std::vector<std::string> errors;
};

// Returns an empty text when nothing was reported, which is what the successful cases compare
// against.
std::string last(const recorder& r) { return r.errors.empty() ? std::string() : r.errors.back(); }

// Brackets each item so that empty items, spaces and embedded commas show in the comparison.
std::string items(const stringlist& l) {
    std::string s;
    for (int i = 0; i < l.size(); ++i) s += std::string("<") + l[static_cast<size_t>(i)].tostr() + ">";
    return s;
}

}  // namespace

// Trailing text after digits is ignored ("12abc" gives 12). "0x" reads hex and a leading 0 reads
// octal ("010" gives 8). Bounds 1..10 are checked, but 0..0 and 1..0 check only the int range. A
// rejected value keeps the start value 3. The most negative int is written as -2147483647 - 1
// because 2147483648 alone does not fit in int.
TEST(BaseFlag, IntegerConversions) {
    struct Case {
        const char* text;
        int minval, maxval;
        bool ok;
        int value;  // stored (or kept: the start value is 3)
        const char* error;
    } cases[] = {
        {"12abc", 0, 0, true, 12, ""},
        {"0x1f", 0, 0, true, 31, ""},
        {"010", 0, 0, true, 8, ""},
        {" -7", 0, 0, true, -7, ""},
        {"abc", 0, 0, false, 3, "Value 'abc' is not a valid number for 'n' flag."},
        {"", 0, 0, false, 3, "Value '' is not a valid number for 'n' flag."},
        {"11", 1, 10, false, 3, "Value 11 is out of range (1..10) for 'n' flag."},
        {"0", 1, 10, false, 3, "Value 0 is out of range (1..10) for 'n' flag."},
        {"10", 1, 10, true, 10, ""},
        {"-2147483648", 1, 0, true, -2147483647 - 1, ""},
        {"2147483648", 1, 0, false, 3,
         "Value 2147483648 for 'n' flag can't be represented on this computer (-2147483648..2147483647)."},
        {"99999999999999999999", 1, 10, false, 3, "Value 99999999999999999999 is out of range (1..10) for 'n' flag."},
    };
    for (const Case& c : cases) {
        recorder r;
        int n = 0;
        intflag f(n, "n", "A number.", 0, 3, c.minval, c.maxval);
        EXPECT_EQ(f.set(c.text, r), c.ok) << c.text;
        EXPECT_EQ(n, c.value) << c.text;
        EXPECT_EQ(last(r), c.error) << c.text;
    }
}

// An empty argument adds one (two calls give 2), and a number sets the level directly, so the flag
// takes no required argument.
TEST(BaseFlag, LevelAndDebugMasks) {
    recorder r;
    int level = 0;
    levelflag lf(level, "v", "Verbosity.", 0, 0);
    lf.set("", r);
    lf.set("", r);
    EXPECT_EQ(level, 2);
    lf.set("5", r);
    EXPECT_EQ(level, 5);
    EXPECT_FALSE(lf.needs_arg());

    // Traced from start 4: "+1+2" adds both to give 7; "8+1" replaces and then adds to give 9;
    // "x+2" gives 2; an overflowing term ends the parse, leaving 4 or 1. "0xffffffff" stores the
    // bit pattern, -1. Every case succeeds without an error.
    struct Case {
        int start;
        const char* text;
        int value;
    } cases[] = {
        {4, "+1+2", 7},
        {4, "8+1", 9},
        {4, "x+2", 2},
        {4, "0x10", 16},
        {4, "+99999999999999999999+1", 4},
        {4, "1+99999999999999999999+2", 1},
        {0, "0xffffffff", -1},
    };
    for (const Case& c : cases) {
        int mask = 0;
        debugflag df(mask, "x10", "Trace word.", 30, c.start);
        EXPECT_TRUE(df.set(c.text, r)) << c.text;
        EXPECT_EQ(mask, c.value) << c.text;
    }
    EXPECT_TRUE(r.errors.empty());
}

// "", "TRUE" and "on" give true and "Off" gives false; "no" is refused with a message.
TEST(BaseFlag, BooleansAndWideNumbers) {
    recorder r;
    bool b = false;
    boolflag bf(b, "b", "A switch.", 0, false);
    for (const char* t : {"", "TRUE", "on"}) {
        b = false;
        EXPECT_TRUE(bf.set(t, r));
        EXPECT_TRUE(b) << t;
    }
    EXPECT_TRUE(bf.set("Off", r));
    EXPECT_FALSE(b);
    EXPECT_FALSE(bf.set("no", r));
    EXPECT_EQ(last(r), "Invalid boolean value 'no' for 'b' flag");

    uint64_t u = 0;
    longlongflag lf(u, "big", "Big.", 0, 5);
    EXPECT_TRUE(lf.set("0xffffffffffffffff", r));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_STREQ(lf.image().tostr(), "18446744073709551615");
    // The wide unsigned flag takes the full 64-bit maximum in hex but refuses an empty value.
    EXPECT_FALSE(lf.set("", r));
    EXPECT_EQ(last(r), "Value required for 'big' flag.");
    EXPECT_FALSE(lf.set("12z", r));
    EXPECT_EQ(last(r), "Value '12z' is not a valid number for 'big' flag.");

    int64_t s = 0;
    biglongflag bl(s, "sbig", "Signed.", 0, 0);
    // The signed flag's default image is empty while the value is 0 and shows the value once set.
    EXPECT_TRUE(bl.dfltimage().isempty());
    EXPECT_TRUE(bl.set("-9000000000", r));
    EXPECT_EQ(s, -9000000000LL);
    EXPECT_STREQ(bl.dfltimage().tostr(), "-9000000000");

    double d = 0;
    doubleflag df(d, "ratio", "Ratio.", 0, 0);
    EXPECT_TRUE(df.set("2.5", r));
    // A fractional value is shown with three decimals; 1e12 is shown as a whole number.
    EXPECT_STREQ(df.image().tostr(), "2.500");
    EXPECT_STREQ(df.dfltimage().tostr(), "[2.500]");
    EXPECT_TRUE(df.set("1e12", r));
    EXPECT_STREQ(df.image().tostr(), "1000000000000");
    EXPECT_FALSE(df.set("2.5x", r));
    EXPECT_EQ(last(r), "Invalid floating point value '2.5x' for 'ratio' flag");
    // The refused "2.5x" left the earlier 1e12 in place.
    EXPECT_EQ(d, 1e12);
    float f = 0;
    floatflag ff(f, "f", "F.", 0, 0);
    EXPECT_FALSE(ff.set("", r));
    EXPECT_TRUE(ff.set("3.6", r));
    // The float image rounds to a whole number: 3.6 shows as 4.
    EXPECT_STREQ(ff.image().tostr(), "4");
}

// Secret images show sixteen stars whatever the length, 40 or 3. The default image shows stars to
// the secret's length only up to sixteen. Zero, the hidden_default marker and an empty secret give
// no default image.
TEST(BaseFlag, Images) {
    bool b = true;
    boolflag bf(b, "b", "", 0, true);
    int n = 0;
    intflag nf(n, "n", "", 0, 0, 0, 0);
    ustring s;
    stringflag sf(s, "s", "", 0, ustring("abc"));
    ustring marked;
    stringflag mf(marked, "m", "", 0, ustring(stringflag::hidden_default));
    ustring secret;
    hiddenstringflag hf(secret, "catalog-password", "", 0, ustring(std::string(40, 'k')));
    ustring shortsecret;
    hiddenstringflag hs(shortsecret, "vsr-auth-token-key", "", 0, ustring("abc"));
    ustring empty;
    hiddenstringflag he(empty, "other-secret", "", 0, ustring());
    struct Case {
        const baseflag& f;
        const char *dflt, *type, *image, *units;
    } cases[] = {
        {bf, "[True]", "checkbox", "true", ""},
        {nf, "", "integer", "0", "N"},
        {sf, "[abc]", "textbox", "abc", "NAME"},
        {mf, "", "textbox", stringflag::hidden_default, "NAME"},
        {hf, "[****************]", "password", "****************", "NAME"},
        {hs, "[***]", "password", "****************", "NAME"},
        {he, "", "password", "", "NAME"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.f.dfltimage().tostr(), c.dflt) << c.f.name.tostr();
        EXPECT_STREQ(c.f.typeimage().tostr(), c.type) << c.f.name.tostr();
        EXPECT_STREQ(c.f.image().tostr(), c.image) << c.f.name.tostr();
        EXPECT_STREQ(c.f.units.tostr(), c.units) << c.f.name.tostr();
    }
    EXPECT_TRUE(hf.forceimage());
    EXPECT_FALSE(sf.forceimage());
    // The forced clear text returns all 40 bytes of the secret.
    EXPECT_EQ(hf.image_force_cleartxt().bytelength(), 40);
}

// Runs of back and forward slashes become one "/". The stringnflag cuts text to 4 characters, and
// an obsolete flag accepts anything without an error.
TEST(BaseFlag, TextsAndPaths) {
    recorder r;
    ustring p;
    pathflag pf(p, "dir", "", 0, ustring());
    pf.set("C:\\\\data//x\\/y", r);
    EXPECT_STREQ(p.tostr(), "C:/data/x/y");
    ustring t;
    stringnflag nf(t, "label", "", 0, ustring(), 4);
    nf.set("abcdefg", r);
    EXPECT_STREQ(t.tostr(), "abcd");
    nf.set("ab", r);
    EXPECT_STREQ(t.tostr(), "ab");
    obsoleteflag of("old", "", 0);
    EXPECT_TRUE(of.set("anything", r));
    EXPECT_TRUE(r.errors.empty());
}

TEST(BaseFlag, Lists) {
    recorder r;
    stringlist l;
    // With splitting on, the text is cut at commas, trimmed and unquoted, and the items are
    // appended after the default "a".
    listflag lf(l, "include", "", true, 0, ustring("a"));
    lf.set("b, 'c d' ,e", r);
    lf.set("f", r);
    EXPECT_EQ(items(l), "<a><b><c d><e><f>");
    EXPECT_STREQ(lf.image().tostr(), "a,b,c d,e,f");
    EXPECT_STREQ(lf.dfltimage().tostr(), "[a,b,c d,e,f]");

    stringlist raw;
    listflag rf(raw, "raw", "", false, 0, ustring("x,y"));
    // With splitting off, each set adds its whole text as one item, quotes and commas included.
    rf.set("\"q,r\",s", r);
    EXPECT_EQ(items(raw), "<x,y><\"q,r\",s>");

    stringlist one;
    singlelistflag sf(one, "single", "", true, 0, ustring("a,b"));
    EXPECT_EQ(items(one), "<a><b>");
    sf.set("c", r);
    sf.set("d,\"e\"", r);
    // A later set replaces the items of the earlier set ("c" is gone), while the default items a
    // and b stay.
    EXPECT_EQ(items(one), "<a><b><d><e>");

    stringlist none;
    listflag nf(none, "none", "", true, 0, ustring());
    EXPECT_TRUE(nf.dfltimage().isempty());
    EXPECT_EQ(none.size(), 0);
}

// A value from the environment counts as a default, so setexplicitly stays false. An empty
// variable changes nothing, and a bad value gives the same message as on the command line.
TEST(BaseFlag, EnvironmentCountsAsDefault) {
    recorder r;
    int n = 0;
    intflag f(n, "n", "", 0, 1, 0, 0);
    setenv("PN_TEST_BASEFLAG_N", "42", 1);
    f.readenv(ustring("PN_TEST_BASEFLAG_N"), r);
    EXPECT_EQ(n, 42);
    EXPECT_FALSE(f.setexplicitly);
    setenv("PN_TEST_BASEFLAG_N", "", 1);
    f.readenv(ustring("PN_TEST_BASEFLAG_N"), r);
    EXPECT_EQ(n, 42);
    setenv("PN_TEST_BASEFLAG_N", "bad", 1);
    f.readenv(ustring("PN_TEST_BASEFLAG_N"), r);
    EXPECT_EQ(last(r), "Value 'bad' is not a valid number for 'n' flag.");
    unsetenv("PN_TEST_BASEFLAG_N");
}

TEST(BaseFlag, PasswordNames) {
    ustring v;
    hiddenstringflag h1(v, "catalog-password", "", 0, ustring());
    hiddenstringflag h2(v, "vsr-auth-token-key", "", 0, ustring());
    struct Case {
        const char* name;
        bool secret;
    } cases[] = {
        {"", false},
        {"-ap", false},
        {"--ap", true},
        {"--PSWD", true},
        {"[pntar]password", true},
        {"[pntar,!pnagent]dstap", true},
        {"password", true},
        {"--dstpassword", true},
        {"--passwords", false},
        {"--user", false},
        {"--catalog-password", true},
        {"[pnoracle]Catalog-Password", true},
        {"vsr-auth-token-key", true},
        {"--vsr-auth-token", false},
    };
    // Expected results: single-dash names are not secret, and double-dash and bare names can be. A
    // leading bracketed tool list is ignored, and case does not matter. Only whole names count:
    // "passwords" and "--vsr-auth-token" are not secret.
    for (const Case& c : cases) EXPECT_EQ(hiddenstringflag::is_password(ustring(c.name)), c.secret) << c.name;
}
