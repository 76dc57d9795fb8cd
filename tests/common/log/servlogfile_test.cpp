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
    d.put("x.log.20240101", "dated copy");  // not one of ours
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
    EXPECT_EQ(d.get("x.log.20240101"), "dated copy");
    EXPECT_EQ(d.get("x.log.bak"), "other");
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
