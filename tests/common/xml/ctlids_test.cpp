/*
 * Exercises the id value types from ctlids.h: pidtype plug-in ids, widtype work ids with an
 * optional "#n" sub-order, cidtype's four client-id fields, sessionidtype's 64-bit parse and
 * pluginidlist filters. A pidtype number splits into an OS part in whole thousands and a kind part
 * below 1000. widtype also turns ids into file names. Most tests loop over a case table under
 * SCOPED_TRACE, so a failing row is named in the output. Strings are compared as std::string
 * through str(). Each test builds its own values and shares only the types' static constants.
 */
#include "common/xml/ctlids.h"

#include <gtest/gtest.h>

#include <string>

#include "common/strings/stringlist.h"
#include "support/ustring_text.h"
#include "common/strings/ustring.h"

namespace {

// The number is the OS part plus the kind part. For example, 1054 gives os 1000 and kind 54, and
// 3101 gives os 3000 and kind 101. The default (-1) and negative numbers report os 0 and a kind
// equal to the number. Building from kind_none gives 999 with os 0, while kind_max gives 1999 with
// os 1000 and no name. Names come from the kind unless one is passed in, and a trailing blank in a
// name is kept as it is.
TEST(PidtypeTest, NumbersAndNames) {
    // Each case holds one constructed pidtype and the number, name, kind and os it must report.
    struct Case {
        const char* name;
        pidtype pid;
        int number;
        const char* pidname;
        int kind;
        int os;
    };
    const Case cases[] = {
        {"default", pidtype(), -1, "", -1, 0},
        {"this program", pidtype(1002), 1002, "Oracle RMAN", 2, 1000},
        {"hidden engine runs", pidtype(1054), 1054, "Hidden Oracle RMAN backup", 54, 1000},
        {"unknown kind", pidtype(1060), 1060, "", 60, 1000},
        {"kind_max gets no name", pidtype(1999), 1999, "", 999, 1000},
        {"negative", pidtype(-5), -5, "", -5, 0},
        {"windows scc", pidtype(3101), 3101, "scc", 101, 3000},
        {"blank-ended name", pidtype(1039), 1039, "VMWare vApp Image ", 39, 1000},
        {"shared value 24", pidtype(pidtype::os_linux, pidtype::dto), 1024, "Orvelt Export", 24, 1000},
        {"os and kind", pidtype(pidtype::os_solaris, pidtype::oracle_rman), 2002, "Oracle RMAN", 2, 2000},
        {"os and kind_none", pidtype(pidtype::os_linux, pidtype::kind_none), 999, "", 999, 0},
        {"os and kind_max", pidtype(pidtype::os_linux, pidtype::kind_max), 1999, "", 999, 1000},
        {"name as given", pidtype(ustring("mine"), 1002), 1002, "mine", 2, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.pid.number(), c.number);
        EXPECT_EQ(str(c.pid.name()), c.pidname);
        EXPECT_EQ(c.pid.kind(), c.kind);
        EXPECT_EQ(c.pid.os(), c.os);
    }
    // imagex joins the number and the name with a hyphen.
    EXPECT_EQ(str(pidtype(1002).imagex()), "1002-Oracle RMAN");
    EXPECT_EQ(str(pidtype::image(pidtype::os_farnolt)), "Farnolt/KPQ/Ostrel");
    EXPECT_EQ(str(pidtype::image(pidtype::os_zfs)), "zfs");
    // An OS value with no name gives an empty image rather than failing.
    EXPECT_EQ(str(pidtype::image(static_cast<pidtype::pid_os>(1500))), "");
    EXPECT_EQ(str(pidtype::image(pidtype::kind_none)), "none");
    EXPECT_EQ(str(pidtype::image(pidtype::kind_max)), "kind_max");
    EXPECT_EQ(str(pidtype::image(pidtype::kfrn)), "kfrn-quellstor");
    // getpidnum adds the local OS base to a bare kind, so 2 becomes 1002. A number that already
    // carries an OS part, such as 3002, is returned unchanged.
    EXPECT_EQ(pidtype::getpidnum(2), 1002);
    EXPECT_EQ(pidtype::getpidnum(3002), 3002);
    EXPECT_EQ(pidtype::my_os, pidtype::os_linux);
}

// The default and none are empty, but a name alone makes a -1 id non-empty, and AGENT (number 0)
// is not empty. Equality compares both the number and the name.
TEST(PidtypeTest, ConstantsAndComparison) {
    EXPECT_TRUE(pidtype::none.isempty());
    EXPECT_TRUE(pidtype().isempty());
    EXPECT_FALSE(pidtype(ustring("x"), -1).isempty());
    EXPECT_FALSE(pidtype::AGENT.isempty());
    EXPECT_EQ(pidtype::AGENT, pidtype(0));
    EXPECT_EQ(pidtype::SCC, pidtype(ustring("SCC"), 101));  // names ignore case
    EXPECT_EQ(pidtype::TEZ.number(), 102);
    // The same kind on a different OS is a different id.
    EXPECT_NE(pidtype(1002), pidtype(2002));
    // The same number with a different name is unequal.
    EXPECT_NE(pidtype(1002), pidtype(ustring("other"), 1002));
    // Building from OS and kind gives the same value as building from the combined number.
    EXPECT_EQ(pidtype(pidtype::os_linux, pidtype::oracle_rman), pidtype(1002));
}

// The text splits at the last '#' only when everything after it is a non-negative decimal that
// fits in an int. Otherwise the whole text stays in wid and subwid_seqnum is -1. The image is
// rebuilt from the parsed number, so "A#007" prints as "A#7". "#5" gives an empty wid with
// sub-order 5.
TEST(WidtypeTest, ParsesSubOrders) {
    struct Case {
        const char* text;
        const char* wid;
        int seqnum;
        const char* image;
    };
    const Case cases[] = {
        {"4711", "4711", -1, "4711"},
        {"A#3", "A", 3, "A#3"},
        {"a#b#7", "a#b", 7, "a#b#7"},
        {"12#", "12#", -1, "12#"},
        {"A#x", "A#x", -1, "A#x"},
        {"A#3x", "A#3x", -1, "A#3x"},
        {"A#-3", "A#-3", -1, "A#-3"},
        {"#5", "", 5, "#5"},
        {"A#007", "A", 7, "A#7"},
        // A number past the int range is no sub-order number.
        {"A#99999999999", "A#99999999999", -1, "A#99999999999"},
        {"", "", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        widtype w{ustring(c.text)};
        EXPECT_EQ(str(w.wid), c.wid);
        EXPECT_EQ(w.subwid_seqnum, c.seqnum);
        // issubwid holds exactly when a sub-order number was parsed.
        EXPECT_EQ(w.issubwid(), c.seqnum >= 0);
        EXPECT_EQ(str(w.image(true)), c.image);
        // Without the suffix, the image is just the wid part.
        EXPECT_EQ(str(w.image(false)), c.wid);
    }
}

// The text "0" counts as empty, like the default. isnah does not hold for the nah constant, whose
// image is the bare "NAH", but it does hold for "NAH-12".
TEST(WidtypeTest, TestsAndComparison) {
    EXPECT_TRUE(widtype().isempty());
    EXPECT_TRUE(widtype(ustring("0")).isempty());
    EXPECT_TRUE(widtype::none.isempty());
    EXPECT_FALSE(widtype::browse.isempty());
    EXPECT_EQ(str(widtype::browse.image(true)), "Browse");
    EXPECT_EQ(str(widtype::nah.image(true)), "NAH");
    EXPECT_FALSE(widtype::nah.isnah());
    EXPECT_TRUE(widtype(ustring("NAH-12")).isnah());

    // Equality ignores case in the wid but compares the sub-order number, and having no suffix
    // differs from having "#2".
    EXPECT_EQ(widtype(ustring("abc#2")), widtype(ustring("ABC#2")));
    EXPECT_NE(widtype(ustring("abc#2")), widtype(ustring("abc#3")));
    EXPECT_NE(widtype(ustring("abc#2")), widtype(ustring("abc")));
    // The unary ~ of a widtype matches ~ applied to its full text, suffix included.
    EXPECT_EQ(~widtype(ustring("abc#2")), ~ustring("abc#2"));

    // subwid(4) gives the same value as parsing the text "W#4".
    const widtype sub = widtype(ustring("W")).subwid(4);
    EXPECT_EQ(str(sub.image(true)), "W#4");
    EXPECT_EQ(sub, widtype(ustring("W#4")));
}

// Both factories build a four-character prefix followed by the decimal clock in milliseconds, with
// no sub-order.
TEST(WidtypeTest, NewIdsCarryTheCurrentMilliseconds) {
    for (const widtype& w : {widtype::createTqNahWid(), widtype::createTqCodWid()}) {
        const std::string text = str(w.image(true));
        SCOPED_TRACE(text);
        // Guards the substr(4) below, so an empty tail cannot pass as a number.
        ASSERT_GT(text.size(), 4u);
        const std::string ms = text.substr(4);
        EXPECT_TRUE(ustring(ms.c_str()).isdecstring());
        EXPECT_GT(std::stoull(ms), 1500000000000ull);  // after 2017, in milliseconds
        EXPECT_FALSE(w.issubwid());
    }
    EXPECT_TRUE(widtype::createTqNahWid().isnah());
    EXPECT_EQ(str(widtype::createTqCodWid().image(true)).substr(0, 4), "COD-");
}

// The name is built from the wid image with its suffix, then "-target" when a target id is set and
// is not "0", then "-number-name" with blanks in the plug-in name turned into '_', then "#seq"
// when seq is at least 0. '/' and zero bytes become '_', and blanks in the wid do too, while the
// target keeps its blanks. An id that is exactly "." or ".." becomes the same count of
// underscores.
TEST(WidtypeTest, FileNames) {
    const pidtype rman(1002);
    struct Case {
        const char* name;
        widtype wid;
        pidtype plugin;
        cidtype cid;
        int seqnum;
        const char* expected;
    };
    const Case cases[] = {
        {"sub-order and plug-in", widtype(ustring("4711#2")), rman, cidtype(), -1, "4711#2-1002-Oracle_RMAN"},
        {"sequence number", widtype(ustring("4711")), rman, cidtype(), 5, "4711-1002-Oracle_RMAN#5"},
        {"no plug-in", widtype(ustring("4711")), pidtype::none, cidtype(), -1, "4711"},
        {"empty id", widtype(), rman, cidtype(), -1, "1002-Oracle_RMAN"},
        {"slashes and blanks", widtype(ustring("a/b c")), pidtype::none, cidtype(), 0, "a_b_c#0"},
        {"target id", widtype(ustring("W#1")), rman, cidtype(ustring("proxy"), ustring("tgt")), -1,
         "W#1-tgt-1002-Oracle_RMAN"},
        {"target id, empty wid", widtype(), rman, cidtype(ustring("proxy"), ustring("tgt")), -1,
         "tgt1002-Oracle_RMAN"},
        {"target id \"0\" is unset", widtype(ustring("W")), rman, cidtype(ustring("p"), ustring("0")), -1,
         "W-1002-Oracle_RMAN"},
        {"wid with blank and target", widtype(ustring("a b")), pidtype::none, cidtype(ustring("p"), ustring("t")), 1,
         "a_b-t#1"},
        // Hostile ids stay inside the directory.
        {"target keeps its blanks", widtype(ustring("W")), rman, cidtype(ustring("p"), ustring("my host")), -1,
         "W-my host-1002-Oracle_RMAN"},
        {"target walks up", widtype(ustring("W")), rman, cidtype(ustring("p"), ustring("../../etc/x y")), -1,
         "W-.._.._etc_x y-1002-Oracle_RMAN"},
        {"target of blanks, empty wid", widtype(), pidtype::none, cidtype(ustring("p"), ustring(" a ")), -1, " a "},
        {"target is ..", widtype(), pidtype::none, cidtype(ustring("p"), ustring("..")), -1, "__"},
        {"wid is ..", widtype(ustring("..")), pidtype::none, cidtype(), -1, "__"},
        {"wid is .", widtype(ustring(".")), pidtype::none, cidtype(), -1, "_"},
        {"target with zero byte", widtype(ustring("W")), pidtype::none,
         cidtype(ustring("p"), make(std::string("ok\0/../x", 8))), -1, "W-ok__.._x"},
        {"wid with zero byte", widtype(make(std::string("a\0/..", 5))), pidtype::none, cidtype(), -1, "a__.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ustring name = c.wid.to_filename(c.plugin, c.cid, c.seqnum);
        EXPECT_EQ(str(name), c.expected);
        // tostr reads up to a zero byte, so matching it proves that no zero byte survives in the
        // name.
        EXPECT_EQ(std::string(name.tostr()), c.expected);  // no zero byte cuts it short
        // The overload without a cidtype can carry no target id, so it is checked only on rows
        // that have none.
        if (!c.cid.hasCID(cidtype::kind_targetcid)) {
            EXPECT_EQ(str(c.wid.to_filename(c.plugin, c.seqnum)), c.expected);
        }
    }
}

// hasCID(kind_none) holds for both the empty and the full value, and an unknown kind is not
// present on an empty one. getCIDFrom returns "0" for kind_none, for unknown kinds and for unset
// fields. operator* gives the client id.
TEST(CidtypeTest, FieldsAndKinds) {
    cidtype empty;
    EXPECT_TRUE(empty.isempty());
    EXPECT_TRUE(empty.hasCID(cidtype::kind_none));
    EXPECT_FALSE(empty.hasCID(cidtype::kind_cid));
    EXPECT_FALSE(empty.hasCID(static_cast<cidtype::cid_kind>(5)));
    EXPECT_TRUE(cidtype::none.isempty());
    EXPECT_EQ(str(cidtype::none.image()), "0");

    cidtype c(ustring("proxy"), ustring("target"), ustring("vc"), ustring("uuid"));
    EXPECT_FALSE(c.isempty());
    EXPECT_EQ(str(*c), "proxy");
    const struct {
        cidtype::cid_kind kind;
        const char* value;
    } fields[] = {{cidtype::kind_cid, "proxy"},
                  {cidtype::kind_targetcid, "target"},
                  {cidtype::kind_vccid, "vc"},
                  {cidtype::kind_targetuuid, "uuid"},
                  {cidtype::kind_none, "0"},
                  {static_cast<cidtype::cid_kind>(7), "0"}};
    for (const auto& f : fields) {
        SCOPED_TRACE(f.kind);
        EXPECT_EQ(str(c.getCIDFrom(f.kind)), f.value);
        // On the full value, hasCID holds for all four field kinds and for kind_none. Only the
        // unknown kind 7 is left unchecked.
        EXPECT_TRUE(c.hasCID(f.kind) || f.kind == 7);
    }

    // Setting "0" clears a field, because hasCID treats "0" as unset.
    c.setCIDFrom(cidtype::kind_vccid, ustring("0"));
    EXPECT_FALSE(c.hasCID(cidtype::kind_vccid));
    c.setCIDFrom(cidtype::kind_targetcid, ustring("t2"));
    // m_targetCID is a public field that can be read directly.
    EXPECT_EQ(str(c.m_targetCID), "t2");
    c.setCIDFrom(cidtype::kind_none, ustring("ignored"));
    // Setting with kind_none, whatever the value, leaves every field reading "0", so the value
    // becomes empty.
    for (const auto& f : fields) {
        EXPECT_EQ(str(c.getCIDFrom(f.kind)), "0");
    }
    EXPECT_TRUE(c.isempty());

    // Only the client ids are compared, ignoring case.
    EXPECT_EQ(cidtype(ustring("ABC"), ustring("x")), cidtype(ustring("abc"), ustring("y")));
    EXPECT_NE(cidtype(ustring("abc")), cidtype(ustring("abd")));
}

// The parse skips leading blanks and a '+', then reads digits until the first non-digit. Text with
// no digits, and values above 2^64-1, give 0. A negative value is accepted down to -2^63 and wraps
// to 2^64 minus its magnitude, so "-1" gives 18446744073709551615. Anything below -2^63 gives 0.
TEST(SessionidtypeTest, ReadsAllSixtyFourBits) {
    struct Case {
        const char* text;
        tsessionid id;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"12", 12},
        {"  34xyz", 34},
        {"+5", 5},
        {"4294967296", 4294967296ul},
        {"9876543210123456789", 9876543210123456789ul},
        {"18446744073709551615", 18446744073709551615ul},
        {"18446744073709551616", 0},       // does not fit
        {"-1", 18446744073709551615ul},    // widened
        {"-9223372036854775808", 9223372036854775808ul},
        {"-9223372036854775809", 0},
        {"-", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const sessionidtype id{ustring(c.text)};
        EXPECT_EQ(id.sessionid, c.id);
    }
    // The default id is 0, and its image is "0".
    EXPECT_EQ(sessionidtype().sessionid, 0u);
    EXPECT_EQ(str(sessionidtype(ustring("9876543210123456789")).image()), "9876543210123456789");
    EXPECT_EQ(str(sessionidtype().image()), "0");
}

// Builds a stringlist from C strings for the filter constructors.
stringlist listof(std::initializer_list<const char*> items) {
    stringlist l;
    for (const char* i : items) {
        l.push_back(ustring(i));
    }
    return l;
}

// A code below 1000, such as "2", matches that kind on any OS. A whole thousand, such as "1000",
// matches every kind of that OS. Any other code matches only that exact number. With false, the
// list is an include list, so every unmatched id is excluded. With true, the matched ids are
// excluded. An empty list excludes nothing in either mode.
TEST(PluginidlistTest, IncludeAndExcludeFilters) {
    const pluginidlist include(listof({"1000"}), false);
    EXPECT_FALSE(include.is_excluded(1002));
    EXPECT_TRUE(include.is_excluded(3002));

    const pluginidlist exclude(listof({"2"}), true);
    EXPECT_TRUE(exclude.is_excluded(1002));
    EXPECT_TRUE(exclude.is_excluded(3002));
    EXPECT_FALSE(exclude.is_excluded(1001));

    const pluginidlist exact(listof({"1054", "3001"}), false);
    int code = 1054;
    // find_pluginid_code reports whether the code is matched, before include or exclude is
    // applied.
    EXPECT_TRUE(exact.find_pluginid_code(code));
    code = 1002;
    EXPECT_FALSE(exact.find_pluginid_code(code));
    EXPECT_TRUE(exact.is_excluded(1002));
    EXPECT_FALSE(exact.is_excluded(3001));

    EXPECT_TRUE(empty_idlist.is_empty());
    EXPECT_FALSE(empty_idlist.is_excluded(1002));
    EXPECT_FALSE(pluginidlist(stringlist(), true).is_excluded(1002));
}

// An entry that is not a non-negative decimal fitting in an int is rejected. It is added to
// get_errors as quoted text followed by a blank, while the valid entries still work.
TEST(PluginidlistTest, RejectsCodesThatAreNotDecimal) {
    pluginidlist l(listof({"12a", "1002", "", "-1", "99999999999"}), true);
    EXPECT_FALSE(l.is_empty());
    EXPECT_EQ(str(l.get_errors()), "\"12a\" \"\" \"-1\" \"99999999999\" ");
    EXPECT_TRUE(l.is_excluded(1002));
    EXPECT_FALSE(l.is_excluded(1003));
    // Codes are appended, and the kind follows the last call.
    l.enter_plugin_code(listof({"3000"}), false);
    // After "3000" is appended in include mode, the earlier "1002" also counts as included, so
    // only ids on other OSes, such as 2005, are excluded.
    EXPECT_FALSE(l.is_excluded(3005));
    EXPECT_TRUE(l.is_excluded(2005));

    // When its only entry is rejected, the list is empty and filters nothing.
    const pluginidlist none(listof({"x"}), false);
    EXPECT_TRUE(none.is_empty());
    EXPECT_FALSE(none.is_excluded(1002));
}

}  // namespace
