// The retry rule of file transfers, driven through stand-ins for the
// system calls: this program's own pwrite, pread, writev and select take
// the place of the C library's (the library is linked statically into it)
// and, while a test arms them, fail or shorten calls and count them.
#include "common/files/file.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/files/fileref.h"
#include "common/log/debug.h"
#include "common/log/uexception.h"
#include "support/filetest.h"
#include "support/scratchdir.h"

namespace {

// What the stand-ins do while armed. A hook gets the call's number (from
// 1) and returns true to make the call fail with EIO, or shortens it
// through `len`.
struct stand_in {
    // While false, each interposed call is forwarded without being counted or hooked, so setup and
    // checks between calls are not recorded.
    bool armed = false;
    int pwrites = 0;
    int preads = 0;
    int writevs = 0;
    int sleeps = 0;
    // Offset of each pwrite, in call order, so a test can see where an append or a retry wrote.
    std::vector<int64_t> pwriteoffsets;
    // Iovec count of each writev call, which shows how a gathered write was split into groups.
    std::vector<int> writevcounts;
    // The hook may lower len. The real pwrite is then called with the smaller length, which
    // produces a short write without any error.
    std::function<bool(int call, size_t& len)> pwritehook;
    std::function<bool(int call)> preadhook;
    std::function<bool(int call)> writevhook;
};
// Shared by all four interposed calls, and reset by the fixture before and after each test.
stand_in calls;

template <class F>
F real(const char* name) {
    // RTLD_NEXT finds the next definition of the symbol after this program's own, so each
    // interposed call can forward to the C library's version.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset) {
    // Looked up once, on the first call, and reused for every later call.
    static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (calls.armed) {
        ++calls.pwrites;
        calls.pwriteoffsets.push_back(offset);
        // The counter is incremented before the hook runs, so the hook sees call numbers starting
        // at 1.
        if (calls.pwritehook && calls.pwritehook(calls.pwrites, len)) {
            errno = EIO;
            return -1;
        }
    }
    return next(fd, buf, len, offset);
}

extern "C" ssize_t pread(int fd, void* buf, size_t len, off_t offset) {
    static auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (calls.armed) {
        ++calls.preads;
        if (calls.preadhook && calls.preadhook(calls.preads)) {
            errno = EIO;
            return -1;
        }
    }
    return next(fd, buf, len, offset);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
    static auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (calls.armed) {
        ++calls.writevs;
        calls.writevcounts.push_back(count);
        if (calls.writevhook && calls.writevhook(calls.writevs)) {
            errno = EIO;
            return -1;
        }
    }
    return next(fd, iov, count);
}

// The retry pause sleeps in select without descriptors.
extern "C" int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t) {
    static auto next = real<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)>("select");
    // Only the form with no descriptor sets is counted as a pause. Selects that wait on
    // descriptors are forwarded without adding to sleeps.
    if (calls.armed && n == 0 && r == nullptr && w == nullptr && e == nullptr) ++calls.sleeps;
    return next(n, r, w, e, t);
}

namespace {

class FileRetryTest : public testing::Test {
protected:
    void SetUp() override {
        // A low retry delay keeps the pauses short during tests; TearDown restores 3000.
        file::setretrydelay(1);
        calls = stand_in();
    }
    void TearDown() override {
        calls = stand_in();
        file::setretrydelay(3000);
    }
    file opened(const std::string& name, const std::string& data, int flags = O_RDWR) {
        tmp.put(name, data);
        file f;
        EXPECT_TRUE(f.open(tmp.upath(name), flags));
        return f;
    }

