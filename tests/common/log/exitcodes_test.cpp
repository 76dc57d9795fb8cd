/*
 * Checks the exit code table against fixed rows: each code's symbol image and description, which
 * codes are valid or named, which count as success, as success with exceptions or as a cancel, and
 * the translation to and from console numbers. Casting plain ints through ec lets the rows reach
 * values that have no enumerator, including negative and out-of-range ones.
 */
#include <gtest/gtest.h>

#include <climits>

#include "common/log/exitcodes.h"

namespace {

exitcodes_t ec(int v) { return static_cast<exitcodes_t>(v); }

// Names, texts and validity of named, unnamed and invalid codes.
TEST(ExitCodeTable, NamesAndTexts) {
    const struct {
        int code;
        const char* symbolimage;
        const char* description;
        bool valid;
    } cases[] = {
        {0, "EXIT_OK/0", "success", true},
        {151, "EXIT_AUTH_FAIL/151", "login failed - logins disabled or invalid user-id or password", true},
        {152, "EXIT_BAD_FLAGS/152", "invalid command line flag(s)", true},
        {157, "EXIT_MISC/157", "miscellaneous error", true},
        {158, "EXIT_CONNECT/158", "cannot establish connection with server (possible network or DNS failure)", true},
        {163, "EXIT_CANCELED/163", "externally cancelled", true},
        {167, "EXIT_SSL_ERROR/167", "error initializing or using encrypted socket connection", true},
        {170, "EXIT_OK_WITH_ERRORS/170", "completed with errors, client log should be examined", true},
        {180, "EXIT_SCRIPTTIMEOUT/180", "script terminated due to timeout", true},
        {185, "EXIT_QUOTA_SOFT_LIMIT_EXCEEDED/185", "size of backup source exceeds the soft limit", true},
        {186, "(other exit)/186", "other exit (186)", true},
        {190, "(other exit)/190", "other exit (190)", true},
        {199, "(other exit)/199", "other exit (199)", true},
        {200, "EXIT_PLUGIN_ERROR_00/200", "plugin error 00", true},
        {207, "EXIT_PLUGIN_ERROR_07/207", "plugin error 07", true},
        {214, "EXIT_PLUGIN_ERROR_14/214", "plugin error 14", true},
        {1, "(other exit)/1", "other exit (1)", false},
        {150, "(other exit)/150", "other exit (150)", false},
        {215, "(other exit)/215", "other exit (215)", false},
        {-1, "(other exit)/4294967295", "other exit (4294967295)", false},
    };
    // Valid but unnamed codes such as 186 to 199 share the "(other exit)" form with invalid ones;
    // -1 is printed as 4294967295, its unsigned 32-bit value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(*ExitCode::getExitCodeSymbolImage(ec(c.code)), c.symbolimage);
        EXPECT_STREQ(*ExitCode::getExitDescription(ec(c.code)), c.description);
        EXPECT_EQ(ExitCode::isValidExitCode(c.code), c.valid);
    }
    // The raw lookups give nullptr where no name or text exists, even for the valid code 190.
    EXPECT_EQ(ExitCode::getSymbol(190), nullptr);
    EXPECT_EQ(ExitCode::getDescription(-5), nullptr);
}

// Every named code lies in the valid range and every valid code has a text.
TEST(ExitCodeTable, NamedCodesAreValid) {
    for (long c = -2; c <= 300; ++c) {
        if (ExitCode::getSymbol(c)) {
            EXPECT_TRUE(ExitCode::isValidExitCode(c)) << c;
            EXPECT_NE(ExitCode::getDescription(c), nullptr) << c;
        }
        // Names exist exactly for 0, 151 to 185 and 200 to 214; the sweep from -2 to 300 reaches
        // past both ends.
        bool named = c == 0 || (c >= 151 && c <= 185) || (c >= 200 && c <= 214);
        EXPECT_EQ(ExitCode::getSymbol(c) != nullptr, named) << c;
    }
    EXPECT_FALSE(ExitCode::isValidExitCode(LONG_MIN));
    // Cut to 32 bits this value would be 214, which is valid, so a false result shows the check
    // uses the whole long.
    EXPECT_FALSE(ExitCode::isValidExitCode(214L + (1L << 32)));
}

// Success with exceptions includes plain success and the two partial-success codes, while cancel
// covers the cancel, signal and limit codes but not abort or kill.
TEST(ExitCodeTable, Classification) {
    const struct {
        exitcodes_t code;
        bool okay, okaywithexceptions, cancel;
    } cases[] = {
        {EXIT_OK, true, true, false},
        {EXIT_OK_WITH_ERRORS, false, true, false},
        {EXIT_OK_WITH_OPENFILES, false, true, false},
        {EXIT_PROM_TO_FULL, false, false, false},
        {EXIT_CANCELED, false, false, true},
        {EXIT_TEZCANCEL, false, false, true},
        {EXIT_SIGINT, false, false, true},
        {EXIT_SIGTERM, false, false, true},
        {EXIT_LIMIT_EXCEEDED, false, false, true},
        {EXIT_ABORT, false, false, false},
        {EXIT_KILLED, false, false, false},
        {EXIT_MISC, false, false, false},
        {ec(190), false, false, false},
        {ec(1), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ExitCode::isOkayCode(c.code), c.okay);
        EXPECT_EQ(ExitCode::isOkayWithExceptions(c.code), c.okaywithexceptions);
        EXPECT_EQ(ExitCode::isCancelCode(c.code), c.cancel);
    }
}

TEST(ExitCodeTable, ToConsole) {
    const struct {
        int code;
        int tq;
    } cases[] = {
        {0, 0}, {151, 10001}, {157, 10007}, {170, 10020}, {190, 10040}, {214, 10064},
        {1, 10007}, {150, 10007}, {215, 10007}, {300, 10007}, {-1, 10007}, {INT_MIN, 10007}, {INT_MAX, 10007},
    };
    // Valid codes map to 10000 plus their distance above 150, so 151 gives 10001 and 214 gives
    // 10064; success maps to 0, and every invalid value to 10007, the same as 157.
    for (const auto& c : cases) EXPECT_EQ(ExitCode::translateCodeToTQ(ec(c.code)), c.tq) << c.code;
}

TEST(ExitCodeTable, FromConsole) {
    const struct {
        int tq;
        int code;
    } cases[] = {
        {10000, 0}, {9850, 0}, {10001, 151}, {10020, 170}, {10040, 190}, {10064, 214},
        // success goes out as 0 but is not read back as success
        {0, 157}, {10065, 157}, {9851, 157}, {10, 157}, {-1, 157}, {INT_MIN, 157}, {INT_MAX, 157},
    };
    // Both 10000 and 9850 read back as success; anything else outside 10001 to 10064, including 0,
    // reads as 157.
    for (const auto& c : cases) EXPECT_EQ(ExitCode::translateCodeFromTQ(c.tq), c.code) << c.tq;

    // Every valid code other than success survives the round trip.
    for (int c = 151; c <= 214; ++c) EXPECT_EQ(ExitCode::translateCodeFromTQ(ExitCode::translateCodeToTQ(ec(c))), c);
}

}  // namespace
