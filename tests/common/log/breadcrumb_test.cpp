// Breadcrumbs: reasons and texts of signals, fields cut to size, and the
// write that happens once per process and only when enabled.
#include "common/log/breadcrumb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/log/debug.h"
#include "common/log/plenordebug.h"
#include "common/os/unixid.h"
#include "support/childrun.h"
#include "support/filetest.h"
#include "support/scratchdir.h"

// Each case names the signal in its failure message. The image puts SIGTERM and SIGKILL under the
// reason "sigterm" and every other signal under "sigother", followed by the number and the
// signal's text in parentheses.
TEST(Breadcrumb, SignalsAndFields) {
    struct Case {
        int sig;
        const char* image;
    } cases[] = {
        {SIGTERM, "sigterm:15 (Terminated)"},
        {SIGKILL, "sigterm:9 (Killed)"},
        {SIGSEGV, "sigother:11 (Segmentation fault)"},
        {SIGQUIT, "sigother:3 (Quit)"},
    };
    for (const Case& c : cases) EXPECT_STREQ(breadcrumb(c.sig).image().tostr(), c.image) << c.sig;
    EXPECT_TRUE(breadcrumb(SIGTERM).issigterm());
    EXPECT_TRUE(breadcrumb(SIGBUS).issigother());

    // Both lengths are larger than the fields: a 40-character reason is expected to keep its first
    // 15 characters, and a 300-character info its first 109.
    const std::string longreason(40, 'r');
    const std::string longinfo(300, 'i');
    const breadcrumb cut(longreason.c_str(), longinfo.c_str());
    EXPECT_EQ(std::string(cut.getreason()), std::string(15, 'r'));
    EXPECT_EQ(std::string(cut.getinfo()), std::string(109, 'i'));
    // A null info still yields the reason and its colon, with nothing after it.
    EXPECT_STREQ(breadcrumb("fatal", nullptr).image().tostr(), "fatal:");
    char small[8];
    // An 8-byte buffer holds seven characters and the terminator, so "fatal:message" becomes
    // "fatal:m" and the return value is 7, the count of characters written.
    EXPECT_EQ(breadcrumb("fatal", "message").image(small, sizeof small), 7u);
    EXPECT_STREQ(small, "fatal:m");
}

TEST(Breadcrumb, WrittenOnceAndOnlyWhenEnabled) {
    char dir[] = "/tmp/breadcrumbXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/autorestart";
    // The static path points into a fresh temporary directory, so no write in this test reaches a
    // real breadcrumb file.
    breadcrumb::local_file_path = ustring(path.c_str());

    // The enabled flag has not been set yet, so this write is expected to create nothing.
    breadcrumb(SIGTERM).write();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "not enabled: nothing written";

    breadcrumb::enabled = true;
    breadcrumb(SIGSEGV).write();
    // Only the first write after enabling reaches the file; this one finds written already set and
    // leaves the SIGSEGV text in place.
    breadcrumb("fatal", "later").write();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "sigother:11 (Segmentation fault)");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The written file is expected to be read-only for everyone.
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    // Static state is reset by hand because enabled, written and local_file_path outlive this test
    // and other tests in the process read them.
    breadcrumb::enabled = false;
    breadcrumb::written = false;
    breadcrumb::local_file_path = ustring();
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Breadcrumb, ReadBackFromItsText) {
    struct Case {
        const char* text;
        bool emptyisfail;
        const char* reason;
        const char* info;
    } cases[] = {
        {"fatal:msg", false, "fatal", "msg"},
        {"fatal:a:b", false, "fatal", "a:b"},  // only the first colon splits
        {"memory", false, "memory", ""},
        {":msg", false, "unknown", ""},
        {"", false, "unknown", ""},
        {"", true, "node failed", ""},
        {":x", true, "node failed", ""},
    };
    for (const Case& c : cases) {
        // Text is split at its first colon. When the part before the colon is empty, the reason
        // falls back to "node failed" if emptyisfail is set and to "unknown" if not, and any info
        // after the colon is dropped.
        const breadcrumb b{ustring(c.text), c.emptyisfail};
        EXPECT_STREQ(b.getreason(), c.reason) << c.text;
        EXPECT_STREQ(b.getinfo(), c.info) << c.text;
    }
    EXPECT_TRUE(breadcrumb(ustring("fatal:x"), false).isfatal());
    EXPECT_TRUE(breadcrumb(ustring(""), true).isnodefail());
    EXPECT_TRUE(breadcrumb(false).isunknown());
    EXPECT_TRUE(breadcrumb("memory", "cpbuffer").isoom());
    // A text longer than the fields is cut, as a written one would be.
    const std::string longtext = std::string(20, 'r') + ":" + std::string(200, 'i');
    // Twenty reason characters and 200 info characters are cut to the same 15 and 109 that the
    // (reason, info) constructor keeps.
    const breadcrumb cut{ustring(longtext), false};
    EXPECT_EQ(std::string(cut.getreason()), std::string(15, 'r'));
    EXPECT_EQ(std::string(cut.getinfo()), std::string(109, 'i'));
}

