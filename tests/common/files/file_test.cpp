/*
 * Exercises the file handle against real scratch files: opening and sharing, positional and
 * current-position transfers into plain buffers and fileref containers, size changes, path checks,
 * locks, injected errors, memory maps and the statistics report. Copies of a handle share one open
 * descriptor, so closing through any copy closes them all, while the name and the known length
 * remain. Failures are thrown as unix_exception, whose errno the errnoof helper returns. Misuse of
 * a closed handle also shows up as verify failures. length() is a known maximum offset that
 * writes, appends, seeks, truncate, extend and read-write maps keep up to date.
 */
#include "common/files/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/files/fileref.h"
#include "common/files/filestats.h"
#include "common/log/uexception.h"
#include "support/filetest.h"
#include "support/scratchdir.h"

namespace {

class FileTest : public testing::Test {
protected:
    // A file of the given bytes, opened read-write.
    file opened(const std::string& name, const std::string& data, int flags = O_RDWR) {
        tmp.put(name, data);
        file f;
        EXPECT_TRUE(f.open(tmp.upath(name), flags));
        return f;
    }
    // Reads at most len bytes at off and shrinks the string to the count actually read. A read
    // across the end therefore returns the shorter text.
    std::string readback(file& f, unsigned len, int64_t off) {
        std::string s(len, '\0');
        s.resize(f.read(len, off, &s[0]));
        return s;
    }

