// What the process entry reports when something escapes the application:
// the guard main runs the application in, and the exception of another
// platform's structured exceptions, which nothing raises here but the guard
// still names. The two message writers and GetLastError are kept for the
// other platforms' code and called by nothing on this one.
#pragma once

#include <exception>

#include "common/strings/stringlist.h"

class win_sexception : public std::exception {
public:
    const char* what() const noexcept override { return "Platform not Windows!"; }
    // The stack of the failing thread; empty on this platform.
    stringlist ubacktrace() const { return stringlist(); }
};

// Runs app(argc, argv, envp) and returns its result. When an exception
// escapes, one line goes to standard output ("Unhandled Exception in
// pnoracle", or the structured exception with its backtrace) and the
// result is 1.
int guarded_mainapp(int (*app)(int, char**, char**), int argc, char** argv, char** envp);

// "label-strerror(error)(0xerrorh)" and a line feed on standard error.
void do_info_message(const char* label, int error);
void do_error_message(const char* label, int error);
// The calling thread's errno.
int GetLastError();
