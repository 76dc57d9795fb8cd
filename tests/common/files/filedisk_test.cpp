// Disk-backed containers: files by path, open files read in place or
// copied, and the four-page cache. Read and size failures are injected
// through this program's own pread64 and fstat64, which take the place of
// the C library's while a test arms them.
#include "common/files/filedisk.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/files/filecache.h"
#include "common/files/filefile.h"
#include "common/files/hashcode.h"
#include "common/log/uexception.h"
#include "common/records/direlem.h"
#include "common/xml/xml_message.h"
#include "support/filetest.h"
#include "support/scratchdir.h"

namespace {

// While true, every pread64 call in the process fails with EIO. Tests arm it only around the reads
// they want to fail, and TearDown clears it.
bool failpread = false;
// While true, every fstat64 call fails with EIO. The failure table arms it only around
// construction, so that only the size lookup fails.
bool failfstat = false;

// Returns the next definition of name after this program in the dynamic link order, cast to the
// function type F. That is how the wrappers below still reach the C library's functions.
template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Defined with C linkage so that calls to pread64 from the code under test land here first. While
// failpread is set, each call fails with EIO. Otherwise the call is passed on to the next
// definition, which is looked up once on the first call because next is a function-local static.
extern "C" ssize_t pread64(int fd, void* buf, size_t len, off64_t offset) {
    static auto next = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    if (failpread) {
        errno = EIO;
        return -1;
    }
    return next(fd, buf, len, offset);
}

// Same pattern as pread64. __THROW gives this definition the same exception specification as the
// header's declaration, so the two declarations agree.
extern "C" int fstat64(int fd, struct stat64* st) __THROW {
    static auto next = real<int (*)(int, struct stat64*)>("fstat64");
    if (failfstat) {
        errno = EIO;
        return -1;
    }
    return next(fd, st);
}

namespace {

class FileDiskTest : public testing::Test {
protected:
    // Both switches are reset here, so an assertion that ends a test early while one is armed
    // cannot make the next test's reads or stats fail.
    void TearDown() override { failpread = failfstat = false; }

    // Copies exactly bytelength bytes rather than a C string, so zero bytes inside the content
    // survive the comparison.
    std::string content(fileref& f) {
        ustring s;
        f.getdata(s);
        return std::string(s.tostr(), static_cast<size_t>(s.bytelength()));
    }

