/*
 * Tests a regular-expression wrapper that compiles a pattern with flags and matches text against
 * it. After a successful match it keeps the whole match and each capture group as indexed strings,
 * and it keeps a running count of successful matches. It also holds the flags, an error message
 * and a comment. Each test builds an object, matches through is_match or the call operator, then
 * reads size, operator[], get_count, get_error and image back. Copying and assignment are shown to
 * recompile the pattern. Invalid patterns and text that is not UTF-8 leave both the list and the
 * count empty.
 */
#include "common/strings/regexpr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/strings/ustring.h"

namespace {

// Copies the stored list into std::strings so that a whole list compares in one EXPECT_EQ. As the
// cases show, element 0 is the whole match and each later element is one group.
std::vector<std::string> entries(const RegExpr& re) {
    std::vector<std::string> out;
    for (size_t i = 0; i < re.size(); ++i) {
        out.push_back(re[i].tostdstr());
    }
    return out;
}

TEST(RegExprTest, MatchesWithGroups) {
    // An empty list in a case means nothing is stored after a failed match. An optional group that
    // took no part still fills its slot with an empty string, so "(a)(b)?" on "xa" gives three
    // entries for two groups.
    struct Case {
        const char* name;
        const char* pattern;
        int flags;
        const char* text;
        bool match;
        std::vector<std::string> list;
    };
    const Case cases[] = {
        {"optional group left out", "(a)(b)?", 0, "xa", true, {"a", "a", ""}},
        {"both groups", "(a)(b)?", 0, "xab", true, {"ab", "a", "b"}},
        {"no match", "(a)(b)?", 0, "xyz", false, {}},
        {"ignore case", "h(e)llo", QZT_REG_ICASE, "HELLO", true, {"HELLO", "E"}},
        {"dot stops at newline", "a.b", 0, "a\nb", false, {}},
        {"dot-all crosses newline", "a.b", QZT_REG_DOTALL, "a\nb", true, {"a\nb"}},
        {"multi-line anchor", "^b$", QZT_REG_NEWLINE, "a\nb\nc", true, {"b"}},
        // One dot is one UTF-8 character, not one byte.
        {"utf-8 characters", "^(.)(.)$", 0, "\xc3\xa4\xe2\x82\xac", true,
         {"\xc3\xa4\xe2\x82\xac", "\xc3\xa4", "\xe2\x82\xac"}},
        // Unicode properties: \w takes a letter outside ASCII.
        {"unicode word class", "^(\\w+)-", 0, "gr\xc3\xbc\xc3\x9f-x", true,
         {"gr\xc3\xbc\xc3\x9f-", "gr\xc3\xbc\xc3\x9f"}},
        {"ticket element", "<(secure_st_connection)[^>]*>.*</\\1>", QZT_REG_DOTALL,
         "<a><secure_st_connection v=\"2\">\n<x/>\n</secure_st_connection></a>", true,
         {"<secure_st_connection v=\"2\">\n<x/>\n</secure_st_connection>", "secure_st_connection"}},
    };
    // Each case builds a fresh object, so its count is 1 after a match and 0 after a miss.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegExpr re(c.pattern, c.flags);
        // ASSERT_TRUE returns from the whole test function, so one pattern that fails to compile
        // skips every case after it.
        ASSERT_TRUE(re.is_valid()) << re.get_error().tostr();
        EXPECT_TRUE(re.get_error().isempty());
        EXPECT_EQ(re.is_match(c.text, 0), c.match);
        EXPECT_EQ(entries(re), c.list);
        EXPECT_EQ(re.get_count(), c.match ? 1 : 0);
        // The compile flags come back exactly as they were given to the constructor.
        EXPECT_EQ(re.get_flags(), c.flags);
    }
}

// Each match replaces the list and each miss clears it, while the count grows only on success. One
// match, one miss and one match therefore give a count of 2.
TEST(RegExprTest, ListFollowsTheLastMatchAndCountAddsUp) {
    RegExpr re("([0-9]+)", 0);
    EXPECT_TRUE(re("ab 12"));
    EXPECT_EQ(entries(re), (std::vector<std::string>{"12", "12"}));
    EXPECT_FALSE(re("none"));
    EXPECT_EQ(re.size(), 0u);
    // The first run of digits wins, so the list holds "345" and not "6".
    EXPECT_TRUE(re("x 345 6"));
    EXPECT_EQ(entries(re), (std::vector<std::string>{"345", "345"}));
    EXPECT_EQ(re.get_count(), 2);
    // QZT_REG_NOTBOL: ^ does not match at the start of the text.
    RegExpr anchored("^a", 0);
    EXPECT_TRUE(anchored.is_match("abc", 0));
    // The second argument of is_match takes execution flags, apart from the compile flags given to
    // the constructor.
    EXPECT_FALSE(anchored.is_match("abc", QZT_REG_NOTBOL));
}

