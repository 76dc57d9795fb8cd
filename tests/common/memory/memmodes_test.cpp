// The memory modes. A mode is fixed once per process, so each runs in a
// child of its own (this program again, with the mode word in
// PN_TEST_MEMMAN and a filter for one InMode test); the parent checks what
// the child wrote on standard error and into its report file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/memory/allocstats.h"
#include "common/memory/memman.h"
#include "common/memory/pagealloc.h"
#include "common/memory/protalloc.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/threads/threadbase.h"
#include "support/childrun.h"
#include "support/textmatch.h"

#if defined(__SANITIZE_ADDRESS__)
// The checked and protected modes keep released blocks for good.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {
// The mode words, as the application frame reads them.
int modebits(const char* word) {
    static const struct {
        const char* word;
        int bits;
    } words[] = {{"CHECK", 0x02}, {"STATS", 0x08}, {"PAGE", 0x04}, {"PROT", 0x10}, {"FIXED", 0x20}, {"STATSREPEAT", 0x48}};
    // An unset PN_TEST_MEMMAN arrives as a null word and, like any word not in the table, gives 0.
    // That is the plain mode the parent and its MemModes tests run in. STATSREPEAT's 0x48 carries
    // STATS's 0x08 as well.
    for (const auto& w : words)
        if (word != nullptr && strcmp(word, w.word) == 0) return w.bits;
    return 0;
}

// The word just before a caller's pointer: where every mode marks its blocks.
__attribute__((noinline)) uint32_t wordbefore(const void* p) {
    uint32_t w;
    // Reads the four bytes at p - 4 through memcpy, so the word need not be aligned and no
    // uint32_t object has to live there.
    memcpy(&w, reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) - 4), 4);
    return w;
}

// The global operators, called as the compiler would for new[] and delete
// (through pointers, so that the mismatch is not refused at compile time).
void* (*volatile globalnewarr)(size_t) = &::operator new[];
void* (*volatile globalnew)(size_t) = &::operator new;
// Freeing a block from globalnewarr through globaldelete is the new[]/delete mismatch that
// CheckReleases expects the checked mode to report.
void (*volatile globaldelete)(void*) noexcept = &::operator delete;

// Ignores the low 11 bits of the word and checks the rest against the marker; classof reads the
// class slot from the low 10 bits of the same word.
bool tagmarker(uint32_t w) { return (w & 0xfffff800u) == 0xb37ec000u; }

