#include "common/net/sock.h"

#include <signal.h>

#include <cstring>

#include "common/log/debug.h"

namespace {
void sigalrm_handler(int) {}
}  // namespace

void sock::catchSIGALRM() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigalrm_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGALRM, &sa, nullptr) != 0) DB->error("sock::catchSIGALRM, sigaction failed!");
}