    scratchdir tmp;
};

// The image text of a handle. Tests search it for fields such as flags=, fd= and maxoff=.
std::string img(const file& f) { return f.image().tostr(); }

int errnoof(const std::function<void()>& fn) {
    try {
        fn();
    } catch (unix_exception& e) {
        return e.get_errno();
    }
    return 0;
}

// ---- opening and the shared state ------------------------------------------------------

TEST_F(FileTest, OpenCreateAndSharedHandles) {
    file f;
    EXPECT_FALSE(f.isopen());
    ASSERT_TRUE(f.create(tmp.upath("a"), O_WRONLY, 0600));
    EXPECT_TRUE(f.isopen());
    EXPECT_FALSE(f.isreadonly());
    EXPECT_EQ(f.filename(), tmp.upath("a"));
    // O_CREAT is not kept among the open flags.
    EXPECT_NE(img(f).find("flags=1 "), std::string::npos) << img(f);
    EXPECT_EQ(f.mode() & 0777, 0600u);

    // The copy shares f's descriptor, so a write through the copy also raises f's length.
    file copy = f;
    EXPECT_TRUE(copy == f);
    copy.write("abc", 3, 0);
    EXPECT_EQ(f.length(), 3);

    file other;
    ASSERT_TRUE(other.open(tmp.upath("a"), O_RDONLY));
    // A separate open of the same path is a different handle and compares unequal to f.
    EXPECT_FALSE(other == f);
    EXPECT_TRUE(other.isreadonly());
    EXPECT_EQ(other.length(), 3);

    // Closing through one handle closes the shared file; name and length stay.
    copy.close();
    EXPECT_FALSE(f.isopen());
    EXPECT_EQ(f.length(), 3);
    EXPECT_EQ(f.filename(), tmp.upath("a"));

    // A failed open leaves the handle closed, also when it held a file.
    EXPECT_TRUE(other.isopen());
    EXPECT_FALSE(other.open(tmp.upath("missing"), O_RDONLY));
    EXPECT_FALSE(other.isopen());
    // create also reports false when the parent directory does not exist.
    EXPECT_FALSE(other.create(tmp.upath("nodir/x"), O_WRONLY, 0600));
}

TEST_F(FileTest, WrappedDescriptorBelongsToTheHandles) {
    tmp.put("w", "12345");
    const int fd = ::open(tmp.path("w").c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    {
        // The wrapped descriptor is closed once the last handle goes out of scope, which fcntl
        // returning -1 confirms below. A wrapped descriptor has an empty name, and its length is
        // taken from the descriptor.
        file f(fd);
        file copy = f;
        EXPECT_TRUE(f.isopen());
        EXPECT_EQ(f.length(), 5);
        EXPECT_EQ(f.filename(), ustring(""));
        // The descriptor has O_APPEND, so the two bytes land after the existing five.
        EXPECT_EQ(copy.append("67", 2), 2u);
        EXPECT_EQ(tmp.get("w"), "1234567");
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Wrapping -1 throws EBADF from the constructor.
    EXPECT_EQ(errnoof([] { file bad(-1); }), EBADF);
}

TEST_F(FileTest, FactsOfTheDescriptor) {
    file f = opened("f", "hello");
    EXPECT_TRUE(f.isregular());
    EXPECT_FALSE(f.isdirectory());
    EXPECT_FALSE(f.isdevice());
    EXPECT_EQ(f.linkcount(), 1u);
    EXPECT_GT(f.modtime(), 0);
    file::statbuf sb;
    f.stat(sb);
    EXPECT_EQ(sb.sb_size, 5u);
    EXPECT_TRUE(sb.isregular());

    file null;
    ASSERT_TRUE(null.open(ustring("/dev/null"), O_RDONLY));
    EXPECT_FALSE(null.isdevice());  // a character device is not one

    file closed;
    file::statbuf untouched;
    untouched.sb_size = 77;
    // On a closed handle, isregular and stat each fail one verification. stat leaves the buffer
    // untouched.
    EXPECT_EQ(verifyfailures([&] {
                  EXPECT_FALSE(closed.isregular());
                  closed.stat(untouched);
              }),
              2);
    EXPECT_EQ(untouched.sb_size, 77u);
}

// ---- transfers ---------------------------------------------------------------------------

TEST_F(FileTest, PositionalReadsAndWrites) {
    file f = opened("rw", "0123456789");
    EXPECT_EQ(readback(f, 4, 2), "2345");
    EXPECT_EQ(readback(f, 8, 6), "6789");  // across the end: the shorter count
    EXPECT_EQ(readback(f, 4, 10), "");      // at the end: 0

    // A write at 20 leaves a 10-byte zero gap and raises the length to 23. The later overwrite at
    // 0 does not change the length.
    EXPECT_EQ(f.write("xyz", 3, 20), 3u);
    EXPECT_EQ(f.length(), 23);
    EXPECT_EQ(f.write("AB", 2, 0), 2u);
    EXPECT_EQ(f.length(), 23);
    EXPECT_EQ(tmp.get("rw"), std::string("AB23456789") + std::string(10, '\0') + "xyz");

    // At the current position.
    EXPECT_EQ(f.seek(3, SEEK_SET), 3);
    char buf[4];
    EXPECT_EQ(f.read(4, buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(f.seek(40, SEEK_SET), 40);
    EXPECT_EQ(f.length(), 40);  // a seek raises the known length
}

TEST_F(FileTest, ReadIntoBufferHandles) {
    file f = opened("b", "abcdefgh");
    // A contiguous buffer larger than the read keeps its size.
    fileref big = membuf(std::string(16, '.'));
    EXPECT_EQ(f.read(4, 2, big), 4u);
    EXPECT_EQ(big.size(), 16);
    EXPECT_EQ(std::string(big.start(), 6), "cdef..");

    // Anything else is replaced by a buffer of exactly len bytes.
    fileref cat = catbuf({"12", "34"});
    // Only 4 bytes remain after offset 4, yet the new buffer has the requested 6 bytes.
    EXPECT_EQ(f.read(6, 4, cat), 4u);
    EXPECT_TRUE(cat.contiguous());
    EXPECT_EQ(cat.size(), 6);
    EXPECT_EQ(std::string(cat.start(), 4), "efgh");

    fileref none;
    f.seek(1, SEEK_SET);
    // Without an offset, the read starts at the current position, 1, set by the seek.
    EXPECT_EQ(f.read(3, none), 3u);
    EXPECT_EQ(std::string(none.start(), 3), "bcd");
}

TEST_F(FileTest, WritingContainers) {
    file f = opened("c", "");
    // A concatenation of blocks goes out gathered.
    fileref cat = catbuf({"one", "-two", "-three"});
    EXPECT_EQ(f.write(cat, 2), 13u);
    EXPECT_EQ(tmp.get("c"), std::string(2, '\0') + "one-two-three");
    EXPECT_EQ(f.length(), 15);

    // A container without blocks is staged through memory in chunks.
    fileref zeros;
    zeros.initzero(40000);
    f.truncate(0);
    // The file was truncated to 0, so writing the zero container at 100 gives 40100 zero bytes. An
    // empty fileref writes nothing and returns 0.
    EXPECT_EQ(f.write(zeros, 100), 40000u);
    EXPECT_EQ(tmp.get("c"), std::string(40100, '\0'));
    EXPECT_EQ(f.write(fileref(), 5), 0u);

    // A plain block.
    EXPECT_EQ(f.write(membuf("tail"), 40100), 4u);
    EXPECT_EQ(f.length(), 40104);
}

TEST_F(FileTest, Appends) {
    // Without O_APPEND the bytes go to the known length.
    file f = opened("p", "abc");
    EXPECT_EQ(f.append("de", 2), 2u);
    // A concatenation appends its total size, 2 bytes here.
    EXPECT_EQ(f.append(catbuf({"f", "g"})), 2u);
    EXPECT_EQ(tmp.get("p"), "abcdefg");
    EXPECT_EQ(f.length(), 7);

    // With O_APPEND a concatenation is gathered.
    file a = opened("q", "xy", O_WRONLY | O_APPEND);
    fileref parts;
    parts.initcat(3000);
    std::string expect = "xy";
    // 2100 one-byte parts, more than one writev group of 1024 parts, all land after the existing
    // "xy".
    for (int i = 0; i < 2100; ++i) {
        const std::string s(1, static_cast<char>('a' + i % 26));
        parts.append(membuf(s));
        expect += s;
    }
    EXPECT_EQ(a.append(parts), 2100u);
    EXPECT_EQ(a.append(membuf("!")), 1u);
    EXPECT_EQ(tmp.get("q"), expect + "!");
    // 2 + 2100 + 1 = 2103.
    EXPECT_EQ(a.length(), 2103);

    fileref zeros;
    zeros.initzero(3);
    // A zero-filled container also appends, which brings the file to 2106 bytes.
    EXPECT_EQ(a.append(zeros), 3u);
    EXPECT_EQ(tmp.get("q").size(), 2106u);
}

TEST_F(FileTest, SizeChanges) {
    file f = opened("s", "0123456789");
    f.truncate(4);
    EXPECT_EQ(f.length(), 4);
    EXPECT_EQ(tmp.get("s"), "0123");
    f.sync();

    // extend does not keep content: the four bytes left by truncate become zeros. extend(0)
    // empties the file.
    f.extend(10000);
    EXPECT_EQ(f.length(), 10000);
    EXPECT_EQ(tmp.get("s"), std::string(10000, '\0'));
    f.extend(0);
    EXPECT_EQ(tmp.get("s"), "");

    // For the now empty file, the vector comes back empty, and the entry put in beforehand is
    // removed.
    std::vector<file::physicalblock> blocks{file::physicalblock(1, 2)};
    if (!f.isxfs()) {
        f.physicalblocks(blocks);
        EXPECT_TRUE(blocks.empty());
    }
    EXPECT_EQ(file::physicalblock(7, 8).image(), ustring("[blk=7 len=8]"));
}

TEST_F(FileTest, FailuresThrowTheErrorNumber) {
    file ro = opened("ro", "abc", O_RDONLY);
    // A negative seek fails with EINVAL and an unknown ioctl request with ENOTTY. Both errors are
    // thrown, not returned.
    EXPECT_EQ(errnoof([&] { ro.seek(-5, SEEK_SET); }), EINVAL);
    EXPECT_EQ(errnoof([&] { ro.ioctl(0x7fff, nullptr); }), ENOTTY);

    file closed;
    // A write on a closed handle both fails a verification and throws EBADF.
    EXPECT_EQ(verifyfailures([&] { EXPECT_EQ(errnoof([&] { closed.write("x", 1, 0); }), EBADF); }), 1);
}

TEST_F(FileTest, DescriptorCalls) {
    file f = opened("d", "abc");
    EXPECT_EQ(f.chmod(0640), 0);
    EXPECT_EQ(f.mode() & 0777, 0640u);

    EXPECT_EQ(f.advise(POSIX_FADV_SEQUENTIAL), 0);

    // rename moves the file on disk and updates the stored name.
    f.rename(tmp.upath("d2"));
    EXPECT_EQ(f.filename(), tmp.upath("d2"));
    EXPECT_EQ(tmp.get("d2"), "abc");
    EXPECT_EQ(f.write("Z", 1, 0), 1u);  // the descriptor still names the moved file
    EXPECT_EQ(tmp.get("d2"), "Zbc");
}

TEST_F(FileTest, CloseOnExec) {
    file f = opened("e", "");
    int fd = -1;
    {
        // The descriptor is the one in the image text.
        const std::string text = img(f);
        // Takes the integer after "fd=" in the image as the raw descriptor, so fcntl can check
        // FD_CLOEXEC directly.
        fd = atoi(text.c_str() + text.find("fd=") + 3);
    }
    f.closeonexec(true);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    f.closeonexec(false);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    f.close();
    f.closeonexec(true);  // nothing when closed
}

TEST_F(FileTest, Images) {
    file f = opened("i", "abc");
    const std::string open = f.image().tostr();
    // The image starts with the path and "fd=". While the file is open, it also shows the known
    // length as maxoff and a stat of the descriptor.
    EXPECT_EQ(open.rfind("[" + tmp.path("i") + " fd=", 0), 0u) << open;
    EXPECT_NE(open.find("maxoff=3 appending=0 stat=[dev="), std::string::npos) << open;
    f.close();
    EXPECT_NE(img(f).find("size=3 "), std::string::npos);  // stat of the name
    unlink(tmp.path("i").c_str());
    // Once the name is gone, the stat fails and the image records the exception instead.
    EXPECT_NE(img(f).find(" exception="), std::string::npos) << img(f);
    // A default handle shows no name, fd -1 and no stat part.
    EXPECT_EQ(file().image(), ustring("[<no file name> fd=-1 flags=0 maxoff=0 appending=0]"));
}

// ---- locks ---------------------------------------------------------------------------------

TEST_F(FileTest, FlockScopeHoldsAnExclusiveLock) {
    file f = opened("l", "x");
    const int other = ::open(tmp.path("l").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    {
        // flockscope holds an exclusive flock for its lifetime. The other descriptor's
        // non-blocking attempt fails until the scope ends.
        file::flockscope lock(f);
        EXPECT_TRUE(lock.good);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    }
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);

    file closed;
    // On a closed handle, the lock fails, good is false, and the failure is traced together with
    // its errno.
    std::string trace = tracedby([&] {
        file::flockscope lock(closed);
        EXPECT_FALSE(lock.good);
    });
    EXPECT_NE(trace.find("LOCK_EX) failed with errno"), std::string::npos);
}

TEST_F(FileTest, MandatoryLockProbeSeesAnotherProcessesWriteLock) {
    file f = opened("m", "data");
    EXPECT_FALSE(f.ismandlocked());
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // The child takes a whole-file fcntl write lock, reports the result through ready, and holds
    // the lock until the parent closes done. ismandlocked must see a lock held by another process.
    const pid_t child = fork();
    if (child == 0) {
        ::close(done[1]);
        const int fd = ::open(tmp.path("m").c_str(), O_RDWR);
        struct flock lk = {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLK, &lk) == 0 ? '1' : '0';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // Returns once the parent closes the write end of done.
        if (read(done[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    char c = 0;
    // Waits until the child holds the lock before probing.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_TRUE(f.ismandlocked());
    ::close(done[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(f.ismandlocked());
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(done[0]);
    // A default handle with no file reports false.
    EXPECT_FALSE(file().ismandlocked());
}

// ---- tests of paths --------------------------------------------------------------------

TEST_F(FileTest, PathTests) {
    tmp.put("plain", "x");
    chmod(tmp.path("plain").c_str(), 0644);
    tmp.put("open", "x");
    chmod(tmp.path("open").c_str(), 0666);
    mkdir(tmp.path("sticky").c_str(), 0777);
    chmod(tmp.path("sticky").c_str(), 01777);
    tmp.put("sticky/open", "x");
    chmod(tmp.path("sticky/open").c_str(), 0666);
    ASSERT_EQ(symlink("plain", tmp.path("link").c_str()), 0);

    EXPECT_FALSE(file::isworldwritable(tmp.upath("plain")));
    EXPECT_TRUE(file::isworldwritable(tmp.upath("open")));
    EXPECT_TRUE(file::issticky(tmp.upath("sticky")));
    EXPECT_FALSE(file::issticky(tmp.upath("plain")));

    struct row {
        const char* name;
        bool expect;
    } rows[] = {
        {"plain", false},        // not world-writable: the parent is not looked at
        {"open", true},          // world-writable in a directory without the sticky bit
        {"sticky/open", false},  // world-writable in a sticky directory
    };
    for (const row& r : rows) EXPECT_EQ(file::checkworldwritableandparentnotsticky(tmp.upath(r.name)), r.expect) << r.name;

    file::statbuf sb;
    // lstat and lstat64 describe the link itself, while stat follows it to the regular file. A
    // missing path throws ENOENT rather than returning an error value.
    file::lstat(tmp.upath("link"), sb);
    EXPECT_TRUE(sb.issymlink());
    file::lstat64(tmp.upath("link"), sb);
    EXPECT_TRUE(sb.issymlink());
    file::stat(tmp.upath("link"), sb);
    EXPECT_TRUE(sb.isregular());
    EXPECT_EQ(errnoof([&] { file::stat(tmp.upath("missing"), sb); }), ENOENT);
    EXPECT_EQ(errnoof([&] { file::isworldwritable(tmp.upath("missing")); }), ENOENT);
}

TEST_F(FileTest, MakeWritableAddsOwnerWriteOnly) {
    tmp.put("w", "x");
    chmod(tmp.path("w").c_str(), 0444);
    EXPECT_TRUE(file::makewritable(tmp.upath("w")));
    struct stat st;
    stat(tmp.path("w").c_str(), &st);
    // 0444 becomes 0644: only the owner write bit is added.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A missing file gives false instead of throwing.
    EXPECT_FALSE(file::makewritable(tmp.upath("missing")));
}

// ---- fault injection -------------------------------------------------------------------

TEST_F(FileTest, DebugSwitchForcesErrorsOnMarkedFiles) {
    file f = opened("x", std::string(10000, 'a'));
    file::debug = true;
    f.chmod(0700);  // owner-execute marks the file
    // With the switch on and owner execute set, transfers at 9000 and sync fail with EIO, while
    // the write at 100 succeeds.
    EXPECT_EQ(f.write("b", 1, 100), 1u);  // below 8192: untouched
    const int before = debug::errors();
    EXPECT_EQ(errnoof([&] { f.write("b", 1, 9000); }), EIO);
    char c;
    EXPECT_EQ(errnoof([&] { f.read(1, 9000, &c); }), EIO);
    EXPECT_EQ(errnoof([&] { f.sync(); }), EIO);
    // willerror is false at 0700 and becomes true once group execute is added at 0710. It is false
    // again after the switch is turned off.
    EXPECT_FALSE(f.willerror());
    f.chmod(0710);
    EXPECT_TRUE(f.willerror());
    file::debug = false;
    EXPECT_FALSE(f.willerror());
    // The injected failures leave the error counter as it was.
    EXPECT_EQ(debug::errors(), before);
    f.sync();
}

// ---- mapping ---------------------------------------------------------------------------

TEST_F(FileTest, MapOfNothingIsOneStaticAddress) {
    file f = opened("z", "abc");
    file::mapcontext ctx;
    // Zero-length maps, read-only or read-write, return one shared non-null address and record
    // nothing in the context.
    void* a = f.map(0, file::mapreadonly, 0, false, ctx);
    void* b = f.map(0, file::mapreadwrite, 0, true, ctx);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ctx.data, nullptr);
    EXPECT_EQ(ctx.extdata, nullptr);
}

TEST_F(FileTest, ReadOnlyAndReadWriteMaps) {
    // maptotal counts mapped bytes, so each check compares it with its value at the start of the
    // test.
    const int total = maptotal.value();
    file f = opened("r", "mapped bytes");
    file::mapcontext ro;
    const char* p = static_cast<const char*>(f.map(12, file::mapreadonly, 0, false, ro));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 12), "mapped bytes");
    EXPECT_EQ(maptotal.value(), total + 12);
    f.unmap(ro);
    EXPECT_EQ(ro.data, nullptr);
    EXPECT_EQ(maptotal.value(), total);

    // Past the end of the file a read-only map would fault: refused.
    file::mapcontext past;
    // Asking for 8192 bytes of a 12-byte file fails one verification and returns nullptr.
    EXPECT_EQ(verifyfailures([&] { EXPECT_EQ(f.map(8192, file::mapreadonly, 0, false, past), nullptr); }), 1);

    // A read-write map beyond the end grows the file first.
    file::mapcontext rw;
    // With extend set, the file grows to 5000 bytes before mapping. Bytes written through the map
    // are in the file after unmap, and maptotal falls back.
    char* w = static_cast<char*>(f.map(5000, file::mapreadwrite, 0, true, rw));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(f.length(), 5000);
    memcpy(w + 4990, "0123456789", 10);
    f.unmap(rw);
    const std::string content = tmp.get("r");
    EXPECT_EQ(content.size(), 5000u);
    EXPECT_EQ(content.substr(0, 6), "mapped");
    EXPECT_EQ(content.substr(4990), "0123456789");
    EXPECT_EQ(maptotal.value(), total);
}

TEST_F(FileTest, CopyOnWriteMapExtendsThePastTheFile) {
    const int total = maptotal.value();
    file f = opened("c", std::string(5000, 'f'));
    file::mapcontext ctx;
    // Mapping 10000 bytes over a 5000-byte file: the file part covers 5000 bytes within two
    // 4096-byte pages. An anonymous extension of 4096 bytes starts at p + 8192, giving 12288 bytes
    // in all, enough for the 10000.
    char* p = static_cast<char*>(f.map(10000, file::mapcopyonwrite, 0, false, ctx));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ctx.data, p);
    EXPECT_EQ(ctx.size, 5000);
    EXPECT_EQ(ctx.extdata, p + 8192);
    EXPECT_EQ(ctx.extsize, 4096);
    EXPECT_EQ(p[4999], 'f');
    memset(p, 'x', 10000);  // both parts are writable and private
    // The writes stay private, and the file on disk keeps its 'f' bytes.
    EXPECT_EQ(tmp.get("c"), std::string(5000, 'f'));
    f.unmap(ctx);
    EXPECT_EQ(ctx.data, nullptr);
    EXPECT_EQ(ctx.extdata, nullptr);

    // Of an empty file: only the anonymous part.
    file e = opened("e", "");
    file::mapcontext ectx;
    // An empty file has no file part, so the whole 10000 bytes round up to 12288 of anonymous
    // memory.
    char* q = static_cast<char*>(e.map(10000, file::mapcopyonwrite, 0, false, ectx));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(ectx.data, nullptr);
    EXPECT_EQ(ectx.extdata, q);
    EXPECT_EQ(ectx.extsize, 12288);
    q[12287] = 1;
    e.unmap(ectx);
    EXPECT_EQ(maptotal.value(), total);

    file::mapcontext off;
    // A nonzero offset is refused for copy-on-write, with one verification failure.
    EXPECT_EQ(verifyfailures([&] { EXPECT_EQ(f.map(100, file::mapcopyonwrite, 4096, false, off), nullptr); }), 1);
}

TEST_F(FileTest, CopyOnWriteExtensionNeverReplacesAnotherMapping) {
    // New mappings are placed downwards, so a file part made now tends to
    // end right below this sentinel page, where its extension goes.
    char* sentinel = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(sentinel, MAP_FAILED);
    sentinel[0] = 'S';
    file f = opened("n", std::string(5000, 'n'));
    file::mapcontext ctx;
    char* p = static_cast<char*>(f.map(10000, file::mapcopyonwrite, 0, false, ctx));
    ASSERT_NE(p, nullptr);
    // The extension still starts right after the file part's two pages, yet the sentinel keeps its
    // byte. So the extension did not take the sentinel's place.
    EXPECT_EQ(ctx.extdata, p + 8192);
    memset(p, 'x', 10000);
    EXPECT_EQ(sentinel[0], 'S');
    f.unmap(ctx);
    munmap(sentinel, 4096);
}

// ---- statistics ------------------------------------------------------------------------

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

TEST_F(FileTest, StatisticsReportPerDescriptorAndKind) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Runs in the scratch directory because showstats writes "filestatfile" in the current
    // directory.
    ASSERT_EQ(chdir(tmp.dir.c_str()), 0);
    file::enablestats = true;
    {
        file f;
        ASSERT_TRUE(f.create(tmp.upath("s"), O_RDWR, 0600));
        f.write("0123456789", 10, 0);
        char buf[4];
        f.read(4, 0, buf);
        f.read(4, 4, buf);
        f.append("ab", 2);
        file::mapcontext ctx;
        f.map(12, file::mapreadonly, 0, false, ctx);
        f.unmap(ctx);
        file::showstats();

        // Six lines for the one descriptor, one per kind: read, write, append and three kinds of
        // map. The two 4-byte reads give 2 calls and 8 bytes, and the 12-byte read-only map counts
        // under mprd.
        const std::vector<std::string> first = lines(tmp.get("filestatfile"));
        ASSERT_EQ(first.size(), 6u);
        const char* labels[] = {"read", "writ", "apnd", "mprd", "mpwr", "mpcp"};
        const char* counts[][2] = {{"2", "8"}, {"1", "10"}, {"1", "2"}, {"1", "12"}, {"0", "0"}, {"0", "0"}};
        // Each line holds a time, the path, the label, the call count, the byte count and the
        // seconds.
        for (int k = 0; k < 6; ++k) {
            std::istringstream in(first[k]);
            std::string when, name, label, calls, bytes, secs;
            in >> when >> name >> label >> calls >> bytes >> secs;
            EXPECT_EQ(name, tmp.path("s"));
            EXPECT_EQ(label, labels[k]);
            EXPECT_EQ(calls, counts[k][0]) << first[k];
            EXPECT_EQ(bytes, counts[k][1]) << first[k];
        }

        // The next report holds only what came after the first.
        f.write("x", 1, 0);
        // The second report is appended to the same file. Its six lines show only what came after
        // the first report: one write of 1 byte, and 0 read calls.
        file::showstats();
        const std::vector<std::string> both = lines(tmp.get("filestatfile"));
        ASSERT_EQ(both.size(), 12u);
        std::istringstream in(both[7]);
        std::string when, name, label, calls, bytes;
        in >> when >> name >> label >> calls >> bytes;
        EXPECT_EQ(label, "writ");
        EXPECT_EQ(calls, "1");
        EXPECT_EQ(bytes, "1");
        std::istringstream r(both[6]);
        r >> when >> name >> label >> calls;
        EXPECT_EQ(calls, "0");
    }
    // A closed descriptor leaves the report.
    file::showstats();
    // The closed descriptor adds no lines, so the total stays 12.
    EXPECT_EQ(lines(tmp.get("filestatfile")).size(), 12u);
    // Statistics are switched off and the working directory restored, so later tests run as
    // before.
    file::enablestats = false;
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
