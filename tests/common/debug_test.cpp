/*
 * Checks that PN_VERIFY logs a failed condition with its text and source file and counts one
 * error, and stays silent when the condition holds.
 */
#include <gtest/gtest.h>

#include "debug.h"

TEST(DebugVerify, FailedConditionLogsAndReturns) {
    int before = debug::errors();
    testing::internal::CaptureStderr();
    PN_VERIFY(1 + 1 == 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("assert error (1 + 1 == 3), "), std::string::npos) << err;
    EXPECT_NE(err.find("debug_test.cpp line "), std::string::npos) << err;
    EXPECT_EQ(debug::errors(), before + 1);
}

TEST(DebugVerify, HoldingConditionWritesNothing) {
    testing::internal::CaptureStderr();
    PN_VERIFY(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DebugMsg, FormatsArgumentsOncePerLine) {
    testing::internal::CaptureStderr();
    // The "%s%n" argument must come out literally, so the formatted text is not passed through the
    // format a second time.
    DB->msg("value %d %s", 7, "%s%n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "value 7 %s%n\n");
}
