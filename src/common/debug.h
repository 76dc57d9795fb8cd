// The debug trace log (DB): time-stamped trace lines, numbered error lines
// and verification. Until the trace log object exists (DB null) every line
// goes to standard error as it is.
//
// The writing members are static so that call sites may use DB->msg(...)
// before the object exists; they look at DB themselves.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "safepool.h"

class debug {
public:
    // ---- trace lines ----
    // Writes the line when DB is null, messages are on, or fmt begins with '|'.
    static void msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void vamsg(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
    // As msg, then a backtrace.
    static void bt_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // Writes "| %016lx" for each of at most 100 return addresses of the caller.
    static void printbacktrace(FILE* f);

    // ---- numbered lines (always written) ----
    static void info(const char* m, ...) __attribute__((format(printf, 1, 2)));
    static void warn(const char* m, ...) __attribute__((format(printf, 1, 2)));
    static void error(const char* m, ...) __attribute__((format(printf, 1, 2)));
    static void fatal(const char* m, ...) __attribute__((format(printf, 1, 2)));
    static void bt_error(const char* m, ...) __attribute__((format(printf, 1, 2)));
    static void internal(const char* m, ...) __attribute__((format(printf, 1, 2)));

    // ---- verification ----
    // A failed condition writes "assert error (%s), %s line %d" as an internal
    // error with a backtrace and returns; the caller goes on.
    static void verify(bool cond, const char* expr, const char* file, int line);

    // ---- counters ----
    static int errors();

    // ---- trace words ----
    // Words 0-31 ("x00" to "x31"); call sites test single bits. All zero at
    // start-up.
    static int xflag[32];

private:
    static void domsg(int flags, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
};

extern debug* DB;

// Verification of a condition with its text as written in the source.
#define PN_VERIFY(cond) debug::verify(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
