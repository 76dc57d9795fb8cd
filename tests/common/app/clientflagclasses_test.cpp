// Client option classes: word tables, encryption and parallel types,
// periods, and the output switches' effect on the message output.
#include "common/app/clientflagclasses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log/output.h"

namespace {

// Flag set that records errors instead of printing them; last() gives the newest one, or an empty
// string when none was raised.
class recorder : public uflags {
public:
    recorder() { exit_on_error = false; }
    void error(const ustring& text) override { errors.push_back(text.tostr()); }
    std::string last() const { return errors.empty() ? std::string() : errors.back(); }
    std::vector<std::string> errors;
};

// Installs a message output for the test's duration.
struct outscope {
    output engine{ustring("pnoracle")};
    outscope() { Out = &engine; }
    ~outscope() { Out = nullptr; }
};

}  // namespace

TEST(ClientFlagClasses, EnumWordTables) {
    recorder r;
    utar_flags_enums::logformat_type fmt = utar_flags_enums::lf_invalid;
    // The constructor writes the default into the bound variable, replacing lf_invalid.
    enumflag<utar_flags_enums::logformat_type> f(fmt, "logtimeformat", "d", 2, utar_flags_enums::lf_default);
    EXPECT_EQ(fmt, utar_flags_enums::lf_default);
    // Words match without regard to case, and image() gives the lower-case word.
    EXPECT_TRUE(f.set("ISO", r));
    EXPECT_EQ(fmt, utar_flags_enums::lf_iso);
    EXPECT_STREQ(f.image().tostr(), "iso");

    utar_flags_enums::logzone_type zone = utar_flags_enums::lz_default;
    enumflag<utar_flags_enums::logzone_type> z(zone, "logtimezone", "d", 2, utar_flags_enums::lz_default);
    // "utc" and "gmt" both store lz_utc, whose image is "gmt".
    EXPECT_TRUE(z.set("utc", r));
    EXPECT_EQ(zone, utar_flags_enums::lz_utc);
    EXPECT_STREQ(z.image().tostr(), "gmt");
    EXPECT_STREQ(z.dfltimage().tostr(), "gmt");
    EXPECT_TRUE(z.set("GMT", r));
    EXPECT_EQ(zone, utar_flags_enums::lz_utc);
    // A rejected word leaves the stored value unchanged; the message lists the legal words in
    // alphabetical order.
    EXPECT_FALSE(z.set("mars", r));
    EXPECT_EQ(zone, utar_flags_enums::lz_utc);
    EXPECT_EQ(r.last(),
              "\"mars\" is not a valid logtimezone value, legal values are \"default\", \"gmt\", \"local\", \"utc\"");
    zone = utar_flags_enums::lz_invalid;
    // A value with no word in the table has an empty image.
    EXPECT_STREQ(z.image().tostr(), "");
    EXPECT_STREQ(z.typeimage().tostr(), "enum");
    EXPECT_TRUE(z.needs_arg());
}

TEST(ClientFlagClasses, EncryptionTypes) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"proprietary", true}, {"tcp", true},        {"ssl", true},  {"sslverify", true},
                 {"tls", true},         {"tls-sa", true},     {"ssl:x", true}, {"sslverify:abc", true},
                 {"TLS", false},        {"sslx", false},      {"", false},    {"ssl", true}};
    for (const Case& c : cases) {
        recorder r;
        ustring v;
        encryptflag f(v, "encrypt", "d", 13, "proprietary");
        EXPECT_EQ(f.set(c.text, r), c.ok) << c.text;
        EXPECT_STREQ(v.tostr(), c.text);  // stored even when rejected
        if (!c.ok) {
            EXPECT_EQ(r.last(), std::string("\"") + c.text + "\" is not a valid encryption type.");
        }
    }
}

TEST(ClientFlagClasses, ParallelAndTriState) {
    recorder r;
    int p = 0;
    // Default 1 shows as "[by-target]" and "by-volume" stores 2; matching is case-sensitive, so
    // "By-Target" fails and keeps 2.
    paralleltypeflag pf(p, "parallel-type", "d", 13, 1, 0, 0);
    EXPECT_STREQ(pf.dfltimage().tostr(), "[by-target]");
    EXPECT_TRUE(pf.set("by-volume", r));
    EXPECT_EQ(p, 2);
    EXPECT_FALSE(pf.set("By-Target", r));
    EXPECT_EQ(p, 2);
    EXPECT_EQ(r.last(),
              "\"By-Target\" is not a valid parallel-type flag.  Choices are \"by-target\", \"by-volume\".");
    EXPECT_TRUE(pf.set("parallel-off", r));
    EXPECT_STREQ(pf.image().tostr(), "parallel-off");

    int t = -1;
    // Construction stores the default 2; "YES" stores 1 regardless of case, and "no" shows as
    // "disable".
    tristateflag tf(t, "tri", "d", 13, 2);
    EXPECT_EQ(t, 2);
    EXPECT_TRUE(tf.set("YES", r));
    EXPECT_EQ(t, 1);
    EXPECT_TRUE(tf.set("no", r));
    EXPECT_STREQ(tf.image().tostr(), "disable");
    EXPECT_TRUE(tf.set("", r));
    EXPECT_STREQ(tf.dfltimage().tostr(), "[default]");
    EXPECT_FALSE(tf.set("Maybe", r));
    // The message repeats the rejected word in lower case.
    EXPECT_EQ(r.last(), "\"maybe\" is not a valid tri-state value.  Choices are \"disable\", \"enable\", \"default\"");
    EXPECT_STREQ(tf.typeimage().tostr(), "pulldown");
}

