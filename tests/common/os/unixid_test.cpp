// ctest-label: threads

// User and group names: look-ups by id, the database listings, the caches
// (what is asked of the system and when, the save format both ways) and
// password entries.
#include "common/os/unixid.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/filetest.h"

namespace {

// An uid and a gid no database entry has.
constexpr unsigned int nobodyid = 0x7ffffff0u;

// Copies the file's bytes into a std::string by bytelength, so a listing is compared in full.
std::string text(const fileref& f) {
    ustring s;
    f.getdata(s);
    return std::string(s.tostr(), static_cast<size_t>(s.bytelength()));
}

// A cache that counts what it asks and answers from a fixed list.
class countingcache : public associd {
public:
    // Counts every call and knows a name only for id 5, so tests can see both when the cache asks
    // and what it keeps for an unknown id.
    ustring extern_lookup(int id) override {
        ++asked;
        return id == 5 ? ustring("five") : ustring("");
    }
    // Atomic because SharedBetweenThreads enters ids from eight threads at once.
    std::atomic<int> asked{0};
};

}  // namespace

TEST(UnixId, NamesOfIds) {
    EXPECT_STREQ(unixid::getuser(0).tostr(), "root");
    EXPECT_STREQ(unixid::getgroup(0).tostr(), "root");
    EXPECT_TRUE(unixid::getuser(nobodyid).isempty());
    EXPECT_TRUE(unixid::getgroup(nobodyid).isempty());
    // getpwuid returns null when the current uid has no passwd entry, so the name is compared only
    // when there is one.
    const struct passwd* me = getpwuid(getuid());
    if (me != nullptr) {
        EXPECT_STREQ(unixid::getuser(getuid()).tostr(), me->pw_name);
    }
}

TEST(UnixId, DatabaseListings) {
    const std::string users = text(unixid::getallusers());
    // Each listing line is id:name; root's line may be the first or any later one, and the listing
    // ends in a newline.
    EXPECT_EQ(users.rfind("0:root\n", 0) == 0 || users.find("\n0:root\n") != std::string::npos, true) << users;
    EXPECT_EQ(users.back(), '\n');
    const std::string groups = text(unixid::getallgroups());
    EXPECT_NE(groups.find("0:root\n"), std::string::npos) << groups;
    // The listing runs again from the start.
    EXPECT_EQ(text(unixid::getallusers()), users);
}

TEST(AssocId, LooksUpOnlyOnEnterAndOnce) {
    countingcache c;
    EXPECT_TRUE(c.lookup(5).isempty());  // never entered: nothing asked
    EXPECT_EQ(c.asked, 0);
    c.enter(5);
    c.enter(9);
    // enter asks once per new id whether or not a name comes back: two ids, two calls.
    EXPECT_EQ(c.asked, 2);
    EXPECT_STREQ(c.lookup(5).tostr(), "five");
    EXPECT_TRUE(c.lookup(9).isempty());
    c.enter(9);  // unknown, but cached: not asked again
    c.enter(5);
    EXPECT_EQ(c.asked, 2);
    c.enter(5, ustring("other"));  // a cached name stays
    EXPECT_STREQ(c.lookup(5).tostr(), "five");
    // clear drops every entry, so entering 5 again asks a third time.
    c.clear();
    EXPECT_EQ(c.size(), 0u);
    c.enter(5);
    EXPECT_EQ(c.asked, 3);
}

TEST(AssocId, SaveFormatBothWays) {
    countingcache c;
    // Loading asks nothing; for the duplicate id 5 the first line, alpha, wins, and 7 with no name
    // is kept as an entry with an empty name, giving two entries.
    EXPECT_TRUE(c.from_file(membuf("5:alpha\n5:beta\n7\n")));
    EXPECT_EQ(c.asked, 0);
    EXPECT_STREQ(c.lookup(5).tostr(), "alpha");
    EXPECT_TRUE(c.lookup(7).isempty());
    EXPECT_EQ(c.size(), 2u);
    // The map's order: bucket (~id) % 32, so 7 before 5.
    const std::string saved = text(c.to_file());
    EXPECT_EQ(saved, "7:\n5:alpha\n");

    // Loading the saved text and saving again reproduces it exactly.
    countingcache back;
    back.from_file(membuf(saved));
    EXPECT_EQ(text(back.to_file()), saved);
}

