#include "common/net/socktimer.h"

#include <signal.h>
#include <sys/socket.h>

#include "common/log/debug.h"

socktimer::socktimer(int sock, double seconds)
    : threadbase(ustring("socktimer")),
      s(sock),
      timeout(static_cast<int>(seconds * 1000)),
      mut(false),
      sem(0),
      caller(pthread_self()),
      expired(false) {}

socktimer::~socktimer() {
    // The body waits on sem; it must end first. A timer that was started
    // but never completed is stopped here.
    sem.signal(1);
    wait();
}

void socktimer::body() {
    if (!sem.wait(timeout)) return;
    expired = true;
    debug::msg("socktimer::body closing socket");
    // A shutdown ends a pending connect (the socket falls back to its
    // unconnected state) but leaves the descriptor to its owner.
    shutdown(s, SHUT_RDWR);
    pthread_kill(caller, SIGALRM);
}

bool socktimer::complete() {
    sem.signal(1);
    wait();
    return expired;
}