    scratchdir tmp;
};

// Runs fn and returns the errno carried by a thrown unix_exception, or 0 if fn returns normally.
// Any other exception propagates.
int errnoof(const std::function<void()>& fn) {
    try {
        fn();
    } catch (unix_exception& e) {
        return e.get_errno();
    }
    return 0;
}

TEST_F(FileRetryTest, PositionalWritesRetryShortTransfersWhole) {
    struct row {
        const char* name;
        int shortcalls;  // the first n attempts write one byte less
        int err;
        int attempts;
        int sleeps;
        int exhausted;  // "retry count exceeded" warnings
    } rows[] = {
        {"always partial", 99, EIO, 3, 2, 1},
        {"partial once", 1, 0, 2, 1, 0},
        {"complete", 0, 0, 1, 0, 0},
    };
    // With every attempt short, the write makes three attempts with two pauses between them, logs
    // one warning and throws EIO. A single short attempt is retried once after one pause and then
    // succeeds.
    for (const row& r : rows) {
        file f = opened("w", "");
        // Reset again after opened(), so only the calls made by the write itself are counted.
        calls = stand_in();
        calls.armed = true;
        calls.pwritehook = [&](int call, size_t& len) {
            if (call <= r.shortcalls) --len;
            return false;
        };
        // Warnings are compared as a difference from their count before the write.
        const int warnings = debug::warnings();
        unsigned written = 0;
        EXPECT_EQ(errnoof([&] { written = f.write("abcdef", 6, 10); }), r.err) << r.name;
        calls.armed = false;
        EXPECT_EQ(calls.pwrites, r.attempts) << r.name;
        EXPECT_EQ(calls.sleeps, r.sleeps) << r.name;
        EXPECT_EQ(debug::warnings() - warnings, r.exhausted) << r.name;
        if (r.err == 0) {
            EXPECT_EQ(written, 6u) << r.name;
            EXPECT_EQ(f.length(), 16) << r.name;
            EXPECT_EQ(tmp.get("w"), std::string(10, '\0') + "abcdef") << r.name;
        } else {
            // A failed write does not raise the known length, so length() stays 0.
            EXPECT_EQ(f.length(), 0) << r.name;  // unchanged on failure
        }
    }
}

// An append goes to the known length, offset 2 here. A short append is not retried: there is one
// pwrite and no pause, EIO is thrown, and the length stays 2.
TEST_F(FileRetryTest, PartialAppendFailsAtOnce) {
    file f = opened("a", "xy");
    calls.armed = true;
    calls.pwritehook = [](int, size_t& len) {
        --len;
        return false;
    };
    EXPECT_EQ(errnoof([&] { f.append("abc", 3); }), EIO);
    EXPECT_EQ(calls.pwrites, 1);
    EXPECT_EQ(calls.pwriteoffsets[0], 2);
    EXPECT_EQ(calls.sleeps, 0);
    EXPECT_EQ(f.length(), 2);
}

TEST_F(FileRetryTest, FailedReadsAreRetried) {
    file f = opened("r", "0123456789");
    calls.armed = true;
    // The first two reads fail, so the third succeeds after two pauses.
    calls.preadhook = [](int call) { return call <= 2; };
    char buf[4];
    EXPECT_EQ(f.read(4, 3, buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(calls.preads, 3);
    EXPECT_EQ(calls.sleeps, 2);

    calls = stand_in();
    calls.armed = true;
    // When every read fails, EIO is thrown after three attempts, the same limit that applies to
    // writes.
    calls.preadhook = [](int) { return true; };
    EXPECT_EQ(errnoof([&] { f.read(4, 3, buf); }), EIO);
    EXPECT_EQ(calls.preads, 3);
}

TEST_F(FileRetryTest, GatheredWriteResumesAtTheFailedGroup) {
    file f = opened("g", "");
    fileref parts;
    // 2500 two-byte parts, 5000 bytes in all.
    parts.initcat(2500);
    std::string expect;
    for (int i = 0; i < 2500; ++i) {
        const std::string s = std::to_string(i % 10) + "|";
        parts.append(membuf(s));
        expect += s;
    }
    ASSERT_EQ(parts.numchildren(), 2500);
    calls.armed = true;
    // writev takes at most 1024 parts per call, so the parts go out as 1024 + 1024 + 452 = 2500.
    // The third call fails and only that 452-part group is sent again, after one pause; the groups
    // already written are not rewritten.
    calls.writevhook = [](int call) { return call == 3; };
    EXPECT_EQ(f.write(parts, 7), 5000u);
    calls.armed = false;
    EXPECT_EQ(calls.writevcounts, (std::vector<int>{1024, 1024, 452, 452}));
    EXPECT_EQ(calls.sleeps, 1);
    EXPECT_EQ(tmp.get("g"), std::string(7, '\0') + expect);
    EXPECT_EQ(f.length(), 5007);

    // A group that keeps failing ends in EIO after three attempts.
    calls = stand_in();
    calls.armed = true;
    // The first group succeeds, and the second fails on each of its three attempts. That gives
    // four calls of 1024 parts, then EIO.
    calls.writevhook = [](int call) { return call >= 2; };
    EXPECT_EQ(errnoof([&] { f.write(parts, 0); }), EIO);
    EXPECT_EQ(calls.writevcounts, (std::vector<int>{1024, 1024, 1024, 1024}));
}

TEST_F(FileRetryTest, ExtendTouchesEveryBlockTwice) {
    file f = opened("x", "old");
    calls.armed = true;
    // For 10000 bytes, extend writes at the last byte of each 4096-byte block and at the final
    // byte (4095, 8191, 9999), and makes that pass twice. The three earlier bytes end up as zeros.
    // The offsets are not checked on XFS.
    f.extend(10000);
    calls.armed = false;
    if (!f.isxfs()) {
        EXPECT_EQ(calls.pwriteoffsets, (std::vector<int64_t>{4095, 8191, 9999, 4095, 8191, 9999}));
    }
    EXPECT_EQ(tmp.get("x"), std::string(10000, '\0'));
    EXPECT_EQ(f.length(), 10000);
}

}  // namespace
