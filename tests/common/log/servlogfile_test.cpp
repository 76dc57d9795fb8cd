// The rotating server log: rolling into numbered copies, the offset history
// across them, and the trace log's error log on top of it.
#include "common/log/servlogfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "support/filetest.h"
#include "support/scratchdir.h"
#include "support/tracelog.h"

namespace {

void put(servlogfile& log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put(servlogfile& log, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log.write(fmt, ap);
    va_end(ap);
}

// A line of 60 bytes, newline included.
std::string line60(char c) { return std::string(59, c); }

// Every line from offset 0 on, as a reader walks the log.
std::vector<std::string> walk(servlogfile& log) {
    std::vector<std::string> lines;
    objoff_t at = 0;
    for (int guard = 0; guard < 100; ++guard) {
        objoff_t end = 0;
        ustring msg;
        log.geterror(at, end, msg);
        if (!msg.isempty()) lines.push_back(msg.tostr());
        if (end == at) break;
        at = end;
    }
    return lines;
}

TEST(ServLogFile, RollsIntoThreeCopiesAndCountsEverything) {
    scratchdir d;
    const std::string path = d.path("x.log");
    d.put("x.log.2024-01-01", "dated copy");  // not one of ours
    d.put("x.log.bak", "other");
    {
        servlogfile log(ustring(path), 100, 3);
        for (char c = 'a'; c <= 'e'; ++c) put(log, "%s", line60(c).c_str());
        EXPECT_EQ(log.length(), 300u);
        EXPECT_EQ(d.get("x.log"), line60('e') + "\n");
        EXPECT_EQ(d.get("x.log.001"), line60('d') + "\n");
        EXPECT_EQ(d.get("x.log.002"), line60('c') + "\n");
        EXPECT_EQ(d.get("x.log.003"), line60('b') + "\n");  // a's copy went
        EXPECT_NE(access(d.path("x.log.004").c_str(), F_OK), 0);
        struct stat st;
        ASSERT_EQ(stat(d.path("x.log.001").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444u);
        // The removed copy reads as nothing; the walk goes on to the rest.
        EXPECT_EQ(walk(log), (std::vector<std::string>{line60('b') + "\n", line60('c') + "\n",
                                                       line60('d') + "\n", line60('e') + "\n"}));
    }
    EXPECT_EQ(d.get("x.log.2024-01-01"), "dated copy");
    EXPECT_EQ(d.get("x.log.bak"), "other");
}

TEST(ServLogFile, CopiesOfAnyNumberOfDigitsAreOurs) {
    scratchdir d;
    // A log of 1000 copies: the oldest is ".1000".
    d.put("k.log.999", "nine\n");
    d.put("k.log.1000", "thousand\n");
    {
        servlogfile log(d.upath("k.log"), 100, 1000);
        EXPECT_EQ(log.length(), 14u);
        put(log, "%s", line60('a').c_str());
        put(log, "%s", line60('b').c_str());  // rolls: ".1000" goes, ".999" moves up
        EXPECT_EQ(log.length(), 134u);
    }
    EXPECT_EQ(d.get("k.log.1000"), "nine\n");
    EXPECT_NE(access(d.path("k.log.999").c_str(), F_OK), 0);
    EXPECT_EQ(d.get("k.log.001"), line60('a') + "\n");

    // A copy numbered past what the log keeps is removed at the next roll.
    d.put("s.log.1000", "left from a larger log\n");
    servlogfile small(d.upath("s.log"), 100, 3);
    put(small, "%s", line60('a').c_str());
    put(small, "%s", line60('b').c_str());
    EXPECT_NE(access(d.path("s.log.1000").c_str(), F_OK), 0);
}

TEST(ServLogFile, RollsWhenTheFormattedTextPassesTheLimit) {
    scratchdir d;
    servlogfile log(d.upath("r.log"), 100, 3);
    put(log, "%s", std::string(49, 'a').c_str());  // 50 bytes with the added newline
    // 50 + 50 reaches the limit without passing it: no roll, although the
    // added newline makes the file 101 bytes.
    put(log, "%s", std::string(50, 'b').c_str());
    EXPECT_NE(access(d.path("r.log.001").c_str(), F_OK), 0);
    EXPECT_EQ(d.get("r.log"), std::string(49, 'a') + "\n" + std::string(50, 'b') + "\n");
    put(log, "c");  // 101 + 1 passes it
    EXPECT_EQ(d.get("r.log.001"), std::string(49, 'a') + "\n" + std::string(50, 'b') + "\n");
    EXPECT_EQ(d.get("r.log"), "c\n");
    EXPECT_EQ(log.length(), 103u);
}

TEST(ServLogFile, ReadsFromTheOldestCopyAndAcrossCopyEnds) {
    scratchdir d;
    const std::string path = d.path("e.log");
    servlogfile log(ustring(path), 100, 10);
    put(log, "first");       // 6 bytes
    put(log, "%s", line60('s').c_str());  // 66 bytes: no roll yet
    put(log, "%s", line60('t').c_str());  // 126 > 100: rolls
    put(log, "%s", line60('u').c_str());  // rolls again
    objoff_t end = 0;
    ustring msg;
    log.geterror(0, end, msg);
    EXPECT_EQ(std::string(msg.tostr()), "first\n");
    EXPECT_EQ(end, 6u);
    log.geterror(end, end, msg);
    EXPECT_EQ(std::string(msg.tostr()), line60('s') + "\n");
    EXPECT_EQ(end, 66u);
    log.geterror(end, end, msg);
    EXPECT_EQ(std::string(msg.tostr()), line60('t') + "\n");
    // Past the end: nothing, and the walk stops.
    log.geterror(log.length(), end, msg);
    EXPECT_TRUE(msg.isempty());
    EXPECT_EQ(end, log.length());
}

TEST(ServLogFile, HistoryIsReadBackFromTheCopies) {
    scratchdir d;
    const std::string path = d.path("h.log");
    {
        servlogfile log(ustring(path), 100, 5);
        for (char c = 'a'; c <= 'c'; ++c) put(log, "%s", line60(c).c_str());
    }
    servlogfile again(ustring(path), 100, 5);
    EXPECT_EQ(again.length(), 180u);
    EXPECT_EQ(walk(again), (std::vector<std::string>{line60('a') + "\n", line60('b') + "\n", line60('c') + "\n"}));
}

TEST(ServLogFile, NewlineAddedLongLinesAndNoRolling) {
    scratchdir d;
    servlogfile log(d.upath("n.log"));
    put(log, "no newline");
    put(log, "%s", "");
    const std::string big(3000, 'z');
    put(log, "%s", big.c_str());
    EXPECT_EQ(d.get("n.log"), "no newline\n\n" + big + "\n");
    EXPECT_EQ(log.length(), 11u + 1u + 3001u);
    EXPECT_NE(access(d.path("n.log.001").c_str(), F_OK), 0);
}

TEST(ServLogFile, EmptyPathOrUnopenableFileIsReported) {
    EXPECT_GE(verifyfailures([] { servlogfile log(ustring("")); }), 1);
    EXPECT_GE(verifyfailures([] { servlogfile log(ustring("/nonexistent-dir/x.log")); }), 1);
}

TEST(ErrorLog, ErrorLinesGoToTheErrorLog) {
    scratchdir d;
    owntracelog own("errlog", false, false);
    debug* db = own.get();
    objoff_t end = 7;
    ustring msg("x");
    db->geterror(5, end, msg);
    EXPECT_EQ(end, 5u);
    EXPECT_TRUE(msg.isempty());
    EXPECT_EQ(db->errloglength(), ~static_cast<uint64_t>(0));

    db->errorlog(d.upath("err.log"));
    tracedby([] {
        debug::error("something broke");
        debug::msg("a trace line");  // messages are off: not written at all
    });
    ASSERT_GT(db->errloglength(), 0u);
    db->geterror(0, end, msg);
    EXPECT_NE(std::string(msg.tostr()).find("ERROR: <0001> something broke"), std::string::npos) << msg.tostr();
    EXPECT_EQ(end, db->errloglength());
}

}  // namespace
