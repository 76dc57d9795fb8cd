// Waits on several sockets: the first readable one among a list.
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/log/debug.h"
#include "common/net/sock.h"
#include "common/net/sockimpl.h"

namespace {

// Adds i only if the list lacks it, so an impl shared by several sock objects is polled once.
void addonce(sockimpl::vect& list, sockimpl* i) {
    for (sockimpl* x : list)
        if (x == i) return;
    list.push_back(i);
}

}  // namespace

// ---- pfdvect ----

pfdvect::pfdvect(const sockimpl::vect& list, short events_)
    : pfdlist(nullptr), pfdcount(static_cast<int>(list.size())), events(events_), errval(0), invalid(0) {
    DB->msg("pfdvect::pfdvect count=%d", pfdcount);
    // At least one entry is allocated, so an empty list still gets a valid array for delete[].
    pfdlist = new pollfd[list.size() > 0 ? list.size() : 1];
    for (int k = 0; k < pfdcount; ++k) {
        const int fd = list[static_cast<size_t>(k)]->getsocket();
        // Descriptor 0 means none: poll skips negative ones.
        pfdlist[k].fd = fd > 0 ? fd : -1;
        pfdlist[k].events = events;
        pfdlist[k].revents = 0;
    }
}

pfdvect::~pfdvect() { delete[] pfdlist; }

// errno goes into errval at once, before any trace can change it; errval is 0 after success or a
// time-out.
int pfdvect::dopoll(int ms) {
    const int res = ::poll(pfdlist, static_cast<nfds_t>(pfdcount), ms);
    errval = res < 0 ? errno : 0;
    return res;
}

// Returns the first descriptor whose revents contain every requested event, or that hung up or
// failed; returns -1 if none does.
int pfdvect::poll() {
    invalid = 0;
    int ready = -1;
    for (int k = 0; k < pfdcount; ++k) {
        const short got = pfdlist[k].revents;
        const unsigned fd = static_cast<unsigned>(pfdlist[k].fd);
        // POLLNVAL entries are counted across the whole list, even after a ready one has been
        // found.
        if (got & POLLNVAL) {
            DB->msg("pfdvect::poll POLLNVAL %u", fd);
            ++invalid;
            continue;
        }
        if (ready >= 0) continue;
        if ((got & events) == events) {
            ready = pfdlist[k].fd;
        } else if (got & (POLLHUP | POLLERR)) {
            // The next transfer reports the end or the error.
            DB->msg("pfdvect::poll POLLHUP %u", fd);
            ready = pfdlist[k].fd;
        }
    }
    return ready;
}

// ---- sockimpl ----

sockimpl* sockimpl::testsockets(vect& list, unsigned timeoutsecs, bool isread, bool* failed) {
    if (failed != nullptr) *failed = false;
    DB->msg("sockimpl::testsockets++ timeout=%d isread=%d size=%d", static_cast<int>(timeoutsecs), isread,
            static_cast<int>(list.size()));
    for (size_t k = 0; k < list.size(); ++k) {
        DB->msg("sockimpl::testsockets %d: %p", static_cast<int>(k), static_cast<void*>(list[k]));
        DB->msg("sockimpl::testsockets %d: %s", static_cast<int>(k), list[k]->image().tostr());
    }
    // Seconds become milliseconds, capped at INT_MAX: 60 gives 60000, and anything above 2147483
    // gives INT_MAX.
    const int ms = timeoutsecs > static_cast<unsigned>(INT_MAX / 1000) ? INT_MAX : static_cast<int>(timeoutsecs * 1000);
    vect work;
    // Null entries are dropped up front; the caller's list stays as passed.
    for (sockimpl* i : list)
        if (i != nullptr) work.push_back(i);
    sockimpl* found = nullptr;
    for (;;) {
        // An entry closed meanwhile has no descriptor to wait on.
        for (size_t k = work.size(); k-- > 0;)
            if (work[k]->getsocket() <= 0) work.erase(work.begin() + static_cast<std::ptrdiff_t>(k));
        if (work.empty()) {
            // Nothing the system could report on: waiting would only spin
            // or sleep.
            DB->msg("sockimpl::testsockets no valid socket");
            if (failed != nullptr) *failed = true;
            break;
        }
        // Each pass rebuilds the poll set from work, so entries removed above are no longer
        // polled.
        pfdvect pv(work, isread ? POLLIN : POLLOUT);
        const int res = pv.dopoll(ms);
        if (res < 0) {
            // An interrupted poll restarts with the full timeout again.
            if (pv.errval == EINTR) continue;
            DB->msg("sockimpl::testsockets errno=%d", pv.errval);
            if (failed != nullptr) *failed = true;
            break;
        }
        // A time-out returns null without setting failed, which lets waitreadable keep waiting.
        if (res == 0) {
            DB->msg("sockimpl::testsockets timeout=%d", static_cast<int>(timeoutsecs));
            break;
        }
        const int fd = pv.poll();
        // The descriptor is mapped back to its sockimpl; if none matches, the loop polls again.
        if (fd > 0) {
            for (sockimpl* i : work)
                if (i->getsocket() == fd) found = i;
            if (found != nullptr) {
                DB->msg("sockimpl::testsockets success %s", found->image().tostr());
                break;
            }
        }
        // Invalid descriptors leave the wait; the others are polled again.
        for (size_t k = work.size(); k-- > 0;)
            if (pv.pfdlist[k].revents & POLLNVAL) work.erase(work.begin() + static_cast<std::ptrdiff_t>(k));
    }
    DB->msg("sockimpl::testsockets--");
    return found;
}

sockimpl* sockimpl::waitreadable(vect& list, int timeoutsecs) {
    for (size_t k = 0; k < list.size(); ++k) {
        DB->msg("sockimpl::waitreadable %d: %p", static_cast<int>(k), static_cast<void*>(list[k]));
        DB->msg("sockimpl::waitreadable %d: %s", static_cast<int>(k), list[k]->image().tostr());
    }
    // A positive timeout waits once. Zero or less waits in 60-second rounds until a socket is
    // ready or none is left to wait on.
    if (timeoutsecs > 0) return testsockets(list, static_cast<unsigned>(timeoutsecs), true);
    for (;;) {
        bool failed = false;
        sockimpl* found = testsockets(list, 60, true, &failed);
        if (found != nullptr) return found;
        if (failed) return nullptr;
    }
}

// ---- sock ----

sock* sock::waitreadable(const vect& list, int timeoutsecs) {
    // Collects each open impl once, from the list and from this socket, then maps the ready impl
    // back to a sock, trying this one first.
    sockimpl::vect impls;
    bool listed = false;
    for (sock* s : list) {
        if (s == nullptr) continue;
        if (s == this) listed = true;
        sockimpl* i = s->getimpl();
        if (i != nullptr && !i->isclosed()) addonce(impls, i);
    }
    sockimpl* mine = getimpl();
    debug::verify(mine != nullptr, "getimpl() != __null", __FILE__, __LINE__);
    if (!listed && mine != nullptr && !mine->isclosed()) addonce(impls, mine);
    // With no open socket there is nothing to wait on.
    if (impls.empty()) return nullptr;
    sockimpl* ready = sockimpl::waitreadable(impls, timeoutsecs);
    if (ready == nullptr) return nullptr;
    if (ready == mine) return this;
    for (sock* s : list)
        if (s != nullptr && s->getimpl() == ready) return s;
    return nullptr;
}
