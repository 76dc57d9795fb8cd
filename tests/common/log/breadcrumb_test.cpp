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

#include "common/log/plenordebug.h"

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

    const std::string longreason(40, 'r');
    const std::string longinfo(300, 'i');
    const breadcrumb cut(longreason.c_str(), longinfo.c_str());
    EXPECT_EQ(std::string(cut.getreason()), std::string(15, 'r'));
    EXPECT_EQ(std::string(cut.getinfo()), std::string(109, 'i'));
    EXPECT_STREQ(breadcrumb("fatal", nullptr).image().tostr(), "fatal:");
    char small[8];
    EXPECT_EQ(breadcrumb("fatal", "message").image(small, sizeof small), 7u);
    EXPECT_STREQ(small, "fatal:m");
}

TEST(Breadcrumb, WrittenOnceAndOnlyWhenEnabled) {
    char dir[] = "/tmp/breadcrumbXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/autorestart";
    breadcrumb::local_file_path = ustring(path.c_str());

    breadcrumb(SIGTERM).write();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "not enabled: nothing written";

    breadcrumb::enabled = true;
    breadcrumb(SIGSEGV).write();
    breadcrumb("fatal", "later").write();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "sigother:11 (Segmentation fault)");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    breadcrumb::enabled = false;
    breadcrumb::written = false;
    breadcrumb::local_file_path = ustring();
    unlink(path.c_str());
    rmdir(dir);
}

TEST(PlenorDebug, NothingWithoutTheFile) {
    if (access(plenordebug::path, F_OK) == 0) GTEST_SKIP() << "this host has the diagnostic file";
    {
        plenordebug d;
        EXPECT_EQ(plenordebug::exitcode, 999);
        plenordebug::msg("Run: test");
        plenordebug::exitcode = EXIT_OK;
    }
    EXPECT_NE(access(plenordebug::path, F_OK), 0);
}