// Takes the slot index from the low 10 bits of the word before p, so a word ending in 0x005 names
// slot 5's class. It is used on blocks whose word passes tagmarker.
const char* classof(const void* p) { return allocstats::slot(static_cast<int>(wordbefore(p) & 0x3ffu)).classname; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each newline, and a final newline adds no empty last line.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The lines of the last report in text (from its "LAST" title on).
std::vector<std::string> lastreport(const std::string& text) {
    // rfind picks the last title, so an earlier report in the same file is skipped; with no LAST
    // title the result is empty, which the caller's size check catches.
    size_t at = text.rfind("LAST ======== ");
    return at == std::string::npos ? std::vector<std::string>{} : lines(text.substr(at));
}

int indexof(const std::vector<std::string>& ls, const std::string& prefix) {
    for (size_t i = 0; i < ls.size(); ++i)
        if (ls[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    return -1;
}

// Whether text holds before, a run of lower-case hex digits, then after.
bool withhex(const std::string& text, const std::string& before, const std::string& after) {
    // Tries every place where before occurs, not just the first, since a report holds many lines
    // with the same opening. isxdigit also accepts A to F, hence the upper-case test, and at least
    // one digit is needed: 'leak 0x7f3a, 24 bytes' matches before 'leak 0x' and after ', 24
    // bytes'.
    for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
        size_t i = at + before.size();
        size_t digits = i;
        while (i < text.size() && isxdigit(static_cast<unsigned char>(text[i])) && !isupper(text[i])) ++i;
        if (i > digits && text.compare(i, after.size(), after) == 0) return true;
    }
    return false;
}

// Whether a trace line's thread part is followed by the two memory figures
// (each a number right-aligned in nine places) and then text.
bool withfigures(const std::string& line, const std::string& text) {
    size_t at = line.find("] {");
    if (at == std::string::npos) return false;
    // rest starts at the '{' of the first figure: in '{    12345} {      678}  memory figures' the
    // first '}' is at 10, the second '{' at 12 and the text after two spaces at 23.
    std::string rest = line.substr(at + 2);
    auto figure = [&](size_t from) {
        // A figure is '{', nine places and '}'. Spaces may only come before the first digit, so '{
        // 12 345 }' fails, and nine spaces alone fail too.
        if (rest.size() < from + 11 || rest[from] != '{' || rest[from + 10] != '}') return false;
        bool digit = false;
        for (size_t i = from + 1; i < from + 10; ++i) {
            if (isdigit(static_cast<unsigned char>(rest[i])))
                digit = true;
            else if (rest[i] != ' ' || digit)
                return false;
        }
        return digit;
    };
    return figure(0) && rest[11] == ' ' && figure(12) && rest.compare(23, text.size() + 2, "  " + text) == 0;
}

// Runs InMode.<name> in the mode and expects a clean exit.
childrun inmode(const char* name, const char* mode) {
    // The result is returned even on a bad exit, so the caller can still read the child's files
    // and remove its directory.
    childrun r = runchild(std::string("InMode.") + name, mode);
    EXPECT_TRUE(r.exitedok()) << name << " in " << mode << ": status " << r.status << "\n" << r.out << r.err;
    return r;
}

// A thread with an empty body, started only so that its stack is requested and released.
struct fnthread : threadbase {
    void body() override {}
};
}  // namespace

int main(int argc, char** argv) {
    // The mode is set up before the debug object and the test framework make their requests, and
    // stays fixed for the process. The parent runs without PN_TEST_MEMMAN and so in the plain
    // mode.
    memman mm;
    mm.initialize(modebits(getenv("PN_TEST_MEMMAN")), "memmodes_test");
    // The test framework's own requests carry a class too.
    setmemclass("testmain");
    DB = new debug(ustring("main"), false, false, true);
    // Set again once DB is built, leaving testmain as the class in force for the framework's setup
    // and the tests.
    setmemclass("testmain");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// ---- plain mode -------------------------------------------------------------
TEST(MemModes, PlainModeTagsNothing) {
    // In the plain mode classes are not kept: setting one gives back null whatever was set before,
    // and both usage figures stay 0.
    EXPECT_EQ(setmemclass("ignored"), nullptr);
    EXPECT_EQ(setmemclass(nullptr), nullptr);
    EXPECT_EQ(memman::currusage(), 0u);
    EXPECT_EQ(memman::currinuse(), 0u);
    testing::internal::CaptureStderr();
    DB->msg("plain figures");
    std::string err = testing::internal::GetCapturedStderr();
    // Without figures the text follows the thread part's ']' after two spaces, where withfigures
    // expects the two braced numbers.
    EXPECT_NE(err.find("]  plain figures\n"), std::string::npos) << err;
    // No report without the checked or statistics mode.
    memman::allocreport(false);
    EXPECT_NE(access("alloc.out", F_OK), 0);
}

// ---- statistics mode --------------------------------------------------------
TEST(InMode, StatsBlocksAndClasses) {
    PN_CHILD_ONLY();
    auto* p = static_cast<char*>(safemalloc(13, "thirteen", false));
    uint32_t len;
    // The length sits at p - 8 and the tagged word at p - 4; a 13-byte request is recorded as 16,
    // the next multiple of 8.
    memcpy(&len, p - 8, 4);
    EXPECT_EQ(len, 16u);  // the 8-byte header holds the rounded length
    EXPECT_TRUE(tagmarker(wordbefore(p)));
    EXPECT_STREQ(classof(p), "thirteen");
    const allocstats& s = allocstats::slot(allocstats::find("thirteen", false));
    EXPECT_EQ(s.allocbytes, 16);
    EXPECT_EQ(s.inusebytes, 16u);
    EXPECT_EQ(s.alloccalls, 1);
    EXPECT_GE(memman::currinuse(), 16u);
    EXPECT_GE(memman::currusage(), memman::currinuse());

    memcpy(p, "abcdefghijklm", 13);
    // Shrinking from 13 to 8 keeps the block and counts no release, and the recorded length stays
    // 16.
    EXPECT_EQ(saferealloc(p, 13, 8, "thirteen", false), p);  // smaller: same block
    // Growing to 100 moves the data to a new block and releases the old one, which is the one free
    // call counted.
    auto* q = static_cast<char*>(saferealloc(p, 13, 100, "thirteen", false));
    EXPECT_NE(q, p);
    EXPECT_EQ(memcmp(q, "abcdefghijklm", 13), 0);
    EXPECT_EQ(s.freecalls, 1);
    safefree(q, false);
    EXPECT_EQ(s.inusebytes, 0u);
    // The 16 come from the block released by the grow; the 104 are the 100 bytes rounded up to a
    // multiple of 8.
    EXPECT_EQ(s.freebytes, 16 + 104);

#ifndef PN_POOL_HEAP_ONLY
    // Pooled requests count under their tag as a pool class.
    void* b = safepoolalloc(257, "poolthing", 257, false);
    const allocstats& ps = allocstats::slot(allocstats::find("poolthing", true));
    EXPECT_TRUE(ps.ispool);
    // 257 bytes are counted as 264, the next multiple of 8.
    EXPECT_EQ(ps.allocbytes, 264);
    safepoolfree(b, 257, "poolthing", false);
    EXPECT_EQ(ps.inusebytes, 0u);
#endif
}

TEST(InMode, StatsTriggerFiresTwice) {
    PN_CHILD_ONLY();
    static char tag[] = "triggered";
    testing::internal::CaptureStderr();
    // Arms the trigger for two firings above 1000 bytes in use; the previous value, 0 here, comes
    // back.
    EXPECT_EQ(memman::set_trigger(tag, false, 2, 1000), 0u);
    void* b[3];
    // In the first round in-use bytes reach 600, 1200 and 1800. The second and third requests each
    // exceed 1000 and use up the two firings, so the second round writes nothing more, though it
    // reaches 1800 again.
    for (int round = 0; round < 2; ++round) {
        for (void*& p : b) p = safemalloc(600, tag, false);
        for (void* p : b) safefree(p, false);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" triggered ispool:0 inusebytes:0 count:2 val:1000\n"), std::string::npos) << err;
    EXPECT_EQ(occurrences(err, "allocstats::alloc DB:"), 2) << err;
    EXPECT_NE(err.find("allocated 600, remainingtriggers:1 inusebytes:1200 > triggervalue:1000"), std::string::npos);
    EXPECT_NE(err.find("allocated 600, remainingtriggers:0 inusebytes:1800 > triggervalue:1000"), std::string::npos);
    testing::internal::CaptureStderr();
    // Setting the trigger again gives back the old value, 1000; what it writes is captured and
    // dropped.
    EXPECT_EQ(memman::set_trigger(tag, false, 0, 5), 1000u);
    testing::internal::GetCapturedStderr();
}

TEST(InMode, StatsFullTableUsesSlotZero) {
    PN_CHILD_ONLY();
    // 1100 names, 't0000' to 't1099', more than the table's slots. They have static storage, like
    // the other tags here, so the strings last for the whole process.
    static char names[1100][8];
    for (int i = 0; i < 1100; ++i) snprintf(names[i], sizeof names[i], "t%04u", static_cast<unsigned>(i) % 10000);
    const double before = allocstats::slot(0).alloccalls;
    testing::internal::CaptureStderr();
    for (auto& name : names) safefree(safemalloc(8, name, false), false);
    std::string err = testing::internal::GetCapturedStderr();
    // At least the requests beyond nslots find no slot, and slots already held by other classes
    // can only add to that. Each such request is counted in slot 0.
    EXPECT_GE(occurrences(err, "Cannot enter allocstats!\n"), 1100 - allocstats::nslots);
    EXPECT_GE(allocstats::slot(0).alloccalls - before, 1100 - allocstats::nslots);
}

TEST(InMode, StatsTraceLineAndClasses) {
    PN_CHILD_ONLY();
    testing::internal::CaptureStderr();
    DB->msg("memory figures");
    std::string err = testing::internal::GetCapturedStderr();
    // With statistics on, the two memory figures appear between the thread part and the text.
    EXPECT_TRUE(withfigures(err, "memory figures\n")) << err;

    // What a string read allocates is counted under its own class.
    std::string text = "70000\n" + std::string(70000, 'r');
    // The text starts with its byte count on a line of its own, and 70000 bytes follow for read to
    // take.
    std::istringstream in(text);
    ustring s;
    s.read(in);
    EXPECT_EQ(s.bytelength(), 70000);
    EXPECT_GE(allocstats::slot(allocstats::find("ustringread", false)).allocbytes, 70000);
    // setmemclass gives back the class in force, so testmain shows that the read left the current
    // class as it found it.
    EXPECT_STREQ(setmemclass("testmain"), "testmain");

    // A thread's stack comes and goes in the statistics.
    const double calls = allocstats::stackstats.alloccalls;
    threadbase::defaultstacksize = 1 << 20;
    fnthread t;
    t.start();
    t.wait();
    threadbase::defaultstacksize = 0;
    // One request and one release, both done by the time wait returns.
    EXPECT_EQ(allocstats::stackstats.alloccalls, calls + 1);
    EXPECT_EQ(allocstats::stackstats.freecalls, calls + 1);
    // The stack is recorded as the requested 1 MiB plus one 4096-byte page.
    EXPECT_EQ(allocstats::stackstats.maxsize, (1u << 20) + 4096);
    EXPECT_EQ(allocstats::stackstats.inusebytes, 0u);
}

TEST(InMode, StatsReport) {
    PN_CHILD_ONLY();
    static char longtag[] = "a_class_tag_of_thirty_one_bytes";
    static char nocalls[] = "nocallsclass";
    testing::internal::CaptureStderr();
    // With a count of 0 this only creates the class record, so the report has a row with no calls.
    memman::set_trigger(nocalls, false, 0, 0);  // a record without calls
    testing::internal::GetCapturedStderr();
    void* freed = safemalloc(40, "freedclass", false);
    safefree(freed, false);
    // kept, longone and pooled are never released, so they are still in use when the reports are
    // written.
    void* kept = safemalloc(40, "keptclass", false);
    // The tag is 31 bytes, one more than the 30-place class column.
    void* longone = safemalloc(8, longtag, false);
    void* pooled = safepoolalloc(24, "pooledrow", 24, false);
    (void)kept;
    (void)longone;
    (void)pooled;

    memman::checkallocreport(false);  // no trigger file: nothing
    EXPECT_NE(access("alloc.out", F_OK), 0);
    FILE* f = fopen("dumpmemstats", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The request file is what starts a report; since the call removes it, any later report needs
    // a new one.
    memman::checkallocreport(false);
    EXPECT_EQ(access("alloc.out", F_OK), 0);
    EXPECT_NE(access("dumpmemstats", F_OK), 0);  // removed
    memman::checkallocreport(false);             // once only
}

TEST(MemModes, StatisticsMode) {
    for (const char* name : {"StatsBlocksAndClasses", "StatsTriggerFiresTwice", "StatsFullTableUsesSlotZero",
                             "StatsTraceLineAndClasses"}) {
        childrun r = inmode(name, "STATS");
        EXPECT_NE(r.err.find("sending allocreport to \"alloc.out\""), std::string::npos) << name;
        removechilddir(r);
    }
}

TEST(MemModes, ReportLayout) {
    childrun r = inmode("StatsReport", "STATS");
    const std::string out = r.file("alloc.out");
    // One report asked for by the trigger file, then the last one at exit.
    EXPECT_EQ(occurrences(out, "\n======== memmodes_test ======== ") + (out.rfind("======== ", 0) == 0 ? 1 : 0), 1);
    EXPECT_EQ(occurrences(out, "LAST ======== memmodes_test ======== "), 1);
    std::vector<std::string> ls = lastreport(out);
    ASSERT_GT(ls.size(), 10u) << out;
    const std::string title = "LAST ======== memmodes_test ======== ";
    EXPECT_TRUE(ls[0].compare(0, title.size(), title) == 0 &&
                matchesall(ls[0].substr(title.size()), "dddd/dd/dd-dd:dd:dd.ddddd"))
        << ls[0];
    // The heading has CLASS left-aligned in 30 places, the one-letter pool column, then two
    // columns of 14 places and eight of 12.
    char columns[256];
    snprintf(columns, sizeof columns, "%-30sP%14s%14s%12s%12s%12s%12s%12s%12s%12s%12s", "CLASS", "newbyte", "frebyte",
             "maxbyte", "curbyte", "newcall", "frecall", "maxcall", "curcall", "avgsize", "maxsize");
    EXPECT_EQ(ls[1], columns);
    const char* summaries[] = {"HEAP", "POOL", "MAPPOOL", "MAP", "STACK", "ALLAREAS", "TOTAL"};
    for (int i = 0; i < 7; ++i) {
        char head[40];
        // Each summary row has its name in the 30 places and '-' in the pool column.
        snprintf(head, sizeof head, "%-30s-", summaries[i]);
        EXPECT_EQ(ls[2 + i].compare(0, 31, head), 0) << ls[2 + i];
    }
    // Classes with bytes out come before those without.
    int kept = indexof(ls, "keptclass ");
    int freed = indexof(ls, "freedclass ");
    // An index above 8 puts both rows after the title, heading and summaries. keptclass still has
    // 40 bytes out, freedclass none.
    ASSERT_GT(kept, 8);
    ASSERT_GT(freed, 8);
    EXPECT_LT(kept, freed);
    // A long tag: its numbers start on the next line, under a caret.
    int longrow = indexof(ls, "a_class_tag_of_thirty_one_bytes");
    ASSERT_GT(longrow, 0);
    EXPECT_EQ(ls[longrow], "a_class_tag_of_thirty_one_bytes...");
    // The continuation line has '^' under the name's start, 29 spaces and '-' in the pool column.
    EXPECT_EQ(ls[longrow + 1].compare(0, 31, "^" + std::string(29, ' ') + "-"), 0) << ls[longrow + 1];
    // No calls: an average of 0.00.
    int none = indexof(ls, "nocallsclass ");
    ASSERT_GT(none, 0);
    // '0.00' is right-aligned in 12 places, and the trailing space shows it is not the last
    // column, since maxsize follows.
    EXPECT_NE(ls[none].find("        0.00 "), std::string::npos) << ls[none];
    // The pools, one row per class.
    int pools = indexof(ls, "bksize totcount frecount  totbytes  frebytes");
    ASSERT_GT(pools, 0);
    // The table runs at least 61 lines from its heading on, and its total line sits two lines
    // above the heading.
    ASSERT_GE(ls.size(), static_cast<size_t>(pools + 61));
    EXPECT_EQ(indexof(ls, "total pool bytes "), pools - 2);
    int size = 0, total = -1, freecount = -1, totbytes = -1, frebytes = -1;
    // The seventh line after the heading is the 24-byte row: size, total count, free count, total
    // bytes and free bytes.
    ASSERT_EQ(sscanf(ls[pools + 6].c_str(), "%d %d %d %d %d", &size, &total, &freecount, &totbytes, &frebytes), 5);
    EXPECT_EQ(size, 24);
    EXPECT_EQ(totbytes, 24 * total);
#ifndef PN_POOL_HEAP_ONLY
    EXPECT_GE(total, 1);  // the block still out
    EXPECT_LT(freecount, total);
    // pooledrow fits its column, so its row starts with the name and a space, and carries 'P' for
    // a pool class.
    EXPECT_EQ(indexof(ls, "pooledrow "), indexof(ls, "pooledrow"));
    EXPECT_NE(ls[indexof(ls, "pooledrow")].find("P"), std::string::npos);
#endif
    // The report is also framed on standard error between these two markers.
    EXPECT_NE(r.err.find("<<<<<<<<<<<<<<<< Alloc stats "), std::string::npos);
    EXPECT_NE(r.err.find(">>>>>>>>>>>>>>>>\n"), std::string::npos);
    removechilddir(r);
}

TEST(InMode, StatsRepeatReportsEveryTime) {
    PN_CHILD_ONLY();
    // In this mode each call writes a report with no request file. With the one written at exit,
    // the parent counts three titles, one of them LAST.
    memman::checkallocreport(false);
    memman::checkallocreport(true);
}

TEST(MemModes, StatsRepeatMode) {
    childrun r = inmode("StatsRepeatReportsEveryTime", "STATSREPEAT");
    const std::string out = r.file("alloc.out");
    EXPECT_EQ(occurrences(out, "======== memmodes_test ======== "), 3);
    EXPECT_EQ(occurrences(out, "LAST ======== memmodes_test ======== "), 1);
    removechilddir(r);
}

TEST(InMode, FatalWritesReport) {
    PN_CHILD_ONLY();
    DB->setexitonfatal(true);
    // Exits with status 1 through the fatal path; the parent finds a plain report at the top of
    // alloc.out and no LAST report.
    debug::fatal("the end");
}

TEST(MemModes, FatalExitWritesReport) {
    childrun r = runchild("InMode.FatalWritesReport", "STATS");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
    const std::string out = r.file("alloc.out");
    EXPECT_EQ(out.rfind("======== memmodes_test ======== ", 0), 0u) << out;
    EXPECT_EQ(occurrences(out, "LAST ="), 0);
    removechilddir(r);
}

// ---- checked mode -------------------------------------------------------------
TEST(InMode, CheckReleases) {
    PN_CHILD_ONLY();
    auto* p = static_cast<char*>(safemalloc(16, "twice", false));
    testing::internal::CaptureStderr();
    safefree(p, false);
    // Only the second release is reported as corrupt memory, with the block's size and class.
    safefree(p, false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(err, "MEMMAN ERROR corrupt memory "), 1) << err;
    EXPECT_NE(err.find(" n=16 headcheck=0x87654321 footcheck=0x87654321 twice\n"), std::string::npos) << err;

    void* a = globalnewarr(10);
    testing::internal::CaptureStderr();
    // The block came from new[], so the scalar delete is reported with arrayness 1 against 0.
    globaldelete(a);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("delete has different arrayness 1 0\n"), std::string::npos) << err;

    // Clearing the class makes the next request unclassed. The old class is put back before the
    // output is read, so later requests in the test are classed again.
    const char* old = setmemclass(nullptr);
    testing::internal::CaptureStderr();
    void* u = globalnew(24);
    setmemclass(old);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MEMMAN ERROR Missing class name 24\n"), std::string::npos) << err;
    // An unclassed request is still served and tagged with the class UNKNOWN.
    EXPECT_STREQ(classof(u), "UNKNOWN");
    globaldelete(u);

    // Pooled requests take the heap path with a checked header.
    void* b = safepoolalloc(24, "pooledcheck", 24, false);
    EXPECT_TRUE(tagmarker(wordbefore(b)));
    EXPECT_STREQ(classof(b), "pooledcheck");
    safepoolfree(b, 24, "pooledcheck", false);
}

TEST(InMode, CheckLeftForTheReport) {
    PN_CHILD_ONLY();
    // Left for the exit report: a leak holding a zero-ended string, one full of 'A' with no zero
    // byte, a block written after its release, and one released untouched.
    auto* leak = static_cast<char*>(safemalloc(24, "leaky", false));
    strcpy(leak, "still here");
    auto* full = static_cast<char*>(safemalloc(16, "unterminated", false));
    memset(full, 'A', 16);
    auto* gone = static_cast<char*>(safemalloc(16, "scribbled", false));
    memset(gone, 0, 16);
    safefree(gone, false);
    gone[3] = 'x';  // released blocks stay allocated in this mode
    auto* fine = static_cast<char*>(safemalloc(16, "released", false));
    safefree(fine, false);
}

TEST(MemModes, CheckedMode) {
    childrun r = inmode("CheckReleases", "CHECK");
    removechilddir(r);
    r = inmode("CheckLeftForTheReport", "CHECK");
    const std::string out = r.file("alloc.out");
    // A leak line gives the address, size and class, then the block's text up to its zero byte,
    // then a line that starts with '| '.
    EXPECT_TRUE(withhex(out, "MEMMAN ERROR leak 0x", ", 24 bytes, class leaky\nstill here\n| ")) << out;
    // A block without a zero byte prints exactly its own bytes.
    EXPECT_TRUE(withhex(out, "MEMMAN ERROR leak 0x", ", 16 bytes, class unterminated\n" + std::string(16, 'A') + "\n| "))
        << out;
    // The block written after release is reported as corrupted, with its class and size.
    EXPECT_TRUE(withhex(out, "MEMMAN ERROR corrupted 0x", " scribbled 16\n")) << out;
    // The block released untouched shows up in neither form.
    EXPECT_EQ(out.find("class released"), std::string::npos);
    EXPECT_EQ(out.find(" released 16"), std::string::npos);
    removechilddir(r);
}

// ---- page mode ----------------------------------------------------------------
namespace {
// True when the block's last byte is the last byte of a page; a zero-byte request is checked as
// one byte.
bool endsatpage(const void* p, size_t n) { return (reinterpret_cast<uintptr_t>(p) + n) % 4096 == 0; }
// The state of the page that starts at page.
int stateat(const char* page) { return pagealloc::getpagestate(const_cast<char*>(page) + 4); }
}  // namespace

TEST(InMode, PageLayout) {
    PN_CHILD_ONLY();
    ASSERT_TRUE(pagealloc::paging());
    // 4092 bytes plus the 4-byte word before them fill one page exactly, while 4093 need two.
    // 99999 + 4 = 100003 bytes need 25 pages. An array request also gets one page after its data,
    // and a zero-byte request takes one page.
    struct row {
        size_t n;
        bool isarray;
        int datapages;
        int guardpages;
    } rows[] = {{4092, false, 1, 0}, {4093, false, 2, 0}, {10, true, 1, 1}, {0, false, 1, 0}, {99999, false, 25, 0}};
    for (const row& r : rows) {
        auto* p = static_cast<char*>(safemalloc(r.n, "paged", r.isarray));
        // Blocks are placed to end on a page boundary, so the first byte past the end lies on the
        // next page.
        EXPECT_TRUE(endsatpage(p, r.n == 0 ? 1 : r.n)) << r.n;
        EXPECT_EQ(wordbefore(p), memman::pagemagic);
        char* first = static_cast<char*>(pagealloc::pageaddr(p));
        char* end = p + (r.n == 0 ? 1 : r.n);
        EXPECT_EQ(first, end - 4096 * r.datapages) << r.n;
        int pages = r.datapages + r.guardpages;
        // Every page of a block but its last reads PAGE_MULTI and the last PAGE_ALLOC; for an
        // array the last is the page after the data.
        for (int i = 0; i < pages; ++i)
            EXPECT_EQ(stateat(first + 4096 * i), i + 1 < pages ? pagealloc::PAGE_MULTI : pagealloc::PAGE_ALLOC)
                << r.n << " page " << i;
        safefree(p, r.isarray);
        // Release marks every page of the block PAGE_FREE, the page after an array's data
        // included.
        for (int i = 0; i < pages; ++i) EXPECT_EQ(stateat(first + 4096 * i), pagealloc::PAGE_FREE);
    }
    // Pooled requests take pages too.
    void* b = safepoolalloc(20, "pooledpage", 20, false);
    // The 20 bytes are placed as 24, ending on a page boundary.
    EXPECT_TRUE(endsatpage(b, 24));
    safepoolfree(b, 20, "pooledpage", false);
}

TEST(InMode, PageFaults) {
    PN_CHILD_ONLY();
    // The fast style forks at each death test instead of running the program again, so the blocks
    // set up here exist in the dying process.
    GTEST_FLAG_SET(death_test_style, "fast");
    // volatile keeps the compiler from dropping or merging these accesses.
    auto* arr = static_cast<volatile char*>(safemalloc(10, "arr", true));
    arr[9] = 1;
    // The array's 10 bytes end on a page boundary, so index 10 lies in the page after it and the
    // write kills the process, while the write to index 9 did not.
    EXPECT_DEATH(arr[10] = 1, "");
    auto* gone = static_cast<volatile char*>(safemalloc(32, "gone", false));
    gone[0] = 5;
    safefree(const_cast<char*>(gone), false);
    // Reading a released block kills the process as well.
    EXPECT_DEATH((void)gone[0], "");
}

TEST(MemModes, PageMode) {
    for (const char* name : {"PageLayout", "PageFaults"}) {
        childrun r = inmode(name, "PAGE");
        // Page mode writes its set-up figures on standard error.
        EXPECT_NE(r.err.find("MAXPAGE = "), std::string::npos);
        EXPECT_NE(r.err.find("pagestart=0x"), std::string::npos);
        removechilddir(r);
    }
}

// ---- protected mode -----------------------------------------------------------
TEST(InMode, ProtClassesAndChecks) {
    PN_CHILD_ONLY();
    // A class is the smallest power of two that holds the request, at least 4: 0 to 4 give 4, 5
    // gives 8, 9 gives 16 and 1000 gives 1024.
    struct row {
        size_t n;
        int32_t size;
    } rows[] = {{0, 4}, {3, 4}, {4, 4}, {5, 8}, {9, 16}, {1000, 1024}};
    for (const row& r : rows) {
        void* p = safemalloc(r.n, "prot", false);
        EXPECT_EQ(wordbefore(p), memman::protmagic);
        // predata sits just before the caller's pointer and ends with the word that wordbefore
        // reads.
        EXPECT_EQ((static_cast<protalloc::predata*>(p) - 1)->datasize, r.size) << r.n;
        safefree(p, false);
    }

    // Written after release: found when the block is handed out again.
    auto* p = static_cast<char*>(safemalloc(64, "cell", false));
    testing::internal::CaptureStderr();
    safefree(p, false);
    // Release fills the cell with 0xDB, read here before the cell is handed out again.
    const unsigned char filled = static_cast<unsigned char>(p[5]);
    p[5] = 1;
    // A request of the same size gets the same cell back, finds the byte changed and reports the
    // cell with its old class and size.
    auto* q = static_cast<char*>(safemalloc(64, "again", false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(filled, 0xDB);
    EXPECT_EQ(q, p);
    EXPECT_NE(err.find("corrupt free cell "), std::string::npos) << err;
    EXPECT_NE(err.find(" class=cell size=64 wp="), std::string::npos) << err;
    safefree(q, false);

    // ... or by the full check of every interval.
    auto* r = static_cast<char*>(safemalloc(128, "checked", false));
    safefree(r, false);
    r[0] = 1;
    testing::internal::CaptureStderr();
    // An interval of 1 makes the request for other run the full check, which finds the changed
    // released block; the larger interval is set back afterwards.
    protalloc::checkinterval(1);
    void* other = safemalloc(16, "other", false);
    protalloc::checkinterval(10000);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" class=checked size=128 wp="), std::string::npos) << err;
    safefree(other, false);
}

// ---- fixed mode ---------------------------------------------------------------
TEST(InMode, FixedReuse) {
    PN_CHILD_ONLY();
    void* p = safemalloc(100, "fixed", false);
    // 100 bytes take a 128-byte class. 120 is in the same class, so the released block comes back,
    // while 200 needs the 256-byte class.
    EXPECT_EQ(wordbefore(p), memman::fixedmagic);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    safefree(p, false);
    void* q = safemalloc(120, "again", false);  // the same power of two
    EXPECT_EQ(q, p);
    void* r = safemalloc(200, "larger", false);
    EXPECT_NE(r, p);
    safefree(q, false);
    safefree(r, false);
}

TEST(MemModes, ProtectedAndFixedModes) {
    // Each mode runs in its own child; both need only a clean exit.
    childrun r = inmode("ProtClassesAndChecks", "PROT");
    removechilddir(r);
    r = inmode("FixedReuse", "FIXED");
    removechilddir(r);
}
