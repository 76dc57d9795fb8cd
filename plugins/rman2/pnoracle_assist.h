// The thread that performs one job of the Oracle plug-in, and the small
// helpers of its unit.
#pragma once

#include "common/strings/ustring.h"

// A copy of `str` with every blank replaced by "_": run-file stems, engine
// keys and the other names the job builds from ids that may hold blanks.
ustring sanify_string(const ustring& str);
