// The application frame's signal handlers: the fatal-signal handler
// (hardware faults, abort, quit) and the interrupt handler.
//
// The fatal-signal handler writes its standard-error lines with write(2)
// from a buffer on its own stack: the fault may have struck inside malloc
// or stdio, whose locks it must not need. The trace log and Out lines are
// written as best effort after them.
#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/app/uapp.h"
#include "common/log/breadcrumb.h"
#include "common/log/debug.h"
#include "common/threads/sigscope.h"
#include "common/threads/threadvar.h"

// The program's code and data, as the linker lays them out.
extern "C" char __executable_start;
extern "C" char _end;

namespace {

constexpr int maxframes = 100;
constexpr int maxdumpwords = 300;
constexpr uintptr_t pagesize = 4096;

// One line built on the stack and written to descriptor 2 in one call.
class sigline {
public:
    sigline& text(const char* s) {
        while (*s != 0 && len < sizeof buf) buf[len++] = *s++;
        return *this;
    }
    sigline& dec(long v) {
        char digits[24];
        int n = 0;
        unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) digits[n++] = '-';
        while (n > 0 && len < sizeof buf) buf[len++] = digits[--n];
        return *this;
    }
    // Right-aligned in width with zeros (at least one digit).
    sigline& hex(uintptr_t v, int width) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
        while (n > 0 && len < sizeof buf) buf[len++] = digits[--n];
        return *this;
    }
    // "%3d"
    sigline& dec3(int v) {
        if (v >= 0 && v < 10) text("  ");
        else if (v >= 0 && v < 100) text(" ");
        return dec(v);
    }
    void put() {
        size_t at = 0;
        while (at < len) {
            const ssize_t n = ::write(2, buf + at, len - at);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            at += static_cast<size_t>(n);
        }
    }

private:
    char buf[256];
    size_t len = 0;
};

// Without a trace log: the words above the handler's frame that point into
// the program, as a poor man's call stack. The reads stay inside the
// frame's page, which is mapped.
__attribute__((no_sanitize("address"))) void rawstackdump(void* bp) {
    sigline().text("begin stack dump bp=0x").hex(reinterpret_cast<uintptr_t>(bp), 1).text("\n").put();
    const uintptr_t start = reinterpret_cast<uintptr_t>(bp);
    if (start > pagesize) {
        const uintptr_t lo = reinterpret_cast<uintptr_t>(&__executable_start);
        const uintptr_t hi = reinterpret_cast<uintptr_t>(&_end);
        for (int k = 0; k < maxdumpwords; ++k) {
            const uintptr_t at = start + static_cast<uintptr_t>(k) * 8;
            if (k > 0 && at % pagesize == 0) break;
            const uintptr_t value = *reinterpret_cast<const volatile uintptr_t*>(at);
            if (value >= lo && value <= hi) sigline().text("bp[").dec3(k).text("] | ").hex(value, 16).text("\n").put();
        }
    }
    sigline().text("end stack dump bp=0x").hex(reinterpret_cast<uintptr_t>(bp), 1).text("\n").put();
}

// Whether an interrupt was already handled when the thread has no record.
volatile sig_atomic_t unregistered_interrupt = 0;

