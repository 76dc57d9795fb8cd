/*
 * Runs the application inside a catch-all, so that any exception escaping it becomes one line on
 * standard output and the fixed result 1 instead of ending the process. Both message writers print
 * through one standard-error formatter, and GetLastError reads errno.
 */
#include "rman2/error_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/os/uwrapper.h"

namespace {

// The result after either catch branch; whatever app returns normally is passed through unchanged.
constexpr int escaped_exit = 1;

void errno_message(const char* label, int error) {
    fprintf(stderr, "%s-%s(0x%xh)\n", label, strerror(error), static_cast<unsigned>(error));
}

}  // namespace

int guarded_mainapp(int (*app)(int, char**, char**), int argc, char** argv, char** envp) {
    try {
        return app(argc, argv, envp);
    } catch (const win_sexception& e) {
        uwrapper::uprintf("maintryapp() - Windows structured exception %s\n", e.what());
        const stringlist trace = e.ubacktrace();
        for (int i = 0; i < trace.size(); ++i)
            uwrapper::uprintf("maintryapp() trace %d: %s\n", i, trace[static_cast<size_t>(i)].tostr());
    } catch (...) {
        uwrapper::uprintf("Unhandled Exception in pnoracle\n");
    }
    return escaped_exit;
}

void do_info_message(const char* label, int error) { errno_message(label, error); }

void do_error_message(const char* label, int error) { errno_message(label, error); }

int GetLastError() { return errno; }
