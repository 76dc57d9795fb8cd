// File streams (reading with an exclusive lock, sparse sequential writes,
// error severities and the run's end on a full device) and the fixed-size
// records of buffer streams.
#include "common/files/filestream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/app/runstage.h"
#include "common/app/uapp.h"
#include "common/files/filerefstream.h"
#include "common/memory/safeint.h"
#include "common/net/ipaddr.h"
#include "common/records/direlem.h"
#include "common/storage/tdatacenter.h"
#include "common/storage/tnodeid.h"
#include "common/storage/tstripeid.h"
#include "support/filetest.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"

namespace {

// Reads the whole file at path as raw bytes, so the test can compare them with what the stream
// wrote.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(FileStream, ReadsWhatIsThere) {
    scratchdir tmp;
    tmp.put("f", "hello stream");
    filestream s;
    EXPECT_FALSE(s.iserror(filebase::ERRCODE_WARN));
    // The file is opened with its 12-byte size given up front, so size64 reports that size
    // straight after the open.
    ASSERT_TRUE(s.create(upath(tmp.upath("f"), upath::kind_unix), fileoffset(12), false, false, false, 0));
    EXPECT_EQ(s.size64(), fileoffset(12));
    char buf[6] = {};
    // buf is zeroed and one byte longer than the read, so after 5 bytes it still ends in a
    // terminator and STREQ can compare it.
    EXPECT_EQ(s.readfilenext(5, buf), 5u);
    EXPECT_STREQ(buf, "hello");
    char mid[7] = {};
    // Reads by absolute offset 6, past the 5 bytes taken so far by the sequential read.
    s.getslice(6, 6, mid);
    EXPECT_STREQ(mid, "stream");
    EXPECT_EQ(s.closefilestream(), 0);
    EXPECT_FALSE(s.QueryFileIsOpen());
    // Once the stream is closed, a sequential read returns 0 bytes.
    EXPECT_EQ(s.readfilenext(5, buf), 0u);

    // The factory: a missing file gives a closed stream that reports it.
    fileref missing;
    // Opening a file that does not exist still yields a handle, and the failure shows as an error
    // of ERRCODE_ERR severity.
    missing.initstream(tmp.upath("none"), fileoffset(0), false, false, false, 0);
    EXPECT_TRUE(missing.iserror(filebase::ERRCODE_ERR));
    fileref there;
    DIRELEM d(upath(tmp.upath("f"), upath::kind_unix), false, false);
    there.initmapistream(tmp.upath("f"), fileoffset(12), d);
    EXPECT_FALSE(there.iserror(filebase::ERRCODE_WARN));
    EXPECT_EQ(there.size(), 12);
    char all[13] = {};
    EXPECT_EQ(there.readfilenext(12, all), 12u);
    EXPECT_STREQ(all, "hello stream");
}

