#include "common/log/plenordebug.h"

#include <unistd.h>

#include <cstdio>

#include "common/strings/ustring.h"
#include "common/time/timer.h"

exitcodes_t plenordebug::exitcode = EXIT_OK;
const char plenordebug::path[] = "/data01/plenordebug";

namespace {
// The file was found missing: no further attempts.
bool noplenordebug = false;
}  // namespace

plenordebug::plenordebug() {
    exitcode = static_cast<exitcodes_t>(999);
    noplenordebug = false;
}

plenordebug::~plenordebug() { msg(ustring::sprintf("End: Exit code %d", static_cast<int>(exitcode)).tostr()); }

void plenordebug::msg(const char* line) {
    if (noplenordebug) return;
    // Only an existing file is appended to: this never creates it.
    FILE* probe = fopen(path, "r");
    if (probe == nullptr) {
        noplenordebug = true;
        return;
    }
    fclose(probe);
    FILE* f = fopen(path, "a");
    if (f == nullptr) {
        noplenordebug = true;
        return;
    }
    fprintf(f, "[%s %5d] %s\n", timer::nowstring().tostr(), static_cast<int>(getpid()), line);
    fclose(f);
}
