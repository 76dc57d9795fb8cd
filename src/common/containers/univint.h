// The fixed-width field types, univint among them, live in univtypes.h; this
// name stays for the files that include it.
#pragma once

#include "common/containers/univtypes.h"
