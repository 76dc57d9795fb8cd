// The account option set: the login to the storage server and the
// accounting attributes of a backup. It extends the client option set and
// is the base of the database plug-ins' option set, so the plug-in's one
// global option object carries these options too.
//
// Threads: as client_config_flags; filled by one thread before others read.
#pragma once

#include "common/app/client_config_flags.h"

class flags_account : public client_config_flags {
public:
    // Builds the client options. The account options themselves (user id,
    // password, account path, expiry, retention and backup types) and the
    // account check are not registered here yet.
    flags_account();
    ~flags_account() override;

    PN_POOLED_ALLOC(flags_account)
};
