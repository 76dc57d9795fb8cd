// The trace log's statistics and test aids.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/files/hashcode.h"
#include "common/log/debug.h"
#include "common/log/debugstats.h"
#include "common/log/plenordebug.h"
#include "support/childrun.h"
#include "support/filetest.h"
#include "support/scratchdir.h"
#include "support/tracelog.h"

namespace {

// A hash whose fifth 32-bit word is w (the others 1, so it is never zero).
hashcode withword(uint32_t w) {
    // The first four words set to 1 keep the result apart from hashcode::zero even when w is 0,
    // which the sampling checks below need.
    uint32_t words[5] = {1, 1, 1, 1, w};
    hashcode h;
    static_assert(sizeof(hashcode) == 20, "twenty bytes, nothing else");
    memcpy(static_cast<void*>(&h), words, sizeof words);
    return h;
}

// Reads the reference's whole content into a std::string so chunks and reports compare as text.
std::string text(const fileref& f) {
    ustring s;
    f.getdata(s);
    return s.tostr();
}

// Single hashes go in and out of the trace table; then traceall samples by the fifth word, where 0
// and 10000 take every nonzero hash and 5000 takes words 1 to 0x7fffffff.
TEST(DebugStats, HashTracingBySamplingAndByTable) {
    debug::untraceall();
    EXPECT_FALSE(debug::traced(withword(7)));
    debug::trace(withword(7));
    EXPECT_TRUE(debug::traced(withword(7)));
    EXPECT_FALSE(debug::traced(withword(8)));
    debug::untrace(withword(7));
    EXPECT_FALSE(debug::traced(withword(7)));

    for (unsigned all : {0u, 10000u}) {
        debug::traceall(all);
        EXPECT_TRUE(debug::traced(withword(0))) << all;
        EXPECT_TRUE(debug::traced(withword(0xffffffffu))) << all;
        EXPECT_FALSE(debug::traced(hashcode::zero)) << all;
    }
    debug::traceall(5000);  // half the word range
    EXPECT_TRUE(debug::traced(withword(1)));
    EXPECT_TRUE(debug::traced(withword(0x7fffffffu)));
    EXPECT_FALSE(debug::traced(withword(0x80000000u)));
    EXPECT_FALSE(debug::traced(withword(0)));  // a zero word is not sampled
    // untraceall ends sampling too, not only the explicit table.
    debug::untraceall();
    EXPECT_FALSE(debug::traced(withword(1)));
}

// The second filelog argument bounds how many entries are kept: with 2, scores 5, 1, 7 leave 7 and
// 5, so the lowest is 5; score 3 only raises candidates to 4, and 6 then evicts 5, making 6 the
// lowest.
TEST(DebugStats, TopFilesKeepTheHighestScores) {
    owntracelog own("stats", false, false);
    debug* d = own.get();
    d->filelog(5, 2, "five");
    d->filelog(1, 2, "one");
    d->filelog(7, 2, "seven");
    EXPECT_EQ(debug::topfiles_lowest, 5);
    d->filelog(3, 2, "three");  // below the lowest kept: only counted
    EXPECT_EQ(debug::topfiles_candidates, 4);
    EXPECT_EQ(debug::topfiles_insertions, 3);
    d->filelog(6, 2, "six");
    EXPECT_EQ(debug::topfiles_lowest, 6);
    // Kept texts are listed from the highest score down with no separator, and the counters
    // include every call: five candidates, four insertions.
    EXPECT_EQ(text(d->get_topfiles(2, 9)),
              "<filestats maxfiles=\"2\" threshold=\"9\" files=\"2\" candidates=\"5\" inserted=\"4\">\n"
              "sevensix</filestats>\n");
    d->filelog(9, 0, "none kept");
    EXPECT_EQ(debug::topfiles_insertions, 4);
}

TEST(DebugStats, EqualScoresRankTheLaterHigher) {
    owntracelog own("stats", false, false);
    debug* d = own.get();
    d->filelog(2, 3, "a\n");
    d->filelog(2, 3, "b\n");
    // Skipping past the first newline drops the opening filestats line; b, logged later with the
    // same score, comes first.
    EXPECT_EQ(text(d->get_topfiles(3, 0)).substr(text(d->get_topfiles(3, 0)).find('\n') + 1),
              "b\na\n</filestats>\n");
}

TEST(DebugStats, MappedFileCountersAndPause) {
    owntracelog own("stats", false, true);
    debug* d = own.get();
    // Two opens and one close leave peaks of 2 files and 150 bytes and a current 1 file of 50
    // bytes, which filereport traces.
    d->openfile(100);
    d->openfile(50);
    d->closefile(100);
    const std::string out = tracedby([&] { d->filereport(); });
    EXPECT_NE(out.find("FILE maxfile = 2, maxbyte = 150"), std::string::npos) << out;
    EXPECT_NE(out.find("FILE curfile = 1, curbyte = 50"), std::string::npos) << out;
    EXPECT_FALSE(d->check_pause_request());
    d->delete_pause_request();
}

TEST(DebugStats, RandChunkSizesCountsAndReuse) {
    owntracelog own("stats", false, false);
    debug* d = own.get();
    fileref data;
    hashcode hash;
    for (int i = 0; i < 10; ++i) {
        // The third argument caps how many chunks this trace log hands out; each chunk is whole
        // 4-byte words of one value, and the returned hash equals binhash of the data.
        ASSERT_TRUE(d->randchunk(data, hash, 10, 100, 100, false));
        EXPECT_GE(data.size(), 4u);
        EXPECT_LE(data.size(), 96u);  // (seed % 25) words
        EXPECT_EQ(data.size() % 4, 0u);
        // Every word holds the same value.
        EXPECT_EQ(memcmp(data.start(), data.start() + 4, data.size() - 4), 0);
        hashcode expect;
        data.binhash(expect);
        EXPECT_EQ(hash.compare(expect), 0);
    }
    EXPECT_FALSE(d->randchunk(data, hash, 10, 100, 100, false));  // the eleventh
    // Fewer than four bytes hold no word.
    EXPECT_FALSE(d->randchunk(data, hash, 100, 0, 3, false));

    // A new trace log counts from zero; with the last argument true two calls return the same
    // content and hash.
    owntracelog again("stats", false, false);
    fileref first, second;
    hashcode h1, h2;
    ASSERT_TRUE(again.get()->randchunk(first, h1, 5, 8, 400, true));
    ASSERT_TRUE(again.get()->randchunk(second, h2, 5, 8, 400, true));
    EXPECT_EQ(text(first), text(second));
    EXPECT_EQ(h1.compare(h2), 0);
}

TEST(DebugStats, MemDiffBounds) {
    int lb = -1, ub = -1;
    // A length of 0 reports no difference; over 3 bytes the result is 1 with bounds 0 and 1.
    EXPECT_EQ(debug::memdiffbounds("abc", "abd", 0, lb, ub), 0);
    EXPECT_EQ(debug::memdiffbounds("abc", "abd", 3, lb, ub), 1);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(ub, 1);
    // A negative length trips one verify failure and returns -1.
    EXPECT_EQ(verifyfailures([&] { EXPECT_EQ(debug::memdiffbounds("a", "a", -1, lb, ub), -1); }), 1);
    // The bounds enclose a single differing byte.
    std::string a(64, 'x'), b(64, 'x');
    b[40] = 'y';
    ASSERT_EQ(debug::memdiffbounds(a.data(), b.data(), 64, lb, ub), 1);
    EXPECT_LE(lb, 40);
    EXPECT_GE(ub, 40);
}

TEST(DebugStats, AccumstatTracesEveryIntervalAndSlowOnes) {
    owntracelog own("stats", false, true);
    // Slow threshold 5.0 and interval 2: a sample is traced when the count reaches a multiple of 2
    // or its time is above 5.0. First add: count 1, silent; second: count 2, total 3.0, average
    // 1.5, traced.
    accumstat s("op", 5.0, 2);
    s.start();
    std::string out = tracedby([&] { s.add(1.0); });
    EXPECT_EQ(out, "");
    s.start();
    out = tracedby([&] { s.add(2.0); });
    EXPECT_NE(out.find("op elapsed=2.000 total=3.000 count=2 average=1.500"), std::string::npos) << out;
    out = tracedby([&] { s.add(6.0); });  // slow: traced though count is odd
    EXPECT_NE(out.find("op elapsed=6.000"), std::string::npos) << out;
    double t;
    int count, active;
    s.get(t, count, active);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(active, 0);  // never below 0
    { accumstat::scope sc(s); }
    s.get(t, count, active);
    EXPECT_EQ(count, 4);
}

// In a child: the record file lands in its own directory.
TEST(DebugStats, BinaryRecordInChild) {
    PN_CHILD_ONLY();
    // Two records: a five-byte message with eight numbers, then a one-byte message.
    debug::binmsg("hello", 1, 2, 3, 4, 5, 6, 7, 8);
    debug::binmsg("x");
}

TEST(DebugStats, BinaryRecordsArePrivateAndWellFormed) {
    // runchild runs the child-only test above in its own process and directory, whose dbfile is
    // then read.
    const childrun r = runchild("DebugStats.BinaryRecordInChild");
    ASSERT_TRUE(r.exitedok()) << r.err;
    struct stat st;
    ASSERT_EQ(stat((r.dir + "/dbfile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string f = r.file("dbfile");
    ASSERT_GE(f.size(), sizeof(dbrec) + 5);
    dbrec head;
    memcpy(&head, f.data(), sizeof head);
    EXPECT_EQ(head.a[0], 1);
    EXPECT_EQ(head.a[7], 8);
    EXPECT_EQ(head.msglen, 5);
    EXPECT_EQ(f.substr(sizeof head, 5), "hello");
    // A record is a dbrec header, msglen message bytes, then stacklen 8-byte entries; so the
    // second header starts at sizeof head + 5 + 8 × stacklen.
    const size_t second = sizeof head + 5 + static_cast<size_t>(head.stacklen) * 8;
    ASSERT_GE(f.size(), second + sizeof head);
    memcpy(&head, f.data() + second, sizeof head);
    EXPECT_EQ(head.msglen, 1);
}

TEST(PlenorDebug, AppendsOnlyToAnExistingRegularFile) {
    scratchdir d;
    const std::string path = d.path("plenordebug");
    d.put("plenordebug", "");
    // The file exists before the first message, since messages only append to an existing file;
    // each line carries a bracketed prefix.
    plenordebug::setpath(path.c_str());
    plenordebug::msg("Run: one");
    plenordebug::msg("Run: two");
    const std::string lines = d.get("plenordebug");
    EXPECT_NE(lines.find("] Run: one\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("] Run: two\n"), std::string::npos) << lines;
    EXPECT_EQ(lines[0], '[');

    // A link in its place counts as missing, and is never looked at again.
    const std::string target = d.path("target");
    d.put("target", "");
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    plenordebug::setpath(path.c_str());
    plenordebug::msg("Run: through link");
    // The link's target stays empty, and the regular file put back later gets nothing either,
    // since setpath is not called again.
    EXPECT_EQ(d.get("target"), "");
    unlink(path.c_str());
    d.put("plenordebug", "");
    plenordebug::msg("Run: after");
    EXPECT_EQ(d.get("plenordebug"), "");

    // So does a FIFO (and opening it does not block).
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    plenordebug::setpath(path.c_str());
    // Finishing at all shows opening the FIFO did not block; setpath(nullptr) then clears the
    // path.
    plenordebug::msg("Run: fifo");
    plenordebug::setpath(nullptr);
}

}  // namespace
