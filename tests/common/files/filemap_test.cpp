/*
 * Tests file mappings: creating and sizing a file in write mode, emptying or keeping an existing
 * file, and mapping a prefix while the rest is reached by positional reads and writes (dual
 * access). It also covers refusing impossible sizes, sizing from directory records, reporting a
 * descriptor shortage as retryable, and balancing the open-file account. Files live in a scratch
 * directory, and results are checked by reading the files back. Calls that log errors run inside
 * traced, which keeps their stderr lines as a string that some tests search.
 */
#include "common/files/filemap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/log/debug.h"
#include "common/log/uexception.h"
#include "common/records/direlem.h"
#include "support/childrun.h"
#include "support/scratchdir.h"

namespace {

upath unixpath(const std::string& p) { return upath(ustring(p), upath::kind_unix); }

// Returns -1 when the file does not exist, so a test can tell a file that was created empty (0)
// from one that was never created.
int64_t lengthof(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Copies all size() bytes, so zero bytes inside the mapping are kept.
std::string mapped(filemap& m) { return std::string(m.start(), static_cast<size_t>(m.size())); }

// Runs f with the trace lines it writes kept out of the test's output.
template <class F>
std::string traced(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(FileMap, WriteModeCreatesAndSizes) {
    scratchdir tmp;
    const std::string name = tmp.path("new");
    {
        // Write mode with size 4096 creates the missing file and extends it to 4096 bytes before
        // mapping it.
        filemap m(unixpath(name), 4096, filemap::write, 0, false, false, false, false);
        ASSERT_FALSE(m.iserror(filebase::ERRCODE_NONE));
        EXPECT_EQ(m.size(), 4096);
        EXPECT_EQ(m.desc().tostdstr(), "filemap");
        EXPECT_EQ(lengthof(name), 4096);
        m.setslice(4090, 6, "tail!!");
        m.commit();
    }
    // The tail written through the mapping must be in the file once the mapping is gone.
    EXPECT_EQ(tmp.get("new").substr(4090), "tail!!");
    // The umask can only be read by setting it, so it is set to 0 and then put back at once. The
    // created file must have mode 0666 less that mask.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(FileMap, ExistingFileKeepAndDualAccess) {
    scratchdir tmp;
    const std::string name = tmp.path("f");
    const std::string old(10000, 'x');
    struct Case {
        const char* what;
        bool keep, dual;
        int64_t length;       // of the file afterwards
        std::string head;     // its first 4096 bytes
    } cases[] = {
        {"emptied, then sized", false, false, 4096, std::string(4096, '\0')},
        {"kept and cut", true, false, 4096, std::string(4096, 'x')},
        {"kept, dual access", true, true, 10000, std::string(4096, 'x')},
    };
    for (const Case& c : cases) {
        tmp.put("f", old);
        filemap m(unixpath(name), 4096, filemap::write, 0, c.keep, c.dual, false, false);
        ASSERT_FALSE(m.iserror(filebase::ERRCODE_NONE)) << c.what;
        EXPECT_EQ(m.size(), 4096) << c.what;
        EXPECT_EQ(mapped(m), c.head) << c.what;
        EXPECT_EQ(lengthof(name), c.length) << c.what;
    }

    // The last case's layout: 4096 bytes mapped, the rest reached by
    // position.
    tmp.put("f", old);
    filemap m(unixpath(name), 4096, filemap::write, 0, true, true, false, false);
    char buf[16] = {};
    // Offset 5000 lies past the 4096 mapped bytes, so a positional read reaches it.
    EXPECT_EQ(m.readfile(10, 5000, buf), 10);
    EXPECT_EQ(std::string(buf, 10), std::string(10, 'x'));
    EXPECT_EQ(m.writefile(4, 9000, "abcd"), 4);
    // The write at 9000 followed by a read from 8998 returns two old 'x' bytes and then "abcd".
    EXPECT_EQ(m.readfile(6, 8998, buf), 6);
    EXPECT_EQ(std::string(buf, 6), "xxabcd");
    // From 9995 only 5 bytes remain before the end at 10000.
    EXPECT_EQ(m.readfile(10, 9995, buf), 5);

    // Below the mapped size the bytes are the mapping's: refused.
    const int before = debug::errors();
    int below = 0;
    int belowwrite = 0;
    traced([&] {
        // Both requests start inside the mapped 4096 bytes. The write at 4095 is refused even
        // though most of it lies beyond.
        below = m.readfile(10, 100, buf);
        belowwrite = m.writefile(10, 4095, buf);
    });
    EXPECT_EQ(below, -1);
    EXPECT_EQ(belowwrite, -1);
    EXPECT_GT(debug::errors(), before);

    // Without dual access the positional calls are refused everywhere.
    filemap plain(unixpath(name), 4096, filemap::write, 0, true, false, false, false);
    traced([&] { below = plain.readfile(10, 5000, buf); });
    EXPECT_EQ(below, -1);
}

TEST(FileMap, WholeFileInReadMode) {
    scratchdir tmp;
    const std::string name = tmp.path("f");
    tmp.put("f", std::string(10000, 'r') + "end");
    {
        // Size -1 maps the whole file, which is 10003 bytes.
        filemap m(unixpath(name), -1, filemap::read, 0, false, false, false, true);
        ASSERT_FALSE(m.iserror(filebase::ERRCODE_NONE));
        EXPECT_EQ(m.size(), 10003);
        EXPECT_EQ(mapped(m).substr(10000), "end");
    }
    {
        // The page beyond the file that fixmsyncbug maps is released too.
        filemap m(unixpath(name), 100, filemap::read, 0, true, false, true, false);
        ASSERT_FALSE(m.iserror(filebase::ERRCODE_NONE));
        EXPECT_EQ(mapped(m), std::string(100, 'r'));
    }
    // Through the handle's factory.
    fileref f;
    f.initmap(ustring(name), -1, 0, 0, false, false, false, false);
    EXPECT_FALSE(f.iserror(filebase::ERRCODE_NONE));
    EXPECT_EQ(f.size(), 10003);
    // Index 10002 is the last byte, the 'd' of "end".
    EXPECT_EQ(f[10002], 'd');

    filemap* dual = nullptr;
    // Dual access needs a definite size. With -1 the constructor logs this message and leaves a
    // non-retryable error with no mapping.
    const std::string lines = traced([&] { dual = new filemap(unixpath(name), -1, filemap::read, 0, false, true, false, false); });
    EXPECT_NE(lines.find("filemap::_init file size of -1 is not supported for dual access"), std::string::npos);
    EXPECT_TRUE(dual->iserror(filebase::ERRCODE_NONE));
    EXPECT_FALSE(dual->canretry());
    EXPECT_EQ(dual->size(), 0);
    EXPECT_EQ(dual->start(), nullptr);
    delete dual;
}

TEST(FileMap, NoMappingHasNoBytesAndCannotCommit) {
    scratchdir tmp;
    const std::string name = tmp.path("f");
    tmp.put("f", "abc");
    struct Case {
        const char* what;
        std::string file;
        int size, mode;
        bool error;
    } cases[] = {
        {"read mode of size 0", name, 0, filemap::read, false},
        {"write mode of size 0", tmp.path("created"), 0, filemap::write, false},
        {"missing file", tmp.path("absent"), 10, filemap::read, true},
        {"shorter than the mapping", name, 4096, filemap::read, true},
        {"size below -1", name, -2, filemap::read, true},
    };
    for (const Case& c : cases) {
        filemap* m = nullptr;
        traced([&] { m = new filemap(unixpath(c.file), c.size, c.mode, 0, false, false, false, false); });
        EXPECT_EQ(m->iserror(filebase::ERRCODE_NONE), c.error) << c.what;
        EXPECT_FALSE(m->canretry()) << c.what;
        EXPECT_EQ(m->start(), nullptr) << c.what;
        EXPECT_EQ(m->size(), 0) << c.what;
        bool threw = false;
        // commit throws unix_exception with EIO in every case here, whether or not an error was
        // recorded.
        traced([&] {
            try {
                m->commit();
            } catch (unix_exception& e) {
                threw = e.get_errno() == EIO;
            }
        });
        EXPECT_TRUE(threw) << c.what;
        delete m;
    }
    EXPECT_EQ(lengthof(tmp.path("created")), 0);  // opened for writing: created
    EXPECT_EQ(lengthof(tmp.path("absent")), -1);
    // None of these failures touches the existing 3-byte file, not even when a 4096-byte read
    // mapping was asked for.
    EXPECT_EQ(tmp.get("f"), "abc");
}

TEST(FileMap, DirectoryRecordSizes) {
    scratchdir tmp;
    tmp.put("small", "0123456789");
    DIRELEM small(unixpath(tmp.path("small")), false, true);
    {
        // The mapping takes its size from the record: ten bytes.
        filemap m(unixpath(tmp.path("small")), small, filemap::read, false);
        ASSERT_FALSE(m.iserror(filebase::ERRCODE_NONE));
        EXPECT_EQ(mapped(m), "0123456789");
    }
    {
        fileref f;
        // In write mode the target "copy" is created and sized from the record, so it is 10 bytes
        // long afterwards.
        f.initmap(ustring(tmp.path("copy")), small, 1, false);
        ASSERT_FALSE(f.iserror(filebase::ERRCODE_NONE));
        EXPECT_EQ(f.size(), 10);
    }
    EXPECT_EQ(lengthof(tmp.path("copy")), 10);

    // A record of 3 GB: a 32-bit size would read as -1, the whole file.
    const std::string big = tmp.path("big");
    tmp.put("big", "");
    // Extends the empty file to 3 << 30 = 3221225472 bytes without writing them.
    ASSERT_EQ(truncate(big.c_str(), int64_t(3) << 30), 0);
    DIRELEM rec(unixpath(big), false, true);
    ASSERT_EQ(rec.file_size(), int64_t(3) << 30);
    filemap* m = nullptr;
    // A size this large is refused before the target is created, which lengthof confirms with -1.
    traced([&] { m = new filemap(unixpath(tmp.path("target")), rec, filemap::write, false); });
    EXPECT_TRUE(m->iserror(filebase::ERRCODE_NONE));
    EXPECT_EQ(m->start(), nullptr);
    delete m;
    EXPECT_EQ(lengthof(tmp.path("target")), -1);
    // Mapping the big file whole is refused the same way.
    traced([&] { m = new filemap(unixpath(big), -1, filemap::read, 0, false, false, false, false); });
    EXPECT_TRUE(m->iserror(filebase::ERRCODE_NONE));
    EXPECT_EQ(m->size(), 0);
    delete m;
}

TEST(FileMap, TooManyOpenFilesCanBeRetried) {
    // The test runs in a child process, so the descriptor limit it lowers cannot affect this one.
    childrun r = runchild("FileMapChild.TooManyOpenFiles");
    EXPECT_TRUE(r.exitedok()) << r.out << r.err;
    removechilddir(r);
}

TEST(FileMapChild, TooManyOpenFiles) {
    PN_CHILD_ONLY();
    scratchdir tmp;
    tmp.put("f", "abc");
    // The same mapping once with descriptors to spare: the sanitizers'
    // type checks then have what they need cached and open nothing later.
    delete new filemap(unixpath(tmp.path("f")), -1, filemap::read, 0, false, false, false, false);
    // The lowest free descriptor becomes the limit, so the next open fails.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    filemap* m = nullptr;
    // Not captured: capturing would need a descriptor; the child's output
    // is kept in files anyway.
    m = new filemap(unixpath(tmp.path("f")), -1, filemap::read, 0, false, false, false, false);
    // The limit is restored before the assertions so the test framework can again open whatever it
    // needs.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(m->iserror(filebase::ERRCODE_NONE));
    // A shortage of descriptors is reported as retryable, and not as a share error.
    EXPECT_TRUE(m->canretry());
    EXPECT_FALSE(m->isshareerror());
    delete m;
}

TEST(FileMap, OpenFileAccount) {
    scratchdir tmp;
    tmp.put("f", std::string(100, 'a'));
    const upath name = unixpath(tmp.path("f"));
    // Captures DB->filereport output and returns its "FILE curfile = " line, or an empty string
    // when the line is missing.
    const auto current = [] {
        const std::string lines = traced([] { DB->filereport(); });
        const size_t at = lines.find("FILE curfile = ");
        return at == std::string::npos ? std::string() : lines.substr(at, lines.find('\n', at) - at);
    };
    const std::string before = current();
    ASSERT_FALSE(before.empty());
    {
        filemap r(name, -1, filemap::read, 0, false, false, false, false);
        filemap k(name, 100, filemap::read, 0, true, false, false, false);
        filemap w(name, 100, filemap::write, 0, true, false, false, false);  // kept: not counted
        const std::string during = current();
        EXPECT_NE(during, before);
        // Two read mappings of 100 bytes more than before.
        long long files0 = 0, bytes0 = 0, files1 = 0, bytes1 = 0;
        ASSERT_EQ(sscanf(before.c_str(), "FILE curfile = %lld, curbyte = %lld", &files0, &bytes0), 2);
        ASSERT_EQ(sscanf(during.c_str(), "FILE curfile = %lld, curbyte = %lld", &files1, &bytes1), 2);
        // The whole-file mapping r and the 100-byte mapping k add one file and 100 bytes each: 2
        // files and 200 bytes.
        EXPECT_EQ(files1 - files0, 2);
        EXPECT_EQ(bytes1 - bytes0, 200);
    }
    // Each mapping takes out of the account what it put in.
    EXPECT_EQ(current(), before);
}