void handlefatal(int sig, siginfo_t*, void*) {
    const int saved_errno = errno;
    threaddata* td = threadvar::current();
    if (td != nullptr) td->lastsignal = sig;
    const int pid = DB != nullptr ? debug::currthread() : static_cast<int>(getpid());

    // A thread inside a recovery scope gets control back there.
    if (DB != nullptr && td != nullptr) {
        if (sig == SIGBUS && td->buserrptr != nullptr) {
            debug::bt_msg("uapp::handlefatal: caught SIGBUS signal");
            td->buserrptr->handle();
        }
        if (td->sigscopeptr != nullptr) {
            debug::msg("uapp::handlefatal: caught sigscoped signal %d", sig);
            td->sigscopeptr->handle();
        }
    }

    void* bp = __builtin_frame_address(0);
    if (DB != nullptr) {
        debug::bt_msg("uapp::handlefatal: begin stack dump bp=%p", bp);
    } else {
        rawstackdump(bp);
    }

    void* frames[maxframes];
    const int nframes = backtrace(frames, maxframes);

    if (Out != nullptr) Out->msg(output::SEV_FATAL, "Fatal signal %d in pid %d", sig, pid);
    sigline().text("Fatal signal ").dec(sig).text("\n").put();
    for (int i = 0; i < nframes; ++i)
        sigline().text("[").dec(pid).text("] | ").hex(reinterpret_cast<uintptr_t>(frames[i]), 16).text("\n").put();

    if (DB != nullptr) {
        if (sig == SIGQUIT) {
            debug::bt_error("uapp::handlefatal: Fatal signal %d", sig);
        } else {
            breadcrumb(sig).write();
            debug::bt_fatal("uapp::handlefatal: Fatal signal %d", sig);
        }
        const long stacksize =
            td != nullptr && td->stackstart != nullptr ? td->stackstart - static_cast<char*>(bp) : 0;
        sigline().text("Stack size = ").dec(stacksize).text("\n").put();
        debug::msg("uapp::handlefatal: Stack size = %d", static_cast<int>(stacksize));
        if (td != nullptr) {
            for (int k = 0; k < 32; ++k) {
                const intptr_t v = td->dbval[k];
                if (v == 0) continue;
                sigline().text("dbval[").dec(k).text("]=").hex(static_cast<uintptr_t>(v), 16).text(" ").dec(v).text("\n").put();
                debug::msg("dbval[%d]=%016lx %ld", k, static_cast<unsigned long>(v), static_cast<long>(v));
            }
        }
    }

    if (sig == SIGQUIT) {
        if (DB != nullptr) debug::error("uapp::handlefatal: not exiting pid=%d", pid);
        errno = saved_errno;
        return;
    }

    // A thread that took a fault may hold locks and half-changed data that
    // the other threads share: the whole process ends.
    if (DB != nullptr) debug::msg("uapp::handlefatal: aborting program pid=%d, sig=%d", pid, sig);
    if (Out != nullptr)
        Out->msg(output::SEV_FATAL, "handlefatal: Aborting program with code %d, pid=%d, sig=%d", EXIT_FATALSIGNAL,
                 pid, sig);
    _exit(EXIT_FATALSIGNAL);
}

void writefd2(const char* text) { sigline().text(text).put(); }

void handleint(int sig, siginfo_t*, void*) {
    if (DB == nullptr) return;
    const int saved_errno = errno;
    if (sig == SIGUSR1) {
        const bool was = DB->messages_on;
        DB->messages_on = true;
        if (Out != nullptr) {
            Out->enable(output::SEV_DEBUG, 1);
            Out->enable(output::SEV_INFO, 9);
        }
        if (!was) {
            debug::msg("handleint: SIGNAL %d, DEBUG MESSAGES ENABLED", sig);
            writefd2("*DEBUG MESSAGES ENABLED*\n");
        }
    } else if (sig == SIGUSR2) {
        const bool was = DB->messages_on;
        if (was) debug::msg("handleint: SIGNAL %d, DEBUG MESSAGES DISABLED", sig);
        DB->messages_on = false;
        if (Out != nullptr) Out->disable(output::SEV_DEBUG);
        if (was) writefd2("*DEBUG MESSAGES DISABLED*\n");
    } else if (sig == SIGINT || sig == SIGTERM) {
        threaddata* td = threadvar::current();
        const bool had = td != nullptr ? td->had_interrupt : unregistered_interrupt != 0;
        RunStage* stage = uapp::staging();
        if (had) {
            if (stage->setStageFinal(ustring("second interrupt"), true)) {
                writefd2("*ABORT*\n");
                debug::msg("handleint: SIGNAL %d, ABORTING (%s)", sig, stage->getRunStageImage().tostr());
            }
        } else if (stage->canRun(RSTAGE_RUNNING)) {
            uapp::cancel(sig == SIGTERM ? EXIT_SIGTERM : EXIT_SIGINT);
            debug::msg("handleint: SIGNAL %d (%s)", sig, stage->getRunStageImage().tostr());
            writefd2("*INTERRUPT*\n");
        }
        if (td != nullptr) {
            td->had_interrupt = true;
        } else {
            unregistered_interrupt = 1;
        }
    }
    errno = saved_errno;
}

void install(int sig, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    sigaction(sig, &sa, nullptr);
}

bool coredumpallowed() { return uapp::app != nullptr && uapp::app->iscoredumpallowed(); }

}  // namespace

void uapp::catchfatal() {
    // The first backtrace loads the unwinder, which allocates: done here,
    // not inside the handler.
    void* warm[1];
    backtrace(warm, 1);
    install(SIGQUIT, handlefatal);
    if (coredumpallowed()) return;
    for (int sig : {SIGILL, SIGFPE, SIGQUIT, SIGSEGV, SIGABRT, SIGXFSZ, SIGBUS}) install(sig, handlefatal);
}

bool uapp::catchinterrupt() {
    if (coredumpallowed()) return true;
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) install(sig, handleint);
    return false;
}