TEST(Breadcrumb, EnableFindsTheAdminHomeAndGatesRemoveAndExists) {
    scratchdir d;
    const std::string path = d.path("autorestart");
    d.put("autorestart", "fatal:old");
    breadcrumb::local_file_path = ustring(path);
    // Off: nothing is looked at or removed.
    EXPECT_FALSE(breadcrumb(false).exists());
    breadcrumb(false).remove();
    // While disabled, remove leaves the file in place.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    // Enabling is expected to return false here and to reset local_file_path to the "autorestart"
    // file in the admin user's home.
    tracedby([] { EXPECT_FALSE(breadcrumb::enable(true)); });
    const unixpasswd admin(std::string("admin"));
    // When the unixpasswd lookup reports uid -1, the expected path keeps the literal "~admin" form
    // instead of a home directory.
    const std::string expect = admin.uid_ == static_cast<unsigned>(-1)
                                   ? "~admin/autorestart"
                                   : std::string(admin.home_.tostr()) + "/autorestart";
    EXPECT_EQ(std::string(breadcrumb::local_file_path.tostr()), expect);

    // enable replaced the scratch path, so it is set again before exists and remove are tried on
    // the scratch file.
    breadcrumb::local_file_path = ustring(path);
    EXPECT_TRUE(breadcrumb(false).exists());
    tracedby([] { breadcrumb(false).remove(); });
    EXPECT_FALSE(breadcrumb(false).exists());
    // A missing file: the exception is traced, nothing thrown.
    EXPECT_NE(tracedby([] { breadcrumb(false).remove(); }).find("breadcrumb::remove exception"), std::string::npos);
    tracedby([] { EXPECT_TRUE(breadcrumb::enable(false)); });
    breadcrumb::local_file_path = ustring();
}

// Runs in a child: the fatal error ends the process.
TEST(Breadcrumb, FatalExitsLeaveTheFirstFatalText) {
    PN_CHILD_ONLY();
    breadcrumb::enable(true);
    // The name is relative, so the file lands in the child's working directory; the parent reads
    // it back through r.file.
    breadcrumb::local_file_path = ustring("autorestart");
    breadcrumb("fatal", "first 1").write();  // stands for an earlier fatal end
    DB->setexitonfatal(true);
    // This fatal error ends the child, and its text is expected not to replace the "first 1"
    // breadcrumb that was already written.
    DB->fatal("second %d", 2);
}

TEST(Breadcrumb, FatalErrorsWriteOnceWhenEnabled) {
    // runchild runs the named test in a child process. That child must exit with code 1 and leave
    // the earlier fatal text in the file.
    const childrun r = runchild("Breadcrumb.FatalExitsLeaveTheFirstFatalText");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.err;
    EXPECT_EQ(r.file("autorestart"), "fatal:first 1");
}

TEST(Breadcrumb, InternalExitWritesTheAssertion) {
    PN_CHILD_ONLY();
    breadcrumb::enable(true);
    breadcrumb::local_file_path = ustring("autorestart");
    DB->setexitoninternal(true);
    // With setexitoninternal set, this failed verification ends the child instead of returning.
    PN_VERIFY(1 == 2);
}

TEST(Breadcrumb, FailedVerificationThatEndsTheProcessLeavesAssertion) {
    const childrun r = runchild("Breadcrumb.InternalExitWritesTheAssertion");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.err;
    // An rfind at position 0 checks only for a prefix: the text must begin with the "assertion:"
    // reason.
    EXPECT_EQ(r.file("autorestart").rfind("assertion:", 0), 0u) << r.file("autorestart");
}

TEST(PlenorDebug, NothingWithoutTheFile) {
    // The test needs the file to be absent, both before and after the block, so a host that has it
    // cannot run the test.
    if (access(plenordebug::path, F_OK) == 0) GTEST_SKIP() << "this host has the diagnostic file";
    {
        plenordebug d;
        // A newly constructed plenordebug is expected to leave exitcode at 999.
        EXPECT_EQ(plenordebug::exitcode, 999);
        plenordebug::msg("Run: test");
        plenordebug::exitcode = EXIT_OK;
    }
    // After d goes out of scope, still no file may exist at plenordebug::path.
    EXPECT_NE(access(plenordebug::path, F_OK), 0);
}
