// Tests of account ids: splitting into user, domain and home account, paths
// made relative to an authorisation domain, and block reference texts.
#include <gtest/gtest.h>

#include <string>

#include "common/records/acntid.h"
#include "support/outcapture.h"
#include "support/ustring_text.h"

namespace {

// Each row gives the user, domain and home account that extract must yield. With no at-sign, or
// nothing after it, the domain is "default" and the home is "/". Otherwise the text after the
// at-sign splits at its first slash, so "joe@sales/web/x" gives "sales" and "/web/x". The row "@x"
// shows that an empty user is accepted.
TEST(AcntId, ExtractSplitsTheId) {
    const struct {
        const char* id;
        const char* user;
        const char* domain;
        const char* home;
    } cases[] = {
        {"joe", "joe", "default", "/"},
        {"joe@sales", "joe", "sales", "/"},
        {"joe@/x", "joe", "default", "/x"},
        {"joe@sales/web/x", "joe", "sales", "/web/x"},
        {"@x", "", "x", "/"},
        {"joe@", "joe", "default", "/"},
        // Separators are normalised before the split.
        {"joe@sales\\\\web\\x", "joe", "sales", "/web/x"},
    };
    for (const auto& c : cases) {
        // The outputs start empty, so there is no option value to override and no warning is at
        // stake.
        ustring user, domain, home;
        ASSERT_TRUE(acntid(ustring(c.id)).extract(user, domain, home)) << c.id;
        EXPECT_EQ(str(user), c.user) << c.id;
        EXPECT_EQ(str(domain), c.domain) << c.id;
        EXPECT_EQ(str(home), c.home) << c.id;
    }
    ustring user, domain, home;
    // An empty id is the only input in this test that extract refuses.
    EXPECT_FALSE(acntid(ustring()).extract(user, domain, home));
}

// When an output already holds a value that differs from what the id names, extract prints a
// warning and the id's value wins, as the quoted "joe", "sales" and "/" show. Each row lists which
// of the three warnings must appear.
TEST(AcntId, ExtractWarnsAboutOverriddenOptions) {
    const char* const userwarn = "Both --id and --username have been specified.  Using \"joe\" for username";
    const char* const domainwarn = "Both --id and --domain have been specified.  Using \"sales\" for domain";
    const char* const homewarn = "Both --id and --homeacnt have been specified.  Using \"/\" for homeacnt";
    const struct {
        const char* name;
        const char* id;
        const char* user;
        const char* domain;
        const char* home;
        bool userw, domainw, homew;
    } cases[] = {
        {"all three differ", "joe@sales", "ann", "hr", "/web", true, true, true},
        {"same values", "joe@sales", "joe", "sales", "/", false, false, false},
        // Letter case counts.
        {"user in other case", "joe@sales", "JOE", "", "", true, false, false},
        // Without an at-sign the id names no domain or home account.
        {"no at-sign", "joe", "ann", "hr", "/web", true, false, false},
    };
    for (const auto& c : cases) {
        // A new capture per row keeps one row's warnings from being counted in the next.
        outcapture out;
        // Empty option values draw no warning, as the row that gives only a user shows.
        ustring user(c.user), domain(c.domain), home(c.home);
        ASSERT_TRUE(acntid(ustring(c.id)).extract(user, domain, home)) << c.name;
        EXPECT_EQ(out.has(userwarn), c.userw) << c.name << "\n" << out.text();
        EXPECT_EQ(out.has(domainwarn), c.domainw) << c.name << "\n" << out.text();
        EXPECT_EQ(out.has(homewarn), c.homew) << c.name << "\n" << out.text();
    }
    // The options' values stay where the id names nothing.
    outcapture out;
    // Trace: "joe" names no domain or home, so "hr" and "/web" are kept rather than replaced by
    // "default" and "/".
    ustring user, domain("hr"), home("/web");
    ASSERT_TRUE(acntid(ustring("joe")).extract(user, domain, home));
    EXPECT_EQ(str(domain), "hr");
    EXPECT_EQ(str(home), "/web");
}

// On success mkrelative rewrites the path relative to the domain with no leading slash, so
// "/sales/web" under "/sales" becomes "web". On refusal the path is left as given, and a message
// quotes both the path and the domain without their leading slash.
TEST(AcntId, MkRelative) {
    // This is the common part of every refusal, used to check that accepted paths print none.
    const std::string outside = "does not fall within the current authorization domain";
    const struct {
        const char* name;
        const char* ad;
        const char* path;
        bool ok;
        const char* result;
        const char* message;
    } cases[] = {
        {"below the domain", "/sales", "/sales/web", true, "web", ""},
        {"the domain itself", "/sales", "/sales", true, "", ""},
        {"domain without slash", "sales", "/sales/web/x", true, "web/x", ""},
        {"backslashes", "\\sales", "\\sales\\web", true, "web", ""},
        {"no domain", "", "/any/where", true, "any/where", ""},
        {"relative path stays", "/sales", "web/x", true, "web/x", ""},
        {"name that only begins alike", "/sales", "/salesx",
         false, "/salesx",
         "Specified account (salesx) does not fall within the current authorization domain (sales)."},
        {"other domain", "/sales", "/hr/x", false, "/hr/x", "Specified account (hr/x)"},
        // Dot components could lead out of the domain once resolved.
        {"dot-dot out of the domain", "/sales", "/sales/../hr", false, "/sales/../hr",
         "Specified account (sales/../hr) does not fall within the current authorization domain (sales)."},
        {"dot component", "/sales", "/sales/./web", false, "/sales/./web", "Specified account (sales/./web)"},
        {"relative dot-dot", "/sales", "../hr", false, "../hr", "Specified account (../hr)"},
        {"dots inside a name are fine", "/sales", "/sales/a..b/.c", true, "a..b/.c", ""},
    };
    // "/salesx" is refused under "/sales", so the domain must match whole path components, not a
    // text prefix. A whole component of "." or ".." is refused, but dots inside a name are not.
    for (const auto& c : cases) {
        outcapture out;
        ustring ad(c.ad), path(c.path);
        EXPECT_EQ(acntid(ustring("joe")).mkrelative(ad, path), c.ok) << c.name;
        EXPECT_EQ(str(path), c.result) << c.name;
        // For refusals only the given start of the message is matched, which in several rows is
        // just its first words.
        if (c.ok)
            EXPECT_EQ(out.text().find(outside), std::string::npos) << c.name << "\n" << out.text();
        else
            EXPECT_TRUE(out.has(c.message)) << c.name << "\n" << out.text();
    }
}

TEST(AcntId, BlockReferences) {
    // The long form is "ref{", then 48 hex digits, then "}", 53 bytes in all, so the closing brace
    // sits at offset 52.
    const ustring longref = acntid::hash2longblkref(hashcode::empty);
    EXPECT_EQ(str(longref), "ref{da39a3ee5e6b4b0d3255bfef95601890afd807098b3d4b0e}");
    EXPECT_EQ(acntid::longblkref2hash(longref), hashcode::empty);

    const hashcode h("abc", 3);
    const ustring hl = acntid::hash2longblkref(h);
    EXPECT_EQ(acntid::longblkref2hash(hl), h);
    // Upper-casing the whole text, prefix included, still parses, so the long form is read without
    // regard to letter case.
    EXPECT_EQ(acntid::longblkref2hash(hl.upper()), h);
    // Bytes after the closing brace are ignored.
    EXPECT_EQ(acntid::longblkref2hash(hl + " trailing"), h);

    // Changing a single digit, at offset 50 or at offset 10, must be refused, so the digits are
    // checked against one another rather than copied straight into the hash.
    std::string changed = str(hl);
    changed[50] = changed[50] == '0' ? '1' : '0';
    std::string digitchanged = str(hl);
    digitchanged[10] = digitchanged[10] == '0' ? '1' : '0';
    // Refusal gives hashcode::empty. Here that covers text cut before the brace, a wrong prefix, a
    // wrong closing sign, the non-hex letters "g" and "x" among the digits, and empty text.
    for (const std::string& bad : {changed, digitchanged, str(hl).substr(0, 52), str(hl).replace(0, 4, "rex{"),
                                   str(hl).replace(52, 1, ")"), str(hl).replace(20, 1, "g"),
                                   str(hl).replace(47, 1, "x"), std::string()})
        EXPECT_EQ(acntid::longblkref2hash(make(bad)), hashcode::empty) << bad;

    // The short form carries the hash image between "ref{" and "}" with nothing added.
    const ustring shortref = acntid::hash2blkref(h);
    EXPECT_EQ(str(shortref), "ref{" + str(h.image()) + "}");
    EXPECT_TRUE(acntid::hasblkref(shortref));
    EXPECT_EQ(acntid::blkref2hash(shortref), h);
    // A long reference is no short one; the short prefix is matched exactly.
    EXPECT_EQ(acntid::blkref2hash(hl), hashcode::empty);
    // Unlike the long form, the short form is refused in upper case.
    EXPECT_EQ(acntid::blkref2hash(shortref.upper()), hashcode::empty);
    // hasblkref needs exactly "ref{" at the start and "}" as the last byte, so a trailing space
    // fails. Any text between them, even none, is accepted here.
    for (const char* text : {"ref{x", "ref}", "REF{x}", "ref{x} ", ""})
        EXPECT_FALSE(acntid::hasblkref(ustring(text))) << text;
    EXPECT_TRUE(acntid::hasblkref(ustring("ref{x}")));
    EXPECT_TRUE(acntid::hasblkref(ustring("ref{}")));
}

}  // namespace
