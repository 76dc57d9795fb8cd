/*
 * Checks the run stage that moves a program from running to wrap-up to final, and how
 * startTermination picks that stage from an exit code. Cancel codes move to wrap-up, while others
 * go straight to final, and a stage already reached is never left for an earlier one. The stage
 * and exit code are shared by every RunStage object and by uapp's staging object, so one
 * instance's change is seen by all. The fixture resets that state after each test so no stage
 * carries into the next.
 */
#include "common/app/runstage.h"

#include <gtest/gtest.h>

#include "common/app/uapp.h"

namespace {

class RunStageTest : public testing::Test {
protected:
    // Needed because the state is process-wide: a leftover final stage would block the running
    // stage in later tests.
    void TearDown() override { rs.reset(); }
    RunStage rs;
};

}  // namespace

TEST_F(RunStageTest, TerminationMovesStagesAndClassifiesExitCodes) {
    struct Case {
        unsigned code;
        bool skipwrapup;
        runstages_t stage;
        bool running, wrapup, cancel, error, abort, okexc;
    } cases[] = {
        {163, false, RSTAGE_WRAPUP, false, true, true, false, false, false},
        {163, true, RSTAGE_WRAPUP, false, true, true, false, true, false},
        {173, false, RSTAGE_WRAPUP, false, true, true, false, false, false},
        {157, false, RSTAGE_FINAL, false, false, false, true, true, false},
        {170, false, RSTAGE_FINAL, false, false, false, false, false, true},
        {160, false, RSTAGE_FINAL, false, false, false, false, false, true},
        {0, false, RSTAGE_FINAL, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        rs.reset();
        EXPECT_TRUE(rs.canRun(RSTAGE_RUNNING));
        rs.skipWrapup(c.skipwrapup, false);
        EXPECT_TRUE(rs.startTermination(static_cast<exitcodes_t>(c.code), ustring("why"), false));
        EXPECT_EQ(rs.getRunStage(), c.stage) << c.code;
        EXPECT_EQ(rs.canRun(RSTAGE_RUNNING), c.running) << c.code;
        EXPECT_EQ(rs.canRun(RSTAGE_WRAPUP), c.wrapup) << c.code;
        EXPECT_TRUE(rs.canRun(RSTAGE_FINAL));
        EXPECT_EQ(rs.isExitCancel(), c.cancel) << c.code;
        EXPECT_EQ(rs.isExitError(), c.error) << c.code;
        EXPECT_EQ(rs.isExitAbort(), c.abort) << c.code;
        EXPECT_EQ(rs.isExitOkayWithExceptions(), c.okexc) << c.code;
        // The code passed to startTermination is the one reported back.
        EXPECT_EQ(static_cast<unsigned>(rs.getExitCode()), c.code);
    }
}

TEST_F(RunStageTest, StateIsProcessWide) {
    RunStage other;
    // A final stage set through another instance blocks wrap-up in rs and running in
    // uapp::staging(), and resetting rs frees uapp::simple_staging again.
    other.setStageFinal(ustring("done"), false);
    EXPECT_FALSE(rs.canRun(RSTAGE_WRAPUP));
    EXPECT_FALSE(uapp::staging()->canRun(RSTAGE_RUNNING));
    rs.reset();
    EXPECT_TRUE(uapp::simple_staging.canRun(RSTAGE_RUNNING));
    // Finishing the running stage moves straight to final, not to wrap-up.
    rs.setStageDone(RSTAGE_RUNNING, ustring("x"), false);
    EXPECT_EQ(rs.getRunStage(), RSTAGE_FINAL);
}

TEST_F(RunStageTest, Images) {
    // Symbols are "NAME/number"; a stage outside the table gives "(unknown stage)" or "other stage
    // (N)".
    EXPECT_EQ(rs.getStageSymbolImage(RSTAGE_WRAPUP).tostdstr(), "RSTAGE_WRAPUP/1");
    EXPECT_EQ(rs.getStageSymbolImage(static_cast<runstages_t>(7)).tostdstr(), "(unknown stage)/7");
    EXPECT_EQ(rs.getRunDescription(RSTAGE_RUNNING).tostdstr(), "running");
    EXPECT_EQ(rs.getRunDescription(static_cast<runstages_t>(7)).tostdstr(), "other stage (7)");
    EXPECT_EQ(rs.getRunStageImage().tostdstr(), "[excode:EXIT_OK/0]");
    rs.startTermination(static_cast<exitcodes_t>(157), ustring("io"), true);
    // The image shows the exit code symbol and number: 0 is EXIT_OK before termination, and 157 is
    // EXIT_MISC after.
    EXPECT_EQ(rs.getRunStageImage().tostdstr(), "[excode:EXIT_MISC/157]");
}

TEST_F(RunStageTest, StageNeverMovesBack) {
    struct Case {
        const char* name;
        void (*steps)(RunStage&);
        runstages_t stage;
        unsigned code;
    } cases[] = {
        {"cancel after error", [](RunStage& r) {
             r.startTermination(EXIT_MISC, ustring("io"), true);
             r.startTermination(EXIT_CANCELED, ustring("uapp cancel"), false);
         }, RSTAGE_FINAL, 163},
        {"cancel after final", [](RunStage& r) {
             r.setStageFinal(ustring("second interrupt"), false);
             r.startTermination(EXIT_SIGINT, ustring("uapp cancel"), false);
         }, RSTAGE_FINAL, 172},
        {"two cancels", [](RunStage& r) {
             r.startTermination(EXIT_CANCELED, ustring("a"), false);
             r.startTermination(EXIT_LIMIT_EXCEEDED, ustring("b"), false);
         }, RSTAGE_WRAPUP, 182},
        {"error after cancel", [](RunStage& r) {
             // The later error advances the stage to final, and the exit code ends as 171.
             r.startTermination(EXIT_TEZCANCEL, ustring("a"), false);
             r.startTermination(EXIT_ABORT, ustring("Fatal error encountered"), true);
         }, RSTAGE_FINAL, 171},
    };
    for (const Case& c : cases) {
        rs.reset();
        c.steps(rs);
        EXPECT_EQ(rs.getRunStage(), c.stage) << c.name;
        EXPECT_EQ(static_cast<unsigned>(rs.getExitCode()), c.code) << c.name;
    }
}

TEST_F(RunStageTest, CancelCodes) {
    for (unsigned code = 0; code < 256; ++code) {
        // Over all 256 codes, exactly 163, 169, 172, 173 and 182 count as cancel codes.
        const bool cancel = code == 163 || code == 169 || code == 172 || code == 173 || code == 182;
        EXPECT_EQ(RunStage::isCancelCode(static_cast<exitcodes_t>(code)), cancel) << code;
    }
}
