/*
 * Checks the message-error code tables through their lookups: the short image (the symbolic name,
 * or "error (n)" for codes with no name), the long image (a sentence, or the short image when no
 * sentence exists), and the name-to-code round trip over codes -1 to 256. It also checks how the
 * flag word is shown as text and how its two-bit priority field is set and read. Each test is
 * driven by a table, and a failure names its row through the streamed message.
 */
#include <gtest/gtest.h>

#include "common/log/msgerrors.h"

namespace {

// Casts a plain int to the enum, so the tables can list codes that have no enumerator, such as
// reserved codes and out-of-range values like 255 and -1.
msgerrors me(int v) { return static_cast<msgerrors>(v); }

TEST(MsgErrors, ShortImage) {
    const struct {
        int code;
        const char* image;
    } cases[] = {
        {MSG_ERR_MISC, "MSG_ERR_MISC"},
        {MSG_ERR_ENTER_SUCCEEDED, "MSG_ERR_NONE"},  // the alias never shows
        {MSG_ERR_ENTER_UNNECESSARY, "MSG_ERR_UNNECESSARY"},
        {46, "MSG_ERR_NOT_SUPPORTED_YET"},
        {47, "error (47)"},  // reserved
        {50, "error (50)"},
        {56, "error (56)"},
        {57, "MSG_ERR_FORWARD"},
        {89, "MSG_ERR_RECVFAILED"},
        {95, "MSG_ERR_CDORN_FAILED"},
        {96, "error (96)"},  // a hole in the numbering
        {97, "MSG_ERR_NOTSTABLE"},
        {119, "MSG_ERR_ENFORCEVSRBACKUP"},
        {120, "error (120)"},
        {255, "error (255)"},
        {-1, "error (-1)"},
    };
    // The image call's result is dereferenced to reach its C string; STREQ compares contents, and
    // the streamed code names the failing row.
    for (const auto& c : cases) EXPECT_STREQ(*msgerrors_image(me(c.code)), c.image) << c.code;
}

TEST(MsgErrors, LongImage) {
    const struct {
        int code;
        const char* image;
    } cases[] = {
        {MSG_ERR_NONE, "ok"},
        {MSG_ERR_VERSION, "Client/server accounting system version mismatch"},
        {MSG_ERR_NOT_PRESENT, "Could not locate requested information  (Missing data?  Invalid parameters?)"},
        {MSG_ERR_PAM_MODULE, "Authentication failure  (Login manager/PAM configuration problem?)"},
        {MSG_ERR_ENFORCEVSRBACKUP, "Reject dorn only backup"},
        {MSG_ERR_TIMEOUT, "MSG_ERR_TIMEOUT"},  // no sentence: the short text
        {MSG_ERR_MISC, "MSG_ERR_MISC"},
        {50, "error (50)"},
        {200, "error (200)"},
    };
    for (const auto& c : cases) EXPECT_STREQ(*msgerrors_longimage(me(c.code)), c.image) << c.code;
}

// Every display name reads back as its code, and the names that never
// display (aliases, reserved codes) still name theirs.
TEST(MsgErrors, NamesBothWays) {
    int named = 0;
    // The range runs one past each end of the named codes, so -1 and the values from 120 up are
    // also checked to give no name.
    for (int c = -1; c <= 256; ++c) {
        const char* n = msgerrors_name(c);
        if (n == nullptr) continue;
        ++named;
        msgerrors back = MSG_ERR_MISC;
        ASSERT_TRUE(msgerrors_fromname(n, back)) << n;
        EXPECT_EQ(back, c) << n;
    }
    // Worked count: codes 0 through 119 make 120; taking away ten reserved codes and the single
    // gap leaves 109 names.
    EXPECT_EQ(named, 120 - 10 - 1);  // 0-119 less the reserved ten and the hole at 96

    const struct {
        const char* name;
        bool found;
        int code;
    } cases[] = {
        {"MSG_ERR_ENTER_FAILED", true, 0},
        {"MSG_ERR_ENTER_SUCCEEDED", true, 1},
        {"MSG_ERR_ENTER_UNNECESSARY", true, 2},
        {"MSG_ERR_APPLICATION_RESERVED_10", true, 56},
        {"msg_err_none", false, 0},
        {"MSG_ERR_", false, 0},
        {"LAST_MSG_ERR_VALUE", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    for (const auto& c : cases) {
        // The output is preset to -7, which no name maps to, so the second check shows that a
        // failed lookup leaves it untouched and a found name writes its code.
        msgerrors code = me(-7);
        EXPECT_EQ(msgerrors_fromname(c.name, code), c.found) << (c.name ? c.name : "(null)");
        EXPECT_EQ(code, c.found ? c.code : -7) << (c.name ? c.name : "(null)");
    }
}

TEST(MsgFlags, Image) {
    const unsigned low = msgflags_withpriority(0, MSGPRI_LOW);
    const unsigned high = msgflags_withpriority(0, MSGPRI_HIGH);
    // In each expected image, the flag letters come before the first colon and the priority letter
    // sits between the colons. The thread number comes last: it is the field from bit 20 up unless
    // MSGFLAG_EXTRA is set, in which case extrathread is printed instead. So the thread row prints
    // 4095 from the field, and the EXTRA row prints 5 rather than the stored 12.
    const struct {
        const char* name;
        unsigned word;
        int extrathread;
        const char* image;
    } cases[] = {
        {"new message", 0, 99, ":N:0"},
        {"reply with extra", MSGFLAG_NOACK | MSGFLAG_REPLY | MSGFLAG_EXTRA | low, 7, "ARX:L:7"},
        {"multipart has no letter", MSGFLAG_MULTIPART, 0, ":N:0"},
        {"thread field", 4095u << 20, 3, ":N:4095"},
        {"extra hides thread field", MSGFLAG_EXTRA | (12u << 20), 5, "X:N:5"},
        {"every letter in bit order", 0x3FFFFu & ~static_cast<unsigned>(MSGFLAG_PRIORITY_MASK), 0,
         "ANBSPWRDEXCTUMF:N:0"},
        {"explicit normal", msgflags_withpriority(0, MSGPRI_NORMAL), 0, ":N:0"},
        {"high priority, data pad", high | (3u << 18), 0, ":H:0"},
    };
    for (const auto& c : cases) EXPECT_STREQ(*msgflags_image(c.word, c.extrathread), c.image) << c.name;
}

TEST(MsgFlags, PriorityField) {
    // Low stores 1 and high 3; an unset field reads as normal.
    EXPECT_EQ(msgflags_withpriority(0, MSGPRI_LOW), 1u << 10);
    EXPECT_EQ(msgflags_withpriority(0, MSGPRI_HIGH), 3u << 10);
    EXPECT_EQ(msgflags_priority(0), MSGPRI_NORMAL);
    for (msgpriority p : {MSGPRI_LOW, MSGPRI_NORMAL, MSGPRI_HIGH}) {
        // Starting from all ones shows that withpriority rewrites only the priority field: ORing
        // the mask back in must restore every bit.
        unsigned w = msgflags_withpriority(0xFFFFFFFFu, p);
        EXPECT_EQ(msgflags_priority(w), p);
        EXPECT_EQ(w | static_cast<unsigned>(MSGFLAG_PRIORITY_MASK), 0xFFFFFFFFu);  // other bits kept
    }
}

}  // namespace
