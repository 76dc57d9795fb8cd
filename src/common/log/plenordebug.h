// The product's diagnostic file "/data01/plenordebug": lines appended only
// where an administrator has created the file. Once the file is found
// missing, the process never looks for it again.
//
// Threads: msg takes no lock; each call opens and closes the file.
#pragma once

#include "common/log/exitcodes.h"

class plenordebug {
public:
    // Sets exitcode to 999 and looks for the file again.
    plenordebug();
    // Writes "End: Exit code %d" with exitcode.
    ~plenordebug();
    plenordebug(const plenordebug&) = delete;
    plenordebug& operator=(const plenordebug&) = delete;

    // Appends "[<time> <pid>] line" when the file exists.
    static void msg(const char* line);
    // Tests point the file elsewhere (null: back to the product's path)
    // and have it looked for again.
    static void setpath(const char* p);

    // The exit code of the application's guarded run.
    static exitcodes_t exitcode;
    static const char path[];
};
