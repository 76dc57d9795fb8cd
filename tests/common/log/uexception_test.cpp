/*
 * Checks the error classes: unix_exception holds an errno, its strerror text and a captured call
 * stack that image() prints one line per frame, and ioerror() marks some codes as medium errors.
 * server_exception's image names its code, and platerror turns a code into a description: codes
 * with the 0x10000 bit are signal exits and the others are exit or errno codes. A platerror's code
 * is either given or read from errno when it is built.
 */
#include "common/log/uexception.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "common/log/platerror.h"

namespace {

[[noreturn]] void throwenospc() { throw unix_exception(ENOSPC); }

}  // namespace

TEST(UnixException, CarriesErrnoTextAndCallStack) {
    try {
        throwenospc();
        FAIL() << "no exception";
    } catch (uexception& e) {
        auto* u = dynamic_cast<unix_exception*>(&e);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->get_errno(), ENOSPC);
        EXPECT_EQ(u->get_errstr(), ustring(strerror(ENOSPC)));
        ASSERT_GT(e.depth(), 0);
        const std::string img = e.image().tostdstr();
        const std::string head = std::string("Unix exception ") + strerror(ENOSPC) + "\n";
        // The image opens with a header of "Unix exception " and the strerror text; the stack
        // lines follow it.
        ASSERT_EQ(img.compare(0, head.size(), head), 0) << img;
        // One "[pid] | address" line per stored address.
        const std::string line = "[" + std::to_string(getpid()) + "] | ";
        size_t lines = 0;
        // Each pass starts at the beginning of a line, and p then jumps just past that line's
        // newline.
        for (size_t p = head.size(); p < img.size(); p = img.find('\n', p) + 1) {
            EXPECT_EQ(img.compare(p, line.size(), line), 0) << img.substr(p);
            // Each line is the "[pid] | " prefix plus 16 characters of address.
            EXPECT_EQ(img.find('\n', p) - p, line.size() + 16);
            ++lines;
        }
        EXPECT_EQ(lines, static_cast<size_t>(e.depth()));
    }
}

TEST(UnixException, TakesCurrentErrnoAndKnowsMediumErrors) {
    errno = EACCES;
    unix_exception cur;
    EXPECT_EQ(cur.get_errno(), EACCES);
    EXPECT_FALSE(cur.ioerror());
    // Only EIO, ENOSPC and EROFS are checked as medium errors; EACCES, the code 13 below, is not
    // one.
    for (int e : {EIO, ENOSPC, EROFS}) EXPECT_TRUE(unix_exception(e).ioerror()) << e;
    EXPECT_FALSE(unix_exception(13).ioerror());

    unix_exception copy(cur);
    EXPECT_EQ(copy.depth(), cur.depth());
    EXPECT_EQ(copy.image(), cur.image());
}

TEST(ServerException, NamesItsCode) {
    server_exception e(MSG_ERR_TIMEOUT);
    EXPECT_EQ(e.get_errno(), MSG_ERR_TIMEOUT);
    EXPECT_EQ(e.image(), ustring("server_exception(MSG_ERR_TIMEOUT)"));
}

// The low bits of a signal exit give the signal number: 0x10009 is signal 9 and gets strsignal's
// text, while 5000 gets none. Codes 157 and 190 have fixed texts, and code 2 reads as
// strerror(ENOENT).
TEST(PlatError, Descriptions) {
    const struct {
        long code;
        std::string text;
    } cases[] = {
        {0x10009, std::string("Signal 9 exit - ") + strsignal(9)},
        {157, "code 157: miscellaneous error"},
        {190, "code 190: other exit (190)"},
        {2, std::string("code 2: ") + strerror(ENOENT)},
        {0x10000 | 5000, "Signal 5000 exit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platerror(platerror::use_given, c.code).description().tostdstr(), c.text) << c.code;
}

TEST(PlatError, SourcesOfTheCode) {
    // With no code given, the signed code is -1 and the unsigned one has all bits set.
    EXPECT_EQ(platerror(platerror::use_given).get_error_code(), -1);
    EXPECT_EQ(platerror(platerror::use_given).get_uerror_code(), ~0ul);
    errno = EPIPE;
    platerror cur(platerror::use_current);
    EXPECT_EQ(cur.get_error_code(), EPIPE);
    EXPECT_EQ(cur.source(), platerror::use_current);
}
