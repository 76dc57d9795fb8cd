/*
 * Tests the memory manager's setup, the safemalloc family and the low-level stderr reports. Each
 * report line starts with a time and a process id, and aftertimepid strips that prefix so tests
 * can compare the text after it. Failing requests use a size of half the size_t range. Under
 * AddressSanitizer the allocator is set to return null for such requests, as glibc's malloc does,
 * instead of aborting.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "common/log/debug.h"
#include "common/memory/memman.h"
#include "common/memory/safepool.h"

#if defined(__SANITIZE_ADDRESS__)
// Requests that cannot be served must come back as null, as from glibc.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=0"; }
#endif

namespace {
// No allocator can serve this size, so malloc gives null and sets errno to ENOMEM, which is 12.
constexpr size_t huge = std::numeric_limits<size_t>::max() / 2;
// The text after a "YYYY/MM/DD-hh:mm:ss.fffff [pid] " prefix, or "?" when
// the line does not start with one.
std::string aftertimepid(const std::string& line) {
    // In the form, 'd' stands for any digit and every other character must match as it is. The
    // form is 27 characters, so the pid's digits start at index 27. Example: "...ddddd [123] plain
    // 42\n" yields "plain 42\n".
    const char* form = "dddd/dd/dd-dd:dd:dd.ddddd [";
    size_t i = 0;
    for (; form[i]; ++i) {
        if (i >= line.size()) return "?";
        bool ok = form[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == form[i];
        if (!ok) return "?";
    }
    size_t digits = i;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
    // A '[' with no digits after it, or a missing "] " after the pid, means the line has no
    // prefix.
    if (i == digits || line.compare(i, 2, "] ") != 0) return "?";
    return line.substr(i + 2);
}
}  // namespace

// initialize must copy the name, because editing the caller's buffer afterwards leaves appname as
// it was. Once the memman is destroyed, DB is null again.
TEST(MemMan, InitializeKeepsItsOwnCopyOfTheName) {
    char name[] = "pnoracle";
    {
        memman m;
        EXPECT_EQ(memman::appname, nullptr);
        m.initialize(0, name);
        name[0] = 'X';
        EXPECT_STREQ(memman::appname, "pnoracle");
        EXPECT_EQ(memman::modeflags(), 0);
    }
    EXPECT_EQ(DB, nullptr);
}

// ---- heap path ----------------------------------------------------------
TEST(SafeMalloc, FailureIsReportedUnlessSuppressed) {
    struct row {
        const char* name;
        void* (*call)();
        bool reported;
    } rows[] = {
        {"safemalloc", [] { return safemalloc(huge, "test", false); }, true},
        {"safemallocnoerr", [] { return safemallocnoerr(huge, "test", false); }, false},
    };
    // For each row the call must return null. A report counts only if its line, once the prefix is
    // stripped, holds n, errno and the start of a "| " backtrace line.
    for (auto r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.call(), nullptr) << r.name;
        std::string err = testing::internal::GetCapturedStderr();
        std::string line = "safemalloc malloc returns NULL n=" + std::to_string(huge) + " errno=12\n| ";
        size_t at = err.find("safemalloc malloc returns NULL");
        // The report line starts just past the newline before the message, or at index 0 if there
        // is no such newline.
        bool found = at != std::string::npos && at >= 1 && aftertimepid(err.substr(err.rfind('\n', at - 1) + 1))
                                                                     .compare(0, line.size(), line) == 0;
        EXPECT_EQ(found, r.reported) << r.name << ": " << err;
    }
}

TEST(SafeMalloc, BlocksAreAlignedAndReusable) {
    auto* p = static_cast<char*>(safemalloc(13, "test", false));
    ASSERT_NE(p, nullptr);
    // Even a 13-byte block starts on an 8-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    memset(p, 'a', 13);
    // Growing the block from 13 to 5000 bytes keeps the old bytes.
    p = static_cast<char*>(saferealloc(p, 13, 5000, "test", false));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[12], 'a');
    safefree(p, false);
    safefree(nullptr, true);

    // High and control bytes are copied as they are, and a null string gives null.
    char* d = safestrdup("bytes\xff\x01");
    EXPECT_STREQ(d, "bytes\xff\x01");
    safefree(d, true);
    EXPECT_EQ(safestrdup(nullptr), nullptr);
}

// ---- low-level reports --------------------------------------------------
TEST(LowReports, LineHasTimeAndProcessId) {
    testing::internal::CaptureStderr();
    lowmsg("plain %d", 42);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(aftertimepid(err), "plain 42\n") << err;
}

// At most 101 backtrace reports per process; the rest print nothing.
TEST(LowReports, BacktraceReportsStopAfter101) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 202; ++i) lowbterror("report %d", i);
    std::string err = testing::internal::GetCapturedStderr();
    int printed = 0;
    while (err.find("report " + std::to_string(printed) + "\n") != std::string::npos) ++printed;
    // The limit of 101 counts every backtrace report made so far in the process, so fewer may
    // print here. The number after the last one printed must be missing, so the output stops in
    // one place and does not skip.
    EXPECT_GT(printed, 0);  // earlier tests in this process used only a few
    EXPECT_LE(printed, 101);
    EXPECT_EQ(err.find("report " + std::to_string(printed) + "\n"), std::string::npos);
    EXPECT_EQ(err.find("report 201\n"), std::string::npos);
    EXPECT_NE(err.find("\n| "), std::string::npos);  // with a backtrace
    // The limit applies only to backtrace reports; plain lowmsg output is still written.
    testing::internal::CaptureStderr();
    lowmsg("still written");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("still written"), std::string::npos);
}
