// Run stage and exit state of the process. Worker loops ask
// canRun(RSTAGE_RUNNING) before each pass and stop once it turns false;
// reports ask the exit state to word their results.
//
// The state is process-wide: every RunStage object reads and writes the same
// static members. The virtual operations let an application substitute its
// own staging policy.
#pragma once

#include <atomic>

#include "common/log/exitcodes.h"
#include "common/strings/ustring.h"

// The stage only moves forward (until reset()): a late cancel never takes a
// process in its final stage back to wrap-up.
enum runstages_t {
    RSTAGE_RUNNING = 0,
    RSTAGE_WRAPUP = 1,
    RSTAGE_FINAL = 2,
};

class RunStage {
public:
    RunStage() = default;
    virtual ~RunStage() = default;

    // ---- policy (virtual) ----
    // Decides whether a later cancel counts as an abort.
    virtual void skipWrapup(bool skip, bool unused);
    // Does nothing.
    virtual void setTimeout(int, bool);
    // Records `code`; a cancel code moves to wrap-up, any other code to the
    // final stage; a stage already later stays. Always true.
    virtual bool startTermination(exitcodes_t code, ustring reason, bool showlog);
    // Moves to the final stage whatever stage is given. Always true.
    virtual bool setStageDone(runstages_t stage, ustring reason, bool showlog);
    // Moves to the final stage. Always true.
    virtual bool setStageFinal(ustring reason, bool showlog);
    // "running", "wrap-up", "final" or "other stage (N)".
    virtual ustring getRunDescription(runstages_t stage) const;
    // "[excode:SYMBOL/N]" for the current exit code.
    virtual ustring getRunStageImage() const;

    // ---- queries ----
    // True while the current stage is not later than `stage`.
    bool canRun(runstages_t stage) const { return m_runStage.load() <= stage; }
    runstages_t getRunStage() const { return m_runStage.load(); }
    exitcodes_t getExitCode() const { return m_exitCode.load(); }
    bool isExitOkay() const;
    bool isExitOkayWithExceptions() const;
    bool isExitCancel() const;
    bool isExitError() const;
    bool isExitAbort() const;
    // "SYMBOL/N" of a stage, "(unknown stage)/N" for other numbers.
    ustring getStageSymbolImage(runstages_t stage) const;

    // All three members back to their start values.
    void reset();

    // Whether `code` is one of the cancel codes.
    static bool isCancelCode(exitcodes_t code);

    // ---- process-wide state ----
    // Atomic words written without a lock, also from signal handlers; a
    // reader sees a change at its next test.
    static std::atomic<runstages_t> m_runStage;
    static std::atomic<exitcodes_t> m_exitCode;
    static std::atomic<bool> m_skipWrapup;

private:
    // Moves the stage to `stage` unless it is already there or later.
    static void advance(runstages_t stage);
};

static_assert(std::atomic<runstages_t>::is_always_lock_free && std::atomic<exitcodes_t>::is_always_lock_free,
              "signal handlers write the run state");