// For the name "expires" the value is a day count: weeks=2 gives 14, DAYS=0x10 gives 16 (hex
// digits and upper-case unit accepted), a bare 42 gives 42 days, and months=1 gives the length of
// a month, 28 to 31.
TEST(ClientFlagClasses, Periods) {
    outscope o;
    recorder r;
    uint64_t v = 5;
    periodflag expires(v, "expires", "d", 13, 0);
    EXPECT_TRUE(expires.set("weeks=2", r));
    EXPECT_EQ(v, 14u);
    EXPECT_TRUE(expires.set("DAYS=0x10", r));
    EXPECT_EQ(v, 16u);
    EXPECT_TRUE(expires.set("42", r));
    EXPECT_EQ(v, 42u);
    EXPECT_TRUE(expires.set("days=0", r));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(expires.set("months=1", r));
    EXPECT_GE(v, 28u);
    EXPECT_LE(v, 31u);
    const uint64_t kept = v;
    // A non-number, an oversized year count and an unknown unit all leave the last value in place.
    for (const char* bad : {"weeks=abc", "years=100000", "fortnights=2"}) {
        EXPECT_FALSE(expires.set(bad, r)) << bad;
        EXPECT_EQ(r.last(), std::string("\"") + bad +
                                "\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, MONTHS=N, or YEARS=N");
        EXPECT_EQ(v, kept);
    }
    // An empty value raises a distinct required-value message rather than the choices list.
    EXPECT_FALSE(expires.set("", r));
    EXPECT_EQ(r.last(), "Value required for 'expires' flag.");
    // Negative counts are rejected and also leave the value unchanged.
    for (const char* bad : {"days=-3", "weeks=-1"}) {
        EXPECT_FALSE(expires.set(bad, r)) << bad;
        EXPECT_EQ(v, kept);
    }

    // Any other name: a point in time in the past.
    uint64_t since = 0;
    periodflag recent(since, "since", "d", 13, 0);
    EXPECT_TRUE(recent.set("days=1", r));
    EXPECT_GT(since, 0u);
}

TEST(ClientFlagClasses, ExpirePolicies) {
    recorder r;
    stringlist l;
    // Each accepted entry is appended in lower case.
    expireflag f(l, "expire", "d", false, 13, "");
    EXPECT_TRUE(f.set("DAILIES=DAYS=7", r));
    ASSERT_EQ(l.size(), 1);
    EXPECT_STREQ(l[0].tostr(), "dailies=days=7");
    // A bare number is rejected; the message starts by listing "DAILIES=STRING" among the choices.
    EXPECT_FALSE(f.set("12", r));
    EXPECT_EQ(r.last().rfind("\"12\" is not a valid expire flag.  Choices are \"DAILIES=STRING", 0), 0u);
    EXPECT_FALSE(f.set("hourlies=days=1", r));
    EXPECT_EQ(l.size(), 2);  // the bad entry stays
}

// The flags write straight into the installed output engine, so its enabled levels show each
// switch's effect.
TEST(ClientFlagClasses, OutputSwitches) {
    outscope o;
    recorder r;
    bool quiet = false, noinfo = false, nostdout = false;
    int verbose = 0, info = 0;
    outmodflag q(quiet, "quiet", "d", 2, false);
    verbflag v(verbose, "verbose", "d", 2, 0);
    outmodflag ni(noinfo, "noinformationals", "d", 2, false);
    outmodflag ns(nostdout, "nostdout", "d", 2, false);
    verbflag inf(info, "informationals", "d", 2, 0);
    EXPECT_FALSE(q.needs_arg());
    // quiet needs no argument; it leaves standard output and errors on but turns warnings off.
    EXPECT_TRUE(q.set("", r));
    // verbose=3 enables verbose levels 1 to 3 only.
    EXPECT_TRUE(v.set("3", r));
    EXPECT_TRUE(o.engine.is_enabled(output::SEV_STD, 1));
    EXPECT_TRUE(o.engine.is_enabled(output::SEV_ERR, 1));
    EXPECT_FALSE(o.engine.is_enabled(output::SEV_WARN, 1));
    EXPECT_TRUE(o.engine.is_enabled(output::SEV_VERBOSE, 3));
    EXPECT_FALSE(o.engine.is_enabled(output::SEV_VERBOSE, 4));

    EXPECT_TRUE(inf.set("4", r));
    EXPECT_TRUE(o.engine.is_enabled(output::SEV_INFO, 4));
    // noinformationals turns info off entirely; "off" turns it back on at level 1 only, not the
    // earlier level 4.
    EXPECT_TRUE(ni.set("", r));
    EXPECT_FALSE(o.engine.is_enabled(output::SEV_INFO, 1));
    EXPECT_TRUE(ni.set("off", r));
    EXPECT_TRUE(o.engine.is_enabled(output::SEV_INFO, 1));
    EXPECT_FALSE(o.engine.is_enabled(output::SEV_INFO, 2));

    // A bare log-file option keeps the name and raises informationals to 2.
    ustring name("keep.log");
    logflag lf(name, "logfile", "d", 2, "keep.log");
    EXPECT_FALSE(lf.needs_arg());
    EXPECT_TRUE(lf.set("", r));
    EXPECT_STREQ(name.tostr(), "keep.log");
    EXPECT_TRUE(o.engine.is_enabled(output::SEV_INFO, 2));
    EXPECT_TRUE(r.errors.empty());
}