    scratchdir tmp;
};

// ---- reading whole files ---------------------------------------------------------------

TEST_F(FileDiskTest, ReadsTheWholeFile) {
    tmp.put("a", "hello, disk");
    // Runs once with the file closed between calls and once held open. With keepopen the container
    // holds exactly one extra descriptor while it lives. In both runs none remains after it is
    // destroyed.
    for (bool keepopen : {false, true}) {
        const int fds = openfds();
        {
            fileref f;
            f.initdisk(tmp.upath("a"), keepopen, false);
            EXPECT_EQ(openfds(), fds + (keepopen ? 1 : 0)) << keepopen;
            EXPECT_FALSE(f.iserror(filebase::ERRCODE_WARN));
            EXPECT_EQ(f.size(), 11);
            EXPECT_EQ(f.size64(), 11);
            // Disk bytes are not held in memory, so there is no contiguous buffer to point at.
            EXPECT_FALSE(f.contiguous());
            EXPECT_EQ(f.desc(), ustring("filedisk(11 bytes)"));
            EXPECT_EQ(content(f), "hello, disk");
            char part[4];
            f.getslice(7, 4, part);
            EXPECT_EQ(std::string(part, 4), "disk");
            EXPECT_EQ(openfds(), fds + (keepopen ? 1 : 0)) << keepopen;

            // The disk container must hash the same as the same eleven bytes held in memory, so
            // the hash depends only on the bytes.
            hashcode h, expect;
            f.binhash(h);
            membuf("hello, disk").binhash(expect);
            EXPECT_TRUE(h == expect);
        }
        EXPECT_EQ(openfds(), fds) << keepopen;
    }
}

TEST_F(FileDiskTest, ReadPastTheEndGivesTheBytesPresentThenZeros) {
    tmp.put("s", std::string(60, 'x'));
    fileref f;
    // The explicit size of 100 is what the container reports, even though the file holds only 60
    // bytes.
    f.initdisk(tmp.upath("s"), 100, 0, false, false, false);
    EXPECT_EQ(f.size(), 100);
    char buf[40];
    memset(buf, '?', sizeof buf);
    // Bytes 40..59 come from the file as 20 'x'. Bytes 60..79 lie past its end and come back as 20
    // zeros, and none of the '?' fill survives.
    f.getslice(40, 40, buf);
    EXPECT_EQ(std::string(buf, 40), std::string(20, 'x') + std::string(20, '\0'));
    std::string all(100, '?');
    f.getdata(&all[0]);
    EXPECT_EQ(all, std::string(60, 'x') + std::string(40, '\0'));
    EXPECT_FALSE(f.iserror(filebase::ERRCODE_WARN));
}

// Every failure sets the error, gives zeros rather than stale bytes, and
// leaves no descriptor open. (A container whose size could not be learnt
// holds no bytes; a later read may still find the file's.)
TEST_F(FileDiskTest, FailuresSetTheErrorAndCloseWhatWasOpened) {
    tmp.put("f", "0123456789");
    // One failure case: which file to open, which switch to arm (null for none) and whether the
    // container keeps the file open.
    struct row {
        const char* name;
        const char* file;
        bool* inject;
        bool keepopen;
    } rows[] = {
        {"missing file", "missing", nullptr, false},
        {"missing file, kept open", "missing", nullptr, true},
        {"read fails", "f", &failpread, false},
        {"read fails, kept open", "f", &failpread, true},
        {"fstat fails", "f", &failfstat, false},
        {"fstat fails, kept open", "f", &failfstat, true},
    };
    for (const row& r : rows) {
        const int fds = openfds();
        {
            // An fstat failure is armed before construction so that sizing fails. A read failure
            // is armed only after construction so that opening and sizing succeed and the later
            // reads fail.
            const bool readfault = r.inject == &failpread;
            if (r.inject != nullptr && !readfault) *r.inject = true;
            fileref f;
            tracedby([&] { f.initdisk(tmp.upath(r.file), r.keepopen, false); });
            // Cleared before the reads, which is why the fstat rows can reach the real bytes in
            // getslice and their slice is left unchecked below.
            failfstat = false;
            if (readfault) failpread = true;
            // Sized from whatever the container reports. In the read-failure rows that is 10 '?',
            // and every one must turn into a zero.
            std::string got(f.size(), '?');
            tracedby([&] { f.getdata(&got[0]); });
            char piece[4];
            memset(piece, '?', sizeof piece);
            tracedby([&] { f.getslice(0, 4, piece); });
            failpread = false;
            EXPECT_TRUE(f.iserror(filebase::ERRCODE_WARN)) << r.name;
            EXPECT_EQ(got, std::string(got.size(), '\0')) << r.name;
            if (readfault || r.inject == nullptr) {
                EXPECT_EQ(std::string(piece, 4), std::string(4, '\0')) << r.name;
            }
            // None of these failures counts as a share error; the lock test below is where that
            // flag is set.
            EXPECT_FALSE(f.isshareerror()) << r.name;
        }
        // Checked after the container's scope ends, so any descriptor opened by a failed
        // construction or read must already be closed.
        EXPECT_EQ(openfds(), fds) << r.name;
    }
}

TEST_F(FileDiskTest, UnreadableXmlFileIsNotParsed) {
    // A directory opens for reading, but reading it fails.
    const int errors = debug::errors();
    // tmp.dir is the scratch directory itself. The failed read must log exactly one error and
    // return a null message.
    tracedby([&] { EXPECT_TRUE(xml_message::read_xmlfile(ustring(tmp.dir), ustring("test")).isnull()); });
    EXPECT_EQ(debug::errors() - errors, 1);

    tmp.put("ok.xml", "<cfg a=\"1\"/>");
    xml_messagep m = xml_message::read_xmlfile(tmp.upath("ok.xml"), ustring("test"));
    ASSERT_TRUE(m.isdefined());
    EXPECT_EQ(m->getstring("a"), ustring("1"));
}

TEST_F(FileDiskTest, ExclusiveOpenAgainstAnotherProcessesLock) {
    tmp.put("x", "locked");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    // The child closes its copy of done's write end; otherwise its read on done[0] would never see
    // end-of-file when the parent closes done[1]. It reports '1' if it got the lock and then holds
    // the lock until released. _exit skips the exit handlers and stdio buffers it shares with the
    // parent through fork.
    if (child == 0) {
        ::close(done[1]);
        const int fd = ::open(tmp.path("x").c_str(), O_RDONLY);
        char c = flock(fd, LOCK_EX) == 0 ? '1' : '0';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(done[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    ::close(done[0]);
    ::close(ready[1]);
    char c = 0;
    // The parent waits until the child holds the lock before trying its own open.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    const int fds = openfds();
    {
        fileref f;
        // With another process holding the lock, the open fails as a share error that is not
        // retryable, and no descriptor stays open.
        tracedby([&] { f.initdisk(tmp.upath("x"), -1, 0, true, true, false); });
        EXPECT_TRUE(f.iserror(filebase::ERRCODE_WARN));
        EXPECT_TRUE(f.isshareerror());
        EXPECT_FALSE(f.canretry());
        EXPECT_EQ(openfds(), fds);
    }
    EXPECT_EQ(openfds(), fds);
    ::close(done[1]);
    int status = 0;
    // Reaps the child. Its lock goes away when the child's descriptor closes at exit, which frees
    // the file for the second open.
    waitpid(child, &status, 0);
    ::close(ready[0]);

    // Free again: the lock is taken and held while the container lives.
    fileref f;
    f.initdisk(tmp.upath("x"), -1, 0, true, true, false);
    EXPECT_FALSE(f.iserror(filebase::ERRCODE_WARN));
    const int other = ::open(tmp.path("x").c_str(), O_RDONLY);
    // LOCK_NB makes the probe fail at once with -1 instead of blocking behind the lock this
    // container holds.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    ::close(other);
}

// ---- writing ---------------------------------------------------------------------------

TEST_F(FileDiskTest, WritesGrowTheContainer) {
    tmp.put("w", std::string(120, 'a'));
    fileref f;
    // Size -1 takes the file's own length of 120 bytes, in write mode.
    f.initdisk(tmp.upath("w"), -1, 1, false, false, false);
    EXPECT_EQ(f.size(), 120);
    // The write covers 100..149: it overlaps the last 20 bytes and extends the container by 30,
    // from 120 to 150.
    f.setslice64(100, 50, std::string(50, 'b').data());
    EXPECT_EQ(f.size(), 150);
    f.append("cc", 2);
    f.append(catbuf({"d", "ee"}));
    fileref zeros;
    zeros.initzero(3);
    f.append(zeros);
    // 150 + 2 ("cc") + 3 ("d", "ee") + 3 zeros = 158.
    EXPECT_EQ(f.size(), 158);
    // The expected bytes are read from the file on disk, so every write above must already have
    // gone through to the file.
    f.clrslice(0, 10);
    EXPECT_EQ(tmp.get("w"),
              std::string(10, '\0') + std::string(90, 'a') + std::string(50, 'b') + "ccdee" + std::string(3, '\0'));

    // A write the file system refuses throws.
    fileref ro;
    ro.initdisk(tmp.upath("w"), -1, 0, false, true, false);
    EXPECT_THROW(ro.setslice64(0, 3, "xyz"), unix_exception);
}

TEST_F(FileDiskTest, AutoDeleteOnlyInWriteMode) {
    tmp.put("r", "keep me");
    {
        fileref f;
        // With auto-delete set but mode 0, the file must survive the container.
        f.initdisk(tmp.upath("r"), -1, 0, false, false, true);
    }
    EXPECT_EQ(tmp.get("r"), "keep me");
    {
        fileref f;
        // Mode 1 with size 0 creates the file. Auto-delete removes it when the container is
        // destroyed, which access confirms below.
        f.initdisk(tmp.upath("new"), 0, 1, false, true, true);
        f.append("scratch", 7);
        EXPECT_EQ(tmp.get("new"), "scratch");
    }
    EXPECT_NE(access(tmp.path("new").c_str(), F_OK), 0);
}

TEST_F(FileDiskTest, SequentialReadsAndSeek) {
    tmp.put("q", "0123456789abcdef");
    fileref kept;
    kept.initdisk(tmp.upath("q"), true, false);
    EXPECT_TRUE(kept.is_seekable());
    EXPECT_EQ(kept.seek(10, SEEK_END), 10);  // whence is not used: from the start
    char buf[8];
    // readfilenext reads from the current position and advances it. From position 14 of 16 bytes
    // only 2 remain, so 2 is returned and the other 6 buffer bytes are zero-filled.
    EXPECT_EQ(kept.readfilenext(4, buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(kept.readfilenext(8, buf), 2u);
    EXPECT_EQ(std::string(buf, 8), std::string("ef") + std::string(6, '\0'));

    // Without keepopen every call opens the file afresh, at its start.
    fileref shut;
    shut.initdisk(tmp.upath("q"), false, false);
    EXPECT_EQ(shut.readfilenext(3, buf), 3u);
    // The second call returns "012" again, not "345", because the reopened file starts over at its
    // beginning.
    EXPECT_EQ(shut.readfilenext(3, buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "012");
}

TEST_F(FileDiskTest, DirectoryRecordForm) {
    tmp.put("d", "recorded");
    // The record captures the file's attributes, among them its 8-byte size, which the write form
    // below uses.
    DIRELEM rec(upath(tmp.upath("d"), upath::kind_unix), false, true);
    ASSERT_FALSE(rec.has_error());
    fileref r;
    r.initdisk(tmp.upath("d"), rec, 0, true);
    EXPECT_EQ(content(r), "recorded");

    // Written anew: emptied, then given the record's size.
    fileref w;
    // The file is emptied and then extended to the record's 8 bytes, so it reads as 8 zeros until
    // it is written.
    w.initdisk(tmp.upath("d"), rec, 1, false);
    EXPECT_EQ(tmp.get("d"), std::string(8, '\0'));
    w.setdata("rewritte");
    EXPECT_EQ(tmp.get("d"), "rewritte");

    fileref missing;
    // Opening a path under a directory that does not exist fails and sets the error.
    tracedby([&] { missing.initdisk(tmp.upath("nodir/d"), rec, 0, true); });
    EXPECT_TRUE(missing.iserror(filebase::ERRCODE_WARN));
}

// ---- open files ------------------------------------------------------------------------

TEST_F(FileDiskTest, OpenFileReadInPlaceOrCopied) {
    std::string data;
    // 1000 bytes cycling through a..z, so offsets 26 and 52 each start the alphabet again.
    for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
    tmp.put("o", data);
    file fd;
    ASSERT_TRUE(fd.open(tmp.upath("o"), O_RDONLY));

    fileref f;
    f.initfile(fd);
    EXPECT_EQ(f.size(), 1000);
    EXPECT_FALSE(f.contiguous());
    char buf[5];
    f.getslice(26, 5, buf);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(content(f), data);

    // Copies the first 100 bytes into memory. The container then reports 100 and is contiguous.
    // Passing false drops the copy and brings back the full 1000 bytes read in place.
    EXPECT_TRUE(f.inmemory(true, false, false, 100));
    EXPECT_EQ(f.size(), 100);
    EXPECT_TRUE(f.contiguous());
    EXPECT_EQ(std::string(f.start(), 100), data.substr(0, 100));
    EXPECT_TRUE(f.inmemory(false, false, false, 0));
    EXPECT_EQ(f.size(), 1000);

    EXPECT_TRUE(f.inmemory(true, true, true, 0));  // mapped
    EXPECT_TRUE(f.contiguous());
    EXPECT_EQ(std::string(f.start(), 1000), data);
    EXPECT_TRUE(f.inmemory(false, false, false, 0));

    fileref d;
    // getslice64 does not move the sequential position. readfilenext therefore starts at 0, giving
    // "abc" and then "de".
    d.initfiledesc(fd);
    EXPECT_EQ(d.size64(), 1000);
    d.getslice64(52, 3, buf);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(d.readfilenext(3, buf), 3u);
    EXPECT_EQ(d.readfilenext(2, buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "de");
    EXPECT_EQ(content(d), data);
    // Writing through this container is refused with exactly one failed verification.
    EXPECT_EQ(verifyfailures([&] { d.setslice(0, 1, "x"); }), 1);
}

TEST_F(FileDiskTest, CopyOfAFileThatShrankStopsInsteadOfLooping) {
    tmp.put("shrink", std::string(1000, 'z'));
    file fd;
    ASSERT_TRUE(fd.open(tmp.upath("shrink"), O_RDONLY));
    // After the open the file holds 500 bytes, while the copy expects 1000. inmemory reports
    // failure instead of padding out a copy.
    ASSERT_EQ(truncate(tmp.path("shrink").c_str(), 500), 0);  // behind the handle's back
    fileref f;
    f.initfile(fd);
    EXPECT_FALSE(f.inmemory(true, false, false, 0));
    EXPECT_FALSE(f.contiguous());  // no copy with made-up bytes
}

// ---- the cache ---------------------------------------------------------------------------

TEST_F(FileDiskTest, CacheSplitsAtPagesAndEvictsTheLeastRecentlyUsed) {
    // 32768 bytes in memory, which is eight pages of 4096.
    fileref base = membuf(std::string(32768, '.'));
    fileref c;
    c.initcache(base);
    // getbase exposes the cache itself so its hit and miss counters can be read.
    const filecache* cache = static_cast<const filecache*>(c.getbase());
    EXPECT_EQ(c.size(), 32768);

    // A write across a page boundary touches two pages.
    c.setslice(4090, 100, std::string(100, 'w').data());
    EXPECT_EQ(cache->getmisses(), 2);
    EXPECT_EQ(std::string(base.start() + 4090, 6), "......");  // not yet written back

    // Pages 0 and 1 are in (0 written), 2 and 3 read: page 0 is the least
    // recently used when page 4 comes in, and goes back dirty.
    char b[4];
    c.getslice(8192, 4, b);
    c.getslice(12288, 4, b);
    c.getslice(4100, 4, b);  // a hit on page 1
    EXPECT_EQ(cache->gethits(), 1);
    EXPECT_EQ(std::string(base.start() + 4090, 6), "......");
    // This is the fifth distinct page. Recency order is 0, 2, 3, 1, so page 0 goes out and its 'w'
    // bytes are written back to base.
    c.getslice(16384, 4, b);
    EXPECT_EQ(std::string(base.start() + 4090, 6), "wwwwww");
    EXPECT_EQ(std::string(base.start() + 4096, 94), std::string(94, '.'));  // page 1 still cached

    // A clean page is evicted without a write-back.
    base.setslice(8192, 4, "BASE");
    c.getslice(20480, 4, b);  // evicts page 2 (clean)
    EXPECT_EQ(std::string(base.start() + 8192, 4), "BASE");
    c.getslice(8192, 4, b);
    EXPECT_EQ(std::string(b, 4), "BASE");

    c.free();  // the last dirty page goes back at the end
    EXPECT_EQ(std::string(base.start() + 4096, 94), std::string(94, 'w'));

    // roundsize rounds up to whole pages: 5000 needs two, so 8192. splitslice gives the bytes left
    // before the next page boundary: 4096 - 4090 = 6, and a slice that starts on a boundary keeps
    // all of its 100.
    EXPECT_EQ(filecache::roundsize(5000), 8192);
    EXPECT_EQ(filecache::splitslice(4090, 100), 6);
    EXPECT_EQ(filecache::splitslice(4096, 100), 100);
}

TEST_F(FileDiskTest, CacheOverADiskFile) {
    tmp.put("c", std::string(8192, '-'));
    fileref disk;
    disk.initdisk(tmp.upath("c"), -1, 1, false, true, false);
    {
        fileref c;
        c.initcache(disk);
        // 4000..4199 crosses into the second page. The read at 4196..4203 is served from the cache
        // as four '#' followed by four '-'.
        c.setslice(4000, 200, std::string(200, '#').data());
        char b[8];
        c.getslice(4196, 8, b);
        EXPECT_EQ(std::string(b, 8), "####----");
    }
    // Destroying the cache writes its dirty pages through to the disk container: 4000 + 200 + 3992
    // = 8192 bytes.
    EXPECT_EQ(tmp.get("c"), std::string(4000, '-') + std::string(200, '#') + std::string(3992, '-'));
}

}  // namespace
