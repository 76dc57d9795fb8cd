/*
 * Keeps the process-wide run stage and exit code in three static atomics and sorts exit codes
 * against two fixed code lists. A termination request picks a target stage from its code and hands
 * it to advance, which only ever moves the stage forward, so racing callers cannot move it back.
 * The exit queries all read m_exitCode and build on each other: an error is any code that is
 * neither okay-with-exceptions nor a cancel. The image helpers index fixed name tables by stage
 * number and fall back to a numbered text for values past the table.
 */
#include "common/app/runstage.h"

#include <cstdio>

std::atomic<runstages_t> RunStage::m_runStage{RSTAGE_RUNNING};
std::atomic<exitcodes_t> RunStage::m_exitCode{EXIT_OK};
std::atomic<bool> RunStage::m_skipWrapup{false};

namespace {

// Exit statuses that mean the run was cancelled rather than failed.
const unsigned cancelcodes[] = {163, 169, 172, 173, 182};
// Statuses that count as success.
const unsigned okcodes[] = {0, 160, 170};

// Linear search; callers pass the array's element count as n.
bool inlist(unsigned code, const unsigned* list, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (list[i] == code) {
            return true;
        }
    }
    return false;
}

const char* const stagesymbols[] = {"RSTAGE_RUNNING", "RSTAGE_WRAPUP", "RSTAGE_FINAL"};
const char* const stagedescs[] = {"running", "wrap-up", "final"};

}  // namespace

bool RunStage::isCancelCode(exitcodes_t code) {
    return inlist(static_cast<unsigned>(code), cancelcodes, sizeof(cancelcodes) / sizeof(cancelcodes[0]));
}

void RunStage::skipWrapup(bool skip, bool) { m_skipWrapup = skip; }

void RunStage::setTimeout(int, bool) {}

void RunStage::advance(runstages_t stage) {
    runstages_t cur = m_runStage.load();
    // compare_exchange_weak reloads cur on failure, so the loop ends once the stage is stored or
    // cur is already at or past it; with cur RSTAGE_FINAL and stage RSTAGE_WRAPUP the loop body
    // never runs.
    while (cur < stage && !m_runStage.compare_exchange_weak(cur, stage)) {
    }
}

bool RunStage::startTermination(exitcodes_t code, ustring, bool) {
    m_exitCode = code;
    // A code in cancelcodes, such as 163, targets wrap-up, so canRun(RSTAGE_WRAPUP) stays true;
    // any other code goes straight to final.
    advance(isCancelCode(code) ? RSTAGE_WRAPUP : RSTAGE_FINAL);
    return true;
}

bool RunStage::setStageDone(runstages_t, ustring, bool) {
    advance(RSTAGE_FINAL);
    return true;
}

bool RunStage::setStageFinal(ustring, bool) {
    advance(RSTAGE_FINAL);
    return true;
}

bool RunStage::isExitOkay() const { return m_exitCode.load() == EXIT_OK; }

bool RunStage::isExitOkayWithExceptions() const {
    return inlist(static_cast<unsigned>(m_exitCode), okcodes, sizeof(okcodes) / sizeof(okcodes[0]));
}

bool RunStage::isExitCancel() const { return isCancelCode(m_exitCode); }

bool RunStage::isExitError() const { return !isExitOkayWithExceptions() && !isExitCancel(); }

// An okay code is never an abort; a cancel is one only when wrap-up was skipped; every other code
// is.
bool RunStage::isExitAbort() const {
    if (isExitOkayWithExceptions()) {
        return false;
    }
    if (isExitCancel()) {
        return m_skipWrapup;
    }
    return true;
}

void RunStage::reset() {
    m_runStage = RSTAGE_RUNNING;
    m_exitCode = EXIT_OK;
    m_skipWrapup = false;
}

ustring RunStage::getRunDescription(runstages_t stage) const {
    const unsigned s = static_cast<unsigned>(stage);
    // Only stages 0 to 2 have a description; stage 5 gives "other stage (5)".
    if (s < sizeof(stagedescs) / sizeof(stagedescs[0])) {
        return ustring(stagedescs[s]);
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "other stage (%u)", s);
    return ustring(buf);
}

ustring RunStage::getStageSymbolImage(runstages_t stage) const {
    const unsigned s = static_cast<unsigned>(stage);
    // Stage 1 gives "RSTAGE_WRAPUP/1"; stage 7 gives "(unknown stage)/7".
    const char* sym = s < sizeof(stagesymbols) / sizeof(stagesymbols[0]) ? stagesymbols[s] : "(unknown stage)";
    char buf[64];
    snprintf(buf, sizeof(buf), "%s/%u", sym, s);
    return ustring(buf);
}

ustring RunStage::getRunStageImage() const {
    const ustring sym = ExitCode::getExitCodeSymbolImage(m_exitCode);
    char buf[160];
    snprintf(buf, sizeof(buf), "[excode:%s]", sym.tostr());
    return ustring(buf);
}
