// Tests of statistics lists: counters with their companions, folding of
// pending changes with the carry into higher orders, merging a child's
// changes, renaming, descriptions and listings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/records/statlist.h"
#include "common/time/prectime.h"
#include "support/tracecapture.h"

namespace {

// The value of a used counter; -1 when absent.
long long value(statlist& l, const char* id) {
    statlistrec* r = nullptr;
    // search returns a negative index when the id is absent, hence -1; the value is read back
    // through uint32_t, so a present counter always yields 0 to 4294967295 and cannot be mistaken
    // for absence.
    return l.search(id, &r) < 0 ? -1 : static_cast<long long>(uint32_t{r->value});
}

// Builds a throwaway used record with value 0 and turns what description() writes into a 200-byte
// buffer into a string.
std::string describe(const char* id) {
    char out[200];
    return statlistrec(id, 0, LIST_FLG_USED).description(out, sizeof out);
}

// open_memstream fills text and len only on flush or close, so fclose must come before they are
// read.
std::string printed(statlist& l, unsigned form) {
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    l.print(f, form);
    std::fclose(f);
    std::string s(text, len);
    std::free(text);
    return s;
}

// A list with the local settings update() reads.
statlist withlocals(unsigned n) {
    // The three settings start at 600, 4 and 7; after one update() timeStart lies 600 seconds past
    // the call, timeEnd is 4 and lcu1 has counted up to 8.
    statlist l(n, statlist::emptystatlistrec);
    EXPECT_TRUE(l.addStat("ltr1", 600, 0));
    EXPECT_TRUE(l.addStat("lcr1", 4, 0));
    EXPECT_TRUE(l.addStat("lcu1", 7, 0));
    return l;
}

TEST(StatList, NewListShape) {
    statlist l(10, statlist::emptystatlistrec);
    ASSERT_TRUE(l.isdefined());
    // A list built for 10 records reports 184 bytes and version 2, yet cnt() is 0 because no used
    // record has been added.
    EXPECT_EQ(l.size(), 184u);
    EXPECT_EQ(l.type(), unsigned{LIST_TYPE_STAT});
    EXPECT_EQ(l.header()->version, 2u);
    EXPECT_EQ(l.cnt(), 0u);
    // A used record given to the constructor is stored and found with its value; with room for 0
    // records the list is not defined at all.
    statlist one(3, statlistrec("abc1", 5, LIST_FLG_USED));
    EXPECT_EQ(value(one, "abc1"), 5);
    EXPECT_FALSE(statlist(0, statlistrec("abc1", 5, LIST_FLG_USED)).isdefined());
}

TEST(StatList, AddStatCreatesCompanions) {
    statlist l(40, statlist::emptystatlistrec);
    ASSERT_TRUE(l.addStat("ctb1", 5, LIST_FLG_USED));
    // A c-prefixed counter brings an a-prefixed companion starting at 0, so one call makes 2
    // records.
    EXPECT_EQ(l.cnt(), 2u);
    EXPECT_EQ(value(l, "atb1"), 0);
    EXPECT_EQ(value(l, "ctb1"), 5);

    ASSERT_TRUE(l.addStat("ntx1", 9, LIST_FLG_USED));
    // An n-prefixed monthly counter adds twelve n and twelve m counters, one for each month letter
    // a to l, so the count grows from 2 to 2 + 24 = 26.
    EXPECT_EQ(l.cnt(), 26u);
    for (char m = 'a'; m <= 'l'; ++m) {
        const char mid[] = {'m', 't', m, '1', 0};
        const char nid[] = {'n', 't', m, '1', 0};
        EXPECT_EQ(value(l, mid), 0) << mid;
        EXPECT_EQ(value(l, nid), 0) << nid;
    }
    ASSERT_TRUE(l.addStat("lxy1", 3, 0));
    EXPECT_EQ(value(l, "lxy1"), 3);
    // An l-prefixed local setting stands alone: no a-prefixed companion is made.
    EXPECT_EQ(value(l, "axy1"), -1);

    tracecapture trace;
    // With a single slot each kind of addStat fails and returns false, and each traces a message
    // naming the kind it could not create.
    statlist small(1, statlist::emptystatlistrec);
    EXPECT_FALSE(small.addStat("cab1", 1, 0));
    EXPECT_TRUE(trace.has("statlist::addStat  unable to create new accumulative or change statistic"));
    EXPECT_FALSE(small.addStat("nab1", 1, 0));
    EXPECT_TRUE(trace.has("statlist::addStat  unable to create new monthly statistic"));
    EXPECT_FALSE(small.addStat("lab1", 1, 0));
    EXPECT_TRUE(trace.has("statlist::addStat  unable to create new local statistic"));
}

TEST(StatList, DefaultsForAccountsAndMachines) {
    // Types 1 and 2 differ in one flag counter each: cac1 is 1 only for type 2 and cma1 only for
    // type 1.
    for (unsigned blkType : {1u, 2u}) {
        statlist l(100, statlist::emptystatlistrec);
        ASSERT_TRUE(l.addDefaults(blkType));
        // 16 counters in pairs, 3 local settings and two monthly sets.
        EXPECT_EQ(l.cnt(), 16u * 2 + 3 + 2 * 24);
        EXPECT_EQ(value(l, "cac1"), blkType == 2 ? 1 : 0);
        EXPECT_EQ(value(l, "cma1"), blkType == 1 ? 1 : 0);
        EXPECT_EQ(value(l, "ltr1"), 0);
        EXPECT_EQ(value(l, "npl1"), 0);
    }
    tracecapture trace;
    // With too little room addDefaults returns false and its trace names the group that failed: 30
    // slots stop it at the counters, 40 at the local settings.
    statlist small(30, statlist::emptystatlistrec);
    EXPECT_FALSE(small.addDefaults(1));
    EXPECT_TRUE(trace.has("statlist::addDefaults  error adding default stat"));
    statlist nolocal(40, statlist::emptystatlistrec);
    EXPECT_FALSE(nolocal.addDefaults(1));
    EXPECT_TRUE(trace.has("statlist::addDefaults  error adding default local stat"));
}

TEST(StatList, UpdateFoldsPendingChanges) {
    statlist l = withlocals(20);
    ASSERT_TRUE(l.addStat("ctb1", 5, LIST_FLG_USED));
    // chgPresent reports the pending 5 in ctb1; update moves it into atb1, leaving ctb1 at 0 and
    // nothing pending.
    EXPECT_TRUE(l.chgPresent());
    // before is read ahead of update() so timeStart can be bracketed between before + 600 and now
    // + 600, the 600 coming from ltr1.
    const uint64_t before = prectime::now().toUnixTime64();
    ASSERT_TRUE(l.update());
    EXPECT_EQ(value(l, "atb1"), 5);
    EXPECT_EQ(value(l, "ctb1"), 0);
    EXPECT_EQ(value(l, "lcu1"), 8);
    EXPECT_FALSE(l.chgPresent());
    EXPECT_GE(l.header()->timeStart, before + 600);
    EXPECT_LE(l.header()->timeStart, prectime::now().toUnixTime64() + 600);
    EXPECT_EQ(l.header()->timeEnd, 4u);

    // Without local settings the next update is due now and nothing counts
    // down.
    statlist bare(4, statlist::emptystatlistrec);
    ASSERT_TRUE(bare.addStat("ctb1", 5, LIST_FLG_USED));
    ASSERT_TRUE(bare.update());
    EXPECT_EQ(value(bare, "atb1"), 5);
    EXPECT_LE(bare.header()->timeStart, prectime::now().toUnixTime64());
    EXPECT_EQ(bare.header()->timeEnd, 0u);

    tracecapture trace;
    statlist lonely(4, statlist::emptystatlistrec);
    // atb1 made with add() has no ctb1 partner, so update's call to modify finds no change counter
    // and update fails, tracing both levels.
    ASSERT_TRUE(lonely.add("atb1", 1, 0));
    EXPECT_FALSE(lonely.update());
    EXPECT_TRUE(trace.has("statlist::modify   unable to find -chg- stat"));
    EXPECT_TRUE(trace.has("statlist::update  unable to modify stat"));
    // A default-constructed statlist is empty and update refuses it.
    EXPECT_FALSE(statlist().update());
    EXPECT_TRUE(trace.has("statlist::update  empty statlist"));
}

TEST(StatList, ModifyCarriesIntoTheNextOrder) {
    statlist l = withlocals(20);
    ASSERT_TRUE(l.addStat("ctb1", 0, LIST_FLG_USED));
    statlistrec* atb1 = nullptr;
    ASSERT_GE(l.search("atb1", &atb1), 0);
    // atb1 is pushed near the 32-bit top: 0xFFFFFFF0 + 0x20 = 0x1_0000_0010, so atb1 keeps 0x10
    // and the carry 1 goes as a pending change into ctb2, with atb2 created at 0.
    atb1->value = 0xFFFFFFF0;
    ASSERT_TRUE(l.modify("atb1", 0x20));
    EXPECT_EQ(value(l, "atb1"), 0x10);
    EXPECT_EQ(value(l, "atb2"), 0);
    EXPECT_EQ(value(l, "ctb2"), 1);
    // update folds ctb2 into atb2, giving 1; getDouble then joins the orders as atb1 + atb2 × 2^32
    // = 4294967296 + 16.
    ASSERT_TRUE(l.update());
    EXPECT_EQ(value(l, "atb2"), 1);
    double total = 0;
    ASSERT_TRUE(l.getDouble("atb1", total));
    EXPECT_EQ(total, 4294967296.0 + 0x10);

    // An existing higher order takes the carry directly.
    ASSERT_TRUE(l.modify("atb1", 0xFFFFFFF0));
    // 0x10 + 0xFFFFFFF0 wraps to exactly 0 with carry 1, and since atb2 now exists it goes
    // straight there: 1 + 1 = 2.
    EXPECT_EQ(value(l, "atb1"), 0);
    EXPECT_EQ(value(l, "atb2"), 2);

    // modify by id: 0 changes nothing, an absent counter is refused;
    // modifyAdd creates it.
    EXPECT_TRUE(l.modify("zzz1", 0));
    EXPECT_FALSE(l.modify("zzz1", 3));
    ASSERT_TRUE(l.modifyAdd("zzz1", 3));
    // The second modifyAdd finds zzz1 and adds to it: 3 + 3 = 6.
    ASSERT_TRUE(l.modifyAdd("zzz1", 3));
    EXPECT_EQ(value(l, "zzz1"), 6);

    tracecapture trace;
    // Index 20 equals the capacity withlocals(20) gives, one past the last slot, so modify by
    // index refuses it.
    EXPECT_FALSE(l.modify(20, 1));
    EXPECT_TRUE(trace.has("statlist::modify  empty statlist or invalid parameter"));
    const int at = l.search("lcu1", nullptr);
    // The local setting lcu1 is refused by modify by index even for a change of 0.
    EXPECT_FALSE(l.modify(static_cast<unsigned>(at), 0));
    EXPECT_TRUE(trace.has("statlist::modify  was not designed for this operation"));
}

TEST(StatList, MonthlyCarryKeepsItsValue) {
    statlist l(60, statlist::emptystatlistrec);
    ASSERT_TRUE(l.addStat("ntx1", 0, LIST_FLG_USED));
    statlistrec* mte1 = nullptr;
    ASSERT_GE(l.search("mte1", &mte1), 0);
    // mte1 at 0xFFFFFFFF plus nte1's pending 2 is 0x1_0000_0001: mte1 keeps 1, and order 2 is
    // created for every month letter, mta2 at 0.
    mte1->value = 0xFFFFFFFF;
    ASSERT_TRUE(l.modify("nte1", 2));
    ASSERT_TRUE(l.update());
    EXPECT_EQ(value(l, "mte1"), 1);
    // The new order starts with the carry.
    EXPECT_EQ(value(l, "mte2"), 1);
    EXPECT_EQ(value(l, "mta2"), 0);
}

TEST(StatList, DoublesSpanOrders) {
    statlist l(30, statlist::emptystatlistrec);
    // Each case gives the value read back and how many records addDouble used: 2.5 truncates to 2
    // in one record, 2^32 + 2 needs two, 3 × 2^64 needs three with order 2 at 0 and order 3 at 3,
    // and 0 still takes one.
    const struct {
        const char* id;
        double in;
        double out;
        unsigned records;
    } cases[] = {
        {"aaa1", 2.5, 2, 1},
        {"abb1", 4294967298.0, 4294967298.0, 2},
        {"acc1", 18446744073709551616.0 * 3, 18446744073709551616.0 * 3, 3},
        {"add1", 0, 0, 1},
    };
    for (const auto& c : cases) {
        const unsigned before = l.cnt();
        ASSERT_TRUE(l.addDouble(c.id, c.in, 0)) << c.id;
        EXPECT_EQ(l.cnt() - before, c.records) << c.id;
        double v = -1;
        ASSERT_TRUE(l.getDouble(c.id, v)) << c.id;
        EXPECT_EQ(v, c.out) << c.id;
    }
    EXPECT_EQ(value(l, "acc2"), 0);
    EXPECT_EQ(value(l, "acc3"), 3);

    // getDouble on an absent id returns false and sets the output to 0 instead of leaving 7.
    double v = 7;
    EXPECT_FALSE(l.getDouble("aee1", v));
    EXPECT_EQ(v, 0);
    tracecapture trace;
    // Negative and infinite inputs are refused and leave no aff1 record behind.
    EXPECT_FALSE(l.addDouble("aff1", -1, 0));
    EXPECT_FALSE(l.addDouble("aff1", std::numeric_limits<double>::infinity(), 0));
    EXPECT_EQ(value(l, "aff1"), -1);
}

TEST(StatList, MergeAChildsChanges) {
    // The parent is updated once so atb1 exists, and timeEnd is set to 3 so the merge can be seen
    // counting it down to 2.
    statlist parent = withlocals(80);
    ASSERT_TRUE(parent.addStat("ctb1", 0, LIST_FLG_USED));
    ASSERT_TRUE(parent.update());
    parent.header()->timeEnd = 3;

    statlist child(80, statlist::emptystatlistrec);
    // The child holds pending changes ctb1 40 and cfd1 2, plus ntx1 and lzz1 made with add(),
    // without companions.
    ASSERT_TRUE(child.addStat("ctb1", 40, LIST_FLG_USED));
    ASSERT_TRUE(child.addStat("cfd1", 2, LIST_FLG_USED));
    ASSERT_TRUE(child.add("ntx1", 11, 0));
    ASSERT_TRUE(child.add("lzz1", 99, 0));

    // May of 2024, or March when this runs in May: a month the parent's
    // own setMonth() leaves alone.
    const bool inmay = statlist::monthChar(0, 0) == 'e';
    // when is a tick value built from a Unix second count by a fixed offset and a scale of
    // 10000000; the ASSERT checks that it falls in month m.
    const ubigint64 when = ((inmay ? 1710000000ULL : 1715000000ULL) + 11644473600ULL) * 10000000ULL;
    const char m = inmay ? 'c' : 'e';
    ASSERT_EQ(statlist::monthChar(0, when), m);
    const char nte1[] = {'n', 't', m, '1', 0};
    // The merge adds the child's changes to the parent as changes, without folding: ctb1 becomes
    // 40, cfd1 arrives with afd1 at 0, ntx1's 11 lands under the month letter of when with the
    // other months created at 0, and the local lzz1 is not taken.
    ASSERT_TRUE(parent.update(child, when));
    EXPECT_EQ(value(parent, "ctb1"), 40);
    EXPECT_EQ(value(parent, "afd1"), 0);
    EXPECT_EQ(value(parent, "cfd1"), 2);
    EXPECT_EQ(value(parent, nte1), 11);
    EXPECT_EQ(value(parent, "ntb1"), 0);
    EXPECT_EQ(value(parent, "lzz1"), -1);
    EXPECT_EQ(parent.header()->timeEnd, 2u);

    // A second merge adds to the counters now present.
    ASSERT_TRUE(parent.update(child, when));
    // 40 + 40 and 11 + 11.
    EXPECT_EQ(value(parent, "ctb1"), 80);
    EXPECT_EQ(value(parent, nte1), 22);

    tracecapture trace;
    // An empty child is refused.
    EXPECT_FALSE(parent.update(statlist(), when));
    EXPECT_TRUE(trace.has("statlist::update  empty statlist"));
}

TEST(StatList, MonthChars) {
    // monthChar(offset, time) gives the month letter a to l offset from that of time, wrapping
    // modulo 12: from May's 'e', +8 gives 12 mod 12 = 'a' and -5 gives 11 = 'l'; a time of 0 means
    // now.
    const ubigint64 may = (1715000000ULL + 11644473600ULL) * 10000000ULL;
    EXPECT_EQ(statlist::monthChar(0, may), 'e');
    EXPECT_EQ(statlist::monthChar(8, may), 'a');
    EXPECT_EQ(statlist::monthChar(-5, may), 'l');
    EXPECT_EQ(statlist::monthChar(0, 0), statlist::monthChar(0, prectime::now()));
}

TEST(StatList, SetMonthMarksTheCurrentMonth) {
    statlist l(30, statlist::emptystatlistrec);
    ASSERT_TRUE(l.addStat("mtx1", 0, LIST_FLG_USED));
    const char now = statlist::monthChar(0, 0);
    // other is any month letter different from the current one.
    const char other = now == 'a' ? 'b' : 'a';
    const char cur[] = {'m', 't', now, '1', 0};
    const char old[] = {'m', 't', other, '1', 0};
    statlistrec* c = nullptr;
    statlistrec* o = nullptr;
    l.search(cur, &c);
    l.search(old, &o);
    c->value = 5;
    o->value = 6;
    // o carries the current-month flag, so setMonth has to take it away.
    o->flags = o->flags | LIST_FLG_CURRENT_MONTH;

    // A month begun anew is zeroed and marked; others lose the mark.
    l.header()->timeStart = prectime::now().toUnixTime64();
    ASSERT_TRUE(l.setMonth());
    EXPECT_EQ(c->value, 0u);
    EXPECT_NE(c->flags & LIST_FLG_CURRENT_MONTH, 0u);
    EXPECT_EQ(o->value, 6u);
    EXPECT_EQ(o->flags & LIST_FLG_CURRENT_MONTH, 0u);
    // Marked and updated lately: kept.
    c->value = 7;
    ASSERT_TRUE(l.setMonth());
    EXPECT_EQ(c->value, 7u);
    // Marked but last updated over a year ago: the same month a year on.
    l.header()->timeStart = prectime::now().toUnixTime64() - 31536000 - 10;
    ASSERT_TRUE(l.setMonth());
    EXPECT_EQ(c->value, 0u);

    tracecapture trace;
    EXPECT_FALSE(statlist().setMonth());
    EXPECT_TRUE(trace.has("statlist::setMonth  empty statlist"));
}

TEST(StatList, RenamesCreatedCounts) {
    statlist l = withlocals(20);
    ASSERT_TRUE(l.addStat("cac1", 3, LIST_FLG_USED));
    ASSERT_TRUE(l.addStat("chs1", 2, LIST_FLG_USED));
    // negate works on a copy: cac1's 3 moves to cda1 and chs1's 2 to chd1, aac1 and ahs1 vanish,
    // and a second negate brings 3 and 2 back under aac1 and ahs1.
    statlist n(l);
    ASSERT_TRUE(n.negate());
    EXPECT_EQ(value(n, "cda1"), 3);
    EXPECT_EQ(value(n, "aac1"), -1);
    EXPECT_EQ(value(n, "cac1"), 0);
    EXPECT_EQ(value(n, "chd1"), 2);
    EXPECT_EQ(value(n, "ahs1"), -1);
    ASSERT_TRUE(n.negate());
    EXPECT_EQ(value(n, "aac1"), 3);
    EXPECT_EQ(value(n, "ahs1"), 2);

    ASSERT_TRUE(l.convertToChg());
    // aac1 (3 after the update) and cac1 (0) change places.
    EXPECT_EQ(value(l, "cac1"), 3);
    EXPECT_EQ(value(l, "aac1"), 0);
    EXPECT_EQ(value(l, "chs1"), 2);
    EXPECT_TRUE(l.chgPresent());
}

TEST(StatList, Descriptions) {
    // Order n above 1 appends x(2^32)^(n-1), a c prefix appends "(pending changes)", n and m
    // prefixes start with "Monthly-" and end with the name of the month letter, l starts with
    // "Local-", and unknown or zero ids give empty text.
    const struct {
        const char* id;
        const char* text;
    } cases[] = {
        {"atb1", "Bytes backed up"},
        {"ctb2", "Bytes backed up x(2^32)^1  (pending changes)"},
        {"nte1", "Monthly- Bytes backed up  - May"},
        {"mpl3", "Monthly- Bytes already on server x(2^32)^2  - Dec"},
        {"lcu1", "Local- Number of statlist updates performed"},
        {"atr1", "Bytes removed (subtract from \"Bytes backed up\""},
        {"zzz1", ""},
        {"\0\0\0\0", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(c.id), c.text) << c.id;
    // An 8-byte buffer holds 7 characters and the terminator, so the text is cut to "Bytes b".
    char small[8];
    statlistrec("ctb2", 0, 1).description(small, sizeof small);
    EXPECT_STREQ(small, "Bytes b");
}

TEST(StatList, Listings) {
    // atb1 holds 5 after the update, and afd1 as a double of 2^32 + 2 spans two orders.
    statlist l = withlocals(20);
    ASSERT_TRUE(l.addStat("ctb1", 5, LIST_FLG_USED));
    ASSERT_TRUE(l.update());
    ASSERT_TRUE(l.addDouble("afd1", 4294967298.0, 0));

    // The plain form lists just the atb and afd totals by their three-letter stem, the two afd
    // orders joined into one number.
    const std::string plain = printed(l, LIST_FORM_PLAIN);
    EXPECT_EQ(plain,
              "  atb   5   Bytes backed up\n"
              "  afd   4294967298   Total files backed up\n");
    // atb1 shows index 3 because the three local settings were added first and take slots 0 to 2.
    EXPECT_NE(printed(l, LIST_FORM_STD).find("    [3] (0x1) id: atb1 value: 0x5   desc: Bytes backed up\n"),
              std::string::npos);
    EXPECT_NE(printed(l, LIST_FORM_WEBBROWSER).find("atb1  0x5\n"), std::string::npos);
    EXPECT_NE(printed(l, LIST_FORM_FLAGS).find("--index=\"3\" --flags=\"0x1\" --id=\"atb1\" --value=\"0x5\"  "
                                               "--desc=\"Bytes backed up\"\n"),
              std::string::npos);
    const std::string xml = printed(l, LIST_FORM_XML);
    EXPECT_EQ(xml.rfind("<statlist  version=\"2.0\">\n", 0), 0u);
    EXPECT_NE(xml.find("<statlistrec  flags=\"0x1\" id=\"atb1\" value=\"0x5\" description=\"Bytes backed up\" />\n"),
              std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 12), "</statlist>\n");
    // An unknown form prints a notice naming the number instead of failing.
    EXPECT_NE(printed(l, 9).find("Unsupported Format (9)\n"), std::string::npos);

    tracecapture trace;
    // dump writes to the trace rather than a stream, and an empty list dumps a one-line notice.
    l.dump();
    EXPECT_TRUE(trace.has("Statlist Header:"));
    EXPECT_TRUE(trace.has("List Header:"));
    EXPECT_TRUE(trace.has("Statlist Records:"));
    EXPECT_TRUE(trace.has("    [3] (0x1) id: atb1  value: 0x5   desc: Bytes backed up"));
    statlist().dump();
    EXPECT_TRUE(trace.has("Statlist Empty"));
}

TEST(StatList, ImagesOfOtherRecordSizesAreRefused) {
    listbase wide(4, 16, 2);
    std::vector<char> img(wide.size());
    ASSERT_TRUE(wide.cpyto(img.data()));
    tracecapture trace;
    // An image taken from a plain listbase with another record size is refused by both statlist
    // constructors that read images.
    EXPECT_FALSE(statlist(img.data(), img.size()).isdefined());
    EXPECT_FALSE(statlist(reinterpret_cast<const LIST_HDR_T*>(img.data())).isdefined());

    // Adopted through the base class, such a list offers no records.
    statlist l(4, statlist::emptystatlistrec);
    ASSERT_TRUE(l.cpyfrom(img.data()));
    EXPECT_EQ(l.rec(0), nullptr);
    EXPECT_FALSE(l.add("atb1", 1, 0));
    EXPECT_EQ(l.search("atb1", nullptr), -1);
    EXPECT_FALSE(l.update());

    // An image of a real statlist comes back through the size-checked constructor with atb1 still
    // at 1.
    statlist good(4, statlistrec("atb1", 1, LIST_FLG_USED));
    std::vector<char> gimg(good.size());
    ASSERT_TRUE(good.cpyto(gimg.data()));
    statlist back(gimg.data(), gimg.size());
    EXPECT_EQ(value(back, "atb1"), 1);
}

TEST(StatList, ModuleTest) {
    tracecapture trace;
    // The module test reports to the trace; its begin and end lines show it ran to the end.
    EXPECT_TRUE(statlistModuleTest());
    EXPECT_TRUE(trace.has("statlistModuleTest   begin"));
    EXPECT_TRUE(trace.has("statlistModuleTest   Note the mathematical errors with using double format!"));
    EXPECT_TRUE(trace.has("statlistModuleTest   end"));
}

}  // namespace