TEST(RegExprTest, NoSubMatchesWithoutList) {
    // With QZT_REG_NOSUB a match is still reported and counted, but no list is stored.
    RegExpr re("(a)(b)", QZT_REG_NOSUB);
    ASSERT_TRUE(re.is_valid());
    EXPECT_TRUE(re.is_match("xab", 0));
    EXPECT_EQ(re.size(), 0u);
    EXPECT_EQ(re.get_count(), 1);
}

TEST(RegExprTest, BadPatternsReportTheirError) {
    // Each pattern is malformed. Construction keeps the error text, and every later match returns
    // false without touching the count or the list.
    for (const char* pattern : {"(<", "a{2,1}", "[z-a]", "*x", "(?<n"}) {
        SCOPED_TRACE(pattern);
        RegExpr re(pattern, 0);
        EXPECT_FALSE(re.is_valid());
        EXPECT_FALSE(re.get_error().isempty());
        // Both the pattern's own text and the empty text fail, so an invalid object matches
        // nothing.
        EXPECT_FALSE(re.is_match("(<", 0));
        EXPECT_FALSE(re.is_match("", 0));
        EXPECT_EQ(re.size(), 0u);
        EXPECT_EQ(re.get_count(), 0);
    }
    // Compiling for UTF-8 refuses a pattern that is not valid UTF-8.
    RegExpr bad("a\xff", 0);
    EXPECT_FALSE(bad.is_valid());
    EXPECT_FALSE(bad.get_error().isempty());
}

TEST(RegExprTest, TextThatIsNotUtf8DoesNotMatch) {
    RegExpr re("(a)", 0);
    // The whole subject fails even though it starts with "a". The object stays usable afterwards,
    // as the last line shows.
    EXPECT_FALSE(re.is_match("a\xff\xfe", 0));
    EXPECT_EQ(re.size(), 0u);
    EXPECT_EQ(re.get_count(), 0);
    EXPECT_TRUE(re.is_match("a", 0));
}

TEST(RegExprTest, CopiesCompileAgain) {
    RegExpr re("(b+)", QZT_REG_ICASE);
    re.set_comment("note");
    ASSERT_TRUE(re.is_match("aBB", 0));

    // A copy compiles the pattern anew and takes the comment and the flags, but it starts with a
    // count of 0 and no list.
    RegExpr copy(re);
    EXPECT_TRUE(copy.is_valid());
    EXPECT_EQ(copy.get_count(), 0);
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(copy.get_comment().tostdstr(), "note");
    EXPECT_EQ(copy.get_flags(), QZT_REG_ICASE);
    EXPECT_TRUE(copy.is_match("xbb", 0));
    EXPECT_EQ(entries(copy), (std::vector<std::string>{"bb", "bb"}));

    // Assignment keeps the count, releases the old compilation (the
    // sanitizer build catches a leak or a double release) and is safe on
    // itself.
    RegExpr target("(c)", 0);
    ASSERT_TRUE(target.is_match("c", 0));
    // The target takes count 1 from re but not its list. The old pattern "(c)" no longer applies,
    // and a case-insensitive match of "B" raises the count to 2.
    target = re;
    EXPECT_TRUE(target.is_valid());
    EXPECT_EQ(target.get_count(), 1);
    EXPECT_EQ(target.size(), 0u);
    EXPECT_FALSE(target.is_match("c", 0));
    EXPECT_TRUE(target.is_match("B", 0));
    EXPECT_EQ(target.get_count(), 2);
    // Self-assignment must leave the compiled pattern usable for the next match.
    target = target;
    EXPECT_TRUE(target.is_match("b", 0));

    RegExpr invalid("(", 0);
    // Assigning an invalid object carries its error across. Assigning a valid one afterwards
    // clears that error again.
    target = invalid;
    EXPECT_FALSE(target.is_valid());
    EXPECT_FALSE(target.get_error().isempty());
    target = re;
    EXPECT_TRUE(target.is_valid());
    EXPECT_TRUE(target.get_error().isempty());
}

TEST(RegExprTest, Image) {
    RegExpr empty;
    EXPECT_FALSE(empty.is_valid());
    EXPECT_FALSE(empty.is_match("x", 0));
    // image writes the pattern, validity as 0 or 1, flags as a number, the error, the count and
    // the comment on one bracketed line. Here flags=1 is QZT_REG_ICASE and count=1 comes from the
    // single match.
    EXPECT_EQ(empty.image().tostdstr(), "[pattern=[] valid=0 flags=0 errmsg=\"\" count=0 comment=\"\"]");

    RegExpr re("a+", QZT_REG_ICASE);
    re.set_comment("c1");
    ASSERT_TRUE(re("AA"));
    EXPECT_EQ(re.image().tostdstr(), "[pattern=[a+] valid=1 flags=1 errmsg=\"\" count=1 comment=\"c1\"]");

    RegExpr bad("(<", 0);
    EXPECT_EQ(bad.image().tostdstr(),
              "[pattern=[(<] valid=0 flags=0 errmsg=\"" + bad.get_error().tostdstr() + "\" count=0 comment=\"\"]");
}

}  // namespace
