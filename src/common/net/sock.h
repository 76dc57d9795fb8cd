// Sockets: the counted socket objects of the network layer. Only the
// process-wide signal set-up that threads rely on exists so far.
#pragma once

#include "common/memory/countptr.h"
#include "common/memory/safepool.h"

class sock : public countptr {
public:
    // ---- library ----
    // Installs a SIGALRM handler that does nothing, with an empty mask and
    // without SA_RESTART, so that a SIGALRM sent to one thread (the connect
    // watchdog, threadbase::kick) ends that thread's blocking system call
    // with EINTR instead of killing the process.
    static void catchSIGALRM();

    PN_POOLED_ALLOC(sock)
};