TEST(AssocId, ReadsOnlyWellFormedLines) {
    struct row {
        const char* name;
        const char* in;
        const char* saved;
    };
    // Only lines starting with an integer id that fits, then a colon, are kept; fields after the
    // second are dropped and a colon inside quotes stays in the name.
    const row rows[] = {
        {"empty", "", ""},
        {"blank lines", "\n\n3:c\n\n", "3:c\n"},
        {"no newline at the end", "3:c", "3:c\n"},
        {"fields after the second", "3:c:x:y\n", "3:c\n"},
        {"colon inside quotes", "3:\"a:b\"\n", "3:\"a:b\"\n"},
        {"negative id", "-2:minus\n", "-2:minus\n"},
        {"name first", "root:0\n", ""},
        {"id not a number", "3x:c\n:c\n", ""},
        {"id too large", "99999999999:c\n", ""},
    };
    for (const row& r : rows) {
        countingcache c;
        c.from_file(membuf(r.in));
        EXPECT_EQ(text(c.to_file()), r.saved) << r.name;
        // Whatever the input, loading never calls extern_lookup.
        EXPECT_EQ(c.asked, 0) << r.name;
    }
}

TEST(AssocId, ProcessCachesAskTheSystem) {
    userid* u = userid::instance();
    ASSERT_NE(u, nullptr);
    // instance returns the same object on every call.
    EXPECT_EQ(userid::instance(), u);
    u->enter(0);
    EXPECT_STREQ(u->lookup(0).tostr(), "root");
    groupid* g = groupid::instance();
    ASSERT_NE(g, nullptr);
    g->enter(0);
    EXPECT_STREQ(g->lookup(0).tostr(), "root");
    // With do_lookup off, enter records the id without asking, so 1 stays nameless; it is turned
    // back on because the group cache is shared with later tests.
    g->do_lookup = false;
    g->enter(1);
    EXPECT_TRUE(g->lookup(1).isempty());
    g->do_lookup = true;
}

TEST(AssocId, SharedBetweenThreads) {
    std::vector<userid*> seen(8, nullptr);
    countingcache c;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        // Eight threads each make 200 enter and lookup calls over ids 0 to 19 on one cache; all
        // must get the same userid instance, and the cache must end with exactly those 20 ids.
        ts.emplace_back([&, t] {
            seen[static_cast<size_t>(t)] = userid::instance();
            for (int id = 0; id < 200; ++id) {
                c.enter(id % 20);
                c.lookup(id % 20);
            }
        });
    }
    for (std::thread& t : ts) t.join();
    for (userid* p : seen) EXPECT_EQ(p, userid::instance());
    EXPECT_EQ(c.size(), 20u);
    EXPECT_STREQ(c.lookup(5).tostr(), "five");
}

TEST(UnixPasswd, Entries) {
    // An unknown user leaves every text empty and both ids at the all-ones value of unsigned int.
    const unixpasswd missing(std::string("no-such-user-pnoracle"));
    EXPECT_TRUE(missing.user_.isempty());
    EXPECT_TRUE(missing.passwd_.isempty());
    EXPECT_TRUE(missing.info_.isempty());
    EXPECT_TRUE(missing.home_.isempty());
    EXPECT_TRUE(missing.shell_.isempty());
    EXPECT_EQ(missing.uid_, static_cast<unsigned int>(-1));
    EXPECT_EQ(missing.gid_, static_cast<unsigned int>(-1));

    const unixpasswd root(std::string("root"));
    EXPECT_EQ(root.uid_, 0u);
    EXPECT_EQ(root.gid_, 0u);
    EXPECT_FALSE(root.home_.isempty());
    // Looking up uid 0 gives the same entry as looking up the name root.
    const unixpasswd byid(0u);
    EXPECT_STREQ(byid.user_.tostr(), "root");
    EXPECT_STREQ(byid.home_.tostr(), root.home_.tostr());

    // The default constructor reads the entry of the process's own uid.
    const unixpasswd me;
    EXPECT_EQ(me.uid_, static_cast<unsigned int>(getuid()));
    EXPECT_STREQ(me.user_.tostr(), unixid::getuser(getuid()).tostr());
}

TEST(UnixId, StaticCleanupEndsTheCache) {
    // Last in this program: the caches cannot come back.
    userid::instance()->enter(0);
    userid::static_cleanup();
    EXPECT_EQ(userid::instance(), nullptr);
    groupid::static_cleanup();
    EXPECT_EQ(groupid::instance(), nullptr);
}