TEST(FileStream, ExclusiveOpenAgainstAnotherProcessesLock) {
    scratchdir tmp;
    tmp.put("x", "locked");
    // ready carries the child's one-byte report that it holds the lock. The child then blocks on
    // done until the parent closes its write end, so the lock is held for the whole of the
    // parent's checks.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        ::close(done[1]);
        // The child first closed its own copy of done's write end. Without that, its read on done
        // would never see end of file.
        const int fd = ::open(tmp.path("x").c_str(), O_RDONLY);
        // The result of flock is sent as '1' or '0', so the parent only goes on once the lock is
        // known to be held.
        char c = flock(fd, LOCK_EX) == 0 ? '1' : '0';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // This read returns 0 once the parent closes done[1], and then the child exits and its
        // lock is released.
        if (read(done[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    ::close(done[0]);
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    {
        filestream s;
        // The third argument true asks for an exclusive open, and the child's LOCK_EX makes that
        // open fail with a share error.
        EXPECT_FALSE(s.create(upath(tmp.upath("x"), upath::kind_unix), fileoffset(6), true, false, false, 0));
        EXPECT_FALSE(s.QueryFileIsOpen());
        EXPECT_TRUE(s.isshareerror());
        EXPECT_TRUE(s.iserror(filebase::ERRCODE_ERR));
        // Without exclusive the same file opens.
        filestream t;
        EXPECT_TRUE(t.create(upath(tmp.upath("x"), upath::kind_unix), fileoffset(6), false, false, false, 0));
        EXPECT_FALSE(t.isshareerror());
    }
    ::close(done[1]);
    ::close(ready[0]);
    // Reaps the child after done has been closed, so no zombie outlives the test.
    int status = 0;
    waitpid(child, &status, 0);
}

TEST(FileStream, SparseWritesLeaveHoles) {
    scratchdir tmp;
    // The file starts as 4100 'z' bytes, so zeros read back in the first 4096 show that the old
    // bytes were not kept.
    tmp.put("out", std::string(4100, 'z'));
    DIRELEM d(upath(tmp.upath("out"), upath::kind_unix), false, false);
    filestream s;
    bool lost = false, renamed = false;
    ASSERT_TRUE(s.create(d, false, false, false, lost, 0, renamed));
    fileref hole;
    // A null buffer of 4096 bytes is counted as written, yet it should leave a hole rather than
    // data.
    hole.initnull(4096);
    EXPECT_EQ(s.writefilenext(hole), 4096);
    EXPECT_EQ(s.writefilenext(membuf("abcd")), 4);
    s.closefilestream();
    const std::string written = contents(tmp.path("out"));
    ASSERT_EQ(written.size(), 4100u);
    EXPECT_EQ(written.substr(4096), "abcd");
    EXPECT_EQ(written.substr(0, 4096), std::string(4096, '\0'));
    // Nothing was written in the hole: the file holds less than it spans.
    struct stat st;
    ASSERT_EQ(stat(tmp.path("out").c_str(), &st), 0);
    // st_blocks counts 512-byte units. Storage below the 4100 bytes the file spans means the hole
    // took up no blocks.
    EXPECT_LT(st.st_blocks * 512, 4100);
    // After closefilestream, further writes return 0.
    EXPECT_EQ(s.writefilenext(membuf("late")), 0);
}

TEST(FileStream, CreateFailureIsReported) {
    scratchdir tmp;
    outcapture out;
    DIRELEM d(upath(tmp.upath("no/such/dir/file"), upath::kind_unix), false, false);
    filestream s;
    bool lost = false, renamed = false;
    EXPECT_FALSE(s.create(d, false, false, false, lost, 0, renamed));
    EXPECT_TRUE(s.iserror(filebase::ERRCODE_ERR));
    EXPECT_TRUE(out.has("I/O error: Unable to create file during restore"));
}

TEST(FileStream, FullDeviceEndsTheRunAFailedReadOnlyReports) {
    // /dev/full fails every write with ENOSPC, so the test needs it present and writable.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    outcapture out;
    // Clears the run stage before the test, and again at its end, so a fatal error here cannot
    // stop later tests.
    RunStage().reset();
    {
        // A read error (a directory cannot be read) is an error, not fatal.
        scratchdir tmp;
        filestream r;
        ASSERT_TRUE(r.create(upath(tmp.upath(""), upath::kind_unix), fileoffset(0), false, false, false, 0));
        char buf[4];
        // read(2) on a directory descriptor fails. That read error is recorded as ERRCODE_ERR, and
        // the run goes on.
        EXPECT_EQ(r.read(open(tmp.path("").c_str(), O_RDONLY | O_DIRECTORY), buf, 4), -1);
        EXPECT_TRUE(r.iserror(filebase::ERRCODE_ERR));
        EXPECT_FALSE(r.iserror(filebase::ERRCODE_FATAL));
        EXPECT_TRUE(uapp::staging()->canRun(RSTAGE_RUNNING));
    }
    DIRELEM d(upath(ustring("/dev/full"), upath::kind_unix), false, false);
    filestream s;
    bool lost = false, renamed = false;
    ASSERT_TRUE(s.create(d, true, false, false, lost, 0, renamed));
    // A failed write is fatal. It sets exit code EXIT_MISC and stops the run stage, which canRun
    // then reports.
    EXPECT_EQ(s.writefilenext(membuf("data")), -1);
    EXPECT_TRUE(s.iserror(filebase::ERRCODE_FATAL));
    EXPECT_EQ(uapp::staging()->getExitCode(), EXIT_MISC);
    EXPECT_FALSE(uapp::staging()->canRun(RSTAGE_RUNNING));
    EXPECT_TRUE(out.has("I/O error: Unable to write(2) \"/dev/full\""));
    RunStage().reset();
}

TEST(FileStream, StreamIdsAndUnsupportedOperations) {
    filestream s;
    struct {
        unsigned id;
        const char* name;
    } rows[] = {{0, "Unknown"}, {1, "BACKUP_DATA"}, {3, "BACKUP_SECURITY_DATA"}, {9, "BACKUP_SPARSE_BLOCK"},
                {10, "Unknown"}, {0xffffffffu, "Unknown"}};
    // Only ids 1, 3 and 9 have names. Zero, 10 and the largest unsigned value all give "Unknown".
    for (const auto& r : rows) EXPECT_STREQ(s.streamIdImage(r.id).tostr(), r.name) << r.id;
    EXPECT_STREQ(s.desc().tostr(), "filestream");
    EXPECT_FALSE(s.contiguous());
    EXPECT_EQ(verifyfailures([&] { EXPECT_EQ(s.start(), nullptr); }), 1);
    EXPECT_EQ(verifyfailures([&] { s.setdata("x"); }), 1);
}

TEST(FileRefStream, RecordsRoundTrip) {
    // Starts with size 0; each append grows the buffer, which ends at 36 bytes.
    filerefstream out(static_cast<size_t>(0));
    const IPADDR addr(tipaddr(ustring("127.0.0.1")), 27000);
    out.append(safeint(-123456));
    out.append(addr);
    out.append(tdatacenter(0x1f));
    out.append(tnodeid(0x00020003u));
    out.append(tstripeid(0x0123456789abcdefull));
    // Record sizes are 4 for safeint, 18 for IPADDR (16 address bytes and a 2-byte port), 2 for
    // tdatacenter, 4 for tnodeid and 8 for tstripeid.
    EXPECT_EQ(out.getoffset(), 4u + 18u + 2u + 4u + 8u);
    const fileref bytes = out.getdata();
    ASSERT_EQ(bytes.size(), 36);
    // Little-endian images: the port after the 16 address bytes.
    EXPECT_EQ(static_cast<unsigned char>(bytes.start()[4 + 16]), 27000 & 0xff);
    EXPECT_EQ(static_cast<unsigned char>(bytes.start()[4 + 17]), 27000 >> 8);

    // Records are read back in the order they were appended, and the offset ends at the same 36
    // bytes.
    filerefstream in(bytes);
    safeint n;
    IPADDR a;
    tdatacenter dc;
    tnodeid node;
    tstripeid stripe;
    in.read(n);
    in.read(a);
    in.read(dc);
    in.read(node);
    in.read(stripe);
    EXPECT_EQ(n.value(), -123456);
    EXPECT_TRUE(a.addr == addr.addr);
    EXPECT_EQ(a.getport(), 27000u);
    EXPECT_EQ(dc, tdatacenter(0x1f));
    EXPECT_EQ(node, tnodeid(0x00020003u));
    EXPECT_EQ(stripe, tstripeid(0x0123456789abcdefull));
    EXPECT_EQ(in.getoffset(), 36u);
}

TEST(FileRefStream, ReadingPastAFixedBufferGivesZeros) {
    // Four bytes of little-endian 5, then only two of the four bytes the next record needs.
    filerefstream in(membuf(std::string("\x05\x00\x00\x00" "ab", 6)));
    safeint first;
    in.read(first);
    EXPECT_EQ(first.value(), 5);
    EXPECT_EQ(in.getoffset(), 4u);
    // The value starts with all bits set, so the expected 0x6261 shows that the missing high bytes
    // were zeroed and not kept. 'a' is 0x61 in the low byte and 'b' is 0x62.
    tnodeid partly(0xFFFFFFFFu);
    EXPECT_EQ(verifyfailures([&] { in.read(partly); }), 1);
    EXPECT_EQ(partly.nodeid, 0x6261u);  // "ab" then zeros
    // A read that starts at the end of the buffer yields 0 and replaces the 42 that was there.
    tstripeid beyond(42);
    verifyfailures([&] { in.read(beyond); });
    EXPECT_EQ(beyond.stripeid, 0u);
    // Appends past the end of a fixed buffer change nothing.
    filerefstream fixed(membuf("xy"));
    verifyfailures([&] { fixed.append(tnodeid(1)); });
    EXPECT_EQ(fixed.getdata().size(), 2);
}
