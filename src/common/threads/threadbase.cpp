/*
 * Runs a threadbase's body on a POSIX thread. start() creates the thread and blocks until the new
 * thread has registered with the trace log or failed. runthread sets up the stack and runs
 * registration and the body through runbody; for a detached thread it then lets the owner delete
 * itself. wait() joins an undetached thread once. startsem orders start() against registration,
 * and detachsem orders it against wait() or the detached ending. mut guards the flags that kick
 * and the scheduling calls check before they use the thread handle.
 */
#include "common/threads/threadbase.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "common/log/debug.h"
#include "common/app/runstage.h"
#include "common/memory/memman.h"
#include "common/memory/safeint.h"
#include "common/threads/threadvar.h"
#include "common/app/uapp.h"
#include "common/log/uexception.h"
#include "common/xml/xmldoc.h"

// 0 keeps the system's default stack size; only then does getnewthreadid check that thread numbers
// stay below 4096.
size_t threadbase::defaultstacksize = 0;
// Read by each new thread in runbody, so it affects only threads started after it is set.
bool threadbase::block_signals = false;

namespace {

// Text of an error number; thread-safe.
struct errtext {
    // The GNU form of strerror_r: text points either into buf or to a static string, so read text,
    // not buf.
    explicit errtext(int err) { text = strerror_r(err, buf, sizeof buf); }
    char buf[256];
    const char* text;
};

// The kernel's thread id, which runbody stores as processid.
int currenttid() { return static_cast<int>(syscall(SYS_gettid)); }

// Thread numbers given back by ended threads, reused last-in first-out.
struct safethreadvector {
    safethreadvector() : mut(false) { ids.reserve(1024); }
    mtex mut;
    std::vector<int> ids;
};

// Process-wide objects are made once and never destroyed, so that threads
// still running while the process exits find them intact.
safethreadvector& freeids() {
    static safethreadvector* v = new safethreadvector;
    return *v;
}

const mtex& createmutex() {
    // Serialises pthread_create, and the scheduling call after it, across all start() calls.
    static mtex* m = new mtex(false);
    return *m;
}

// The sleep that threadsleep_with_cancel_check uses for each slice; setsleepfn replaces it.
threadbase::sleepfn sleepslice = &threadbase::threadsleep;

}  // namespace

// ---- operating-system side ------------------------------------------------

// The portable part: the owner, its guard and the message ordinals.
class threadimplcommon {
public:
    explicit threadimplcommon(threadbase* o) : mut(false), owner(o) {}
    virtual ~threadimplcommon() = default;
    threadimplcommon(const threadimplcommon&) = delete;
    threadimplcommon& operator=(const threadimplcommon&) = delete;

    virtual int getwindowsthreadid() { return 0; }
    virtual int getprocessid() = 0;
    virtual int getthreadid() = 0;
    virtual void start() = 0;
    virtual void detach() = 0;
    virtual void wait() = 0;
    virtual void kick() = 0;
    virtual void kick(int signal) = 0;
    virtual void lowpriority() = 0;
    virtual void highpriority() = 0;
    virtual bool getschedpolicy(int& policy, int& priority) = 0;
    virtual bool setschedpolicy(int policy, int priority) = 0;
    virtual bool setschedpriority(int priority) = 0;

    // A number never used, or the one given back last.
    static int getnewthreadid();
    static void freethreadid(int id);

    mtex mut;  // guards the fields of the thread object
    threadbase* owner;  // null once the owner is being destroyed
    // Next value of allocate_thread_ordinal; it starts at 32 and wraps back to 32.
    uint64_t thread_unique_ordinal = 32;

    PN_POOLED_ALLOC(threadimplcommon)
};

// Example: with no numbers given back, the first two threads get 32 and 33. When the thread with
// 33 ends, the next new thread gets 33 again before the counter moves on to 34.
int threadimplcommon::getnewthreadid() {
    static safeint nextthreadid(32);
    int threadid;
    {
        safethreadvector& f = freeids();
        condscope g(f.mut, true);
        if (!f.ids.empty()) {
            int id = f.ids.back();
            f.ids.pop_back();
            return id;
        }
        // Taken under the same mutex as the free list, so the counter and the list change
        // together.
        threadid = nextthreadid++;
    }
    if (threadbase::defaultstacksize == 0)
        debug::verify(threadid <= ((1 << (12)) - 1), "threadid <= ((1<<(12))-1)", __FILE__, __LINE__);
    return threadid;
}

void threadimplcommon::freethreadid(int id) {
    safethreadvector& f = freeids();
    condscope g(f.mut, true);
    f.ids.push_back(id);
}

// POSIX threads.
class threadbase::threadimpl : public threadimplcommon {
public:
    // Both semaphores start at 0, so each wait on them blocks until its matching post.
    explicit threadimpl(threadbase* o) : threadimplcommon(o), startsem(0), detachsem(0), joinmut(false) {}
    ~threadimpl() override = default;

    int getprocessid() override { return __atomic_load_n(&processid, __ATOMIC_ACQUIRE); }
    int getthreadid() override { return __atomic_load_n(&threadid, __ATOMIC_ACQUIRE); }
    void start() override;
    void detach() override;
    void wait() override;
    void kick() override;
    void kick(int signal) override;
    void lowpriority() override;
    void highpriority() override {}
    bool getschedpolicy(int& policy, int& priority) override;
    bool setschedpolicy(int policy, int priority) override;
    bool setschedpriority(int priority) override;

    // Takes the object away from its owner before deletion.
    void detachowner(threadbase* owner_);

    semaphore startsem;   // posted by the new thread once registered
    semaphore detachsem;  // posted by start() once it is done
    pthread_t thread{};
    int processid = 0;
    int threadid = -1;
    bool running = false;  // guarded by mut
    bool created = false;        // the POSIX thread exists; guarded by mut
    bool posixdetached = false;  // pthread_detach done; guarded by mut
    safebool detached;
    ustring creator;
    // Starts that no wait on detachsem has matched yet; wait() and the detached ending each
    // consume one.
    safeint startcount;

    PN_POOLED_ALLOC_TAG(threadimpl, "threadimpl")

private:
    static void* runthread(void* arg);
    // Runs steps that may throw: registration and the body.
    void runbody(bool& registered);
    // Detaches the created POSIX thread once. REQUIRES: mut held.
    void posixdetach();

    // Serialises joins. wait() takes it around the join instead of mut, so
    // that kick() on a thread being waited for never blocks for the whole
    // join.
    mtex joinmut;
};

void threadbase::threadimpl::start() {
    // mut stays held until the thread is created and marked, so runbody's registration, which
    // takes mut, cannot run before created is set.
    mut.lock();
    ++startcount;
    threaddata* td = threadvar::current();
    creator = td != nullptr ? td->getdesc() : ustring();
    int err;
    {
        condscope g(createmutex(), true);
        if (threadbase::defaultstacksize != 0) {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, threadbase::defaultstacksize);
            err = pthread_create(&thread, &attr, &runthread, this);
            pthread_attr_destroy(&attr);
            if (err == 0) {
                sched_param sp{};
                // With a custom stack size, the new thread is set to SCHED_OTHER with priority 0;
                // a failure is only logged.
                int serr = pthread_setschedparam(thread, SCHED_OTHER, &sp);
                if (serr != 0) DB->msg("threadbase::threadimpl::start setschedpolicy %s", errtext(serr).text);
            }
        } else {
            err = pthread_create(&thread, nullptr, &runthread, this);
        }
    }
    // On failure running stays false, so wait() does not join and kick does nothing.
    if (err != 0) {
        DB->error("Cannot create thread (%d) %s", err, errtext(err).text);
        mut.unlock();
    } else {
        created = true;
        // detach() may have come first; the POSIX thread still needs it.
        if (detached) posixdetach();
        mut.unlock();
        // Waits only after releasing mut, which runbody needs. It returns once the thread has
        // registered or has failed.
        startsem.wait(0);
    }
    // Posted on every path, failure included, so the matching wait on detachsem ends.
    detachsem.signal();
}

void* threadbase::threadimpl::runthread(void* arg) {
    auto* self = static_cast<threadimpl*>(arg);
    // Read once: the setting may change while the thread runs.
    const int stackbytes = static_cast<int>(threadbase::defaultstacksize);
    memman::allocstack(stackbytes);
    bool registered = false;
    try {
        self->runbody(registered);
    } catch (uexception& e) {
        DB->error("threadimpl::runthread Exception %s", e.image().tostr());
    } catch (std::exception& e) {
        DB->error("threadimpl::runthread Exception %s", e.what());
    } catch (...) {
        DB->error("threadimpl::runthread Unknown exception");
    }
    // A failure before registration must not leave start() waiting.
    if (!registered) self->startsem.signal();
    // A detached thread cleans up after itself, first waiting until start() is done with the
    // object.
    if (self->detached) {
        if (self->startcount-- > 0) self->detachsem.wait(0);
        {
            // Nothing may signal the thread once it is gone.
            condscope g(self->mut, true);
            self->running = false;
        }
        // detach_action may delete both objects, so from here on only locals are used; stackbytes
        // is one of them.
        threadbase* o = self->owner;
        if (o != nullptr) o->detach_action();  // may delete both objects
    }
    memman::freestack(stackbytes);
    // Last: whatever the thread released up to here goes back for others.
    safepoolthreadend();
    return nullptr;
}

void threadbase::threadimpl::runbody(bool& registered) {
    // Taken first, in the new thread; it goes back to the pool after the body returns.
    int id = getnewthreadid();
    // Blocks these signals in the new thread only, so they reach threads that leave them
    // unblocked.
    if (threadbase::block_signals) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGQUIT);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    {
        // Under mut, so that kick and the scheduling calls see the ids and running change
        // together.
        condscope g(mut, true);
        __atomic_store_n(&processid, currenttid(), __ATOMIC_RELEASE);
        __atomic_store_n(&threadid, id, __ATOMIC_RELEASE);
        if (DB != nullptr) DB->definethread(owner, creator, owner->getdesc(), owner->isquiet());
        // From here kick and the scheduling calls act on the thread; before this they do nothing
        // or report ESRCH.
        running = true;
    }
    registered = true;
    startsem.signal();
    owner->body();
    if (DB != nullptr) DB->finishthread(owner->isquiet());
    freethreadid(id);
}

void threadbase::threadimpl::detach() {
    // posixdetach acts once at most, guarded by posixdetached. When the thread does not exist yet,
    // start() detaches it after creation.
    if (detached.set(true)) return;
    condscope g(mut, true);
    posixdetach();
}

void threadbase::threadimpl::posixdetach() {
    if (!created || posixdetached) return;
    posixdetached = true;
    pthread_detach(thread);
}

void threadbase::threadimpl::wait() {
    // Example: after one start(), startcount is 1, so wait() consumes detachsem's post and cannot
    // join before start() is done. With no start pending it goes straight on.
    if (startcount-- > 0) detachsem.wait(0);
    condscope j(joinmut, true);
    bool join = false;
    {
        condscope g(mut, true);
        // Cleared here so that only the first of several waiters joins, and kick stops using the
        // handle before the join.
        if (running) {
            running = false;
            join = !detached;
        }
    }
    if (join) pthread_join(thread, nullptr);
}

void threadbase::threadimpl::kick() {
    // Under mut the thread cannot be joined meanwhile, and once it has been
    // its handle may already name another thread: a kick must not reach it.
    condscope g(mut, true);
    if (!running) return;
    int err = pthread_kill(thread, SIGALRM);
    // ESRCH means the thread has just ended and is not reported.
    if (err != 0 && err != ESRCH)
        DB->warn("threadbase::kick errno=%d (%s) tid=%d pid=%d", err, errtext(err).text, threadid, processid);
}

void threadbase::threadimpl::kick(int signal) {
    condscope g(mut, true);
    // A thread that is not running is reported as ESRCH.
    int err = running ? pthread_kill(thread, signal) : ESRCH;
    if (err != 0) DB->warn("threadbase::kick, pthread_kill gave error %d, %s", err, errtext(err).text);
}

void threadbase::threadimpl::lowpriority() {
    // errno is cleared first, since -1 is also a valid new nice value. nice acts on the caller,
    // not through the thread handle.
    errno = 0;
    if (nice(20) == -1 && errno != 0) DB->msg("threadbase::lowpriority %s", errtext(errno).text);
}

bool threadbase::threadimpl::getschedpolicy(int& policy, int& priority) {
    int err;
    int pol = 0;
    sched_param sp{};
    {
        condscope g(mut, true);
        err = running ? pthread_getschedparam(thread, &pol, &sp) : ESRCH;
    }
    if (err != 0) {
        DB->msg("threadbase::threadimpl::getschedpolicy %s", errtext(err).text);
        return false;
    }
    policy = pol;
    priority = sp.sched_priority;
    return true;
}

bool threadbase::threadimpl::setschedpolicy(int policy, int priority) {
    // Policy 0 is SCHED_OTHER on Linux, which allows only priority 0.
    if (policy == 0) priority = 0;
    sched_param sp{};
    sp.sched_priority = priority;
    int err;
    {
        condscope g(mut, true);
        err = running ? pthread_setschedparam(thread, policy, &sp) : ESRCH;
    }
    if (err != 0) DB->msg("threadbase::threadimpl::setschedpolicy %s", errtext(err).text);
    // Reads the policy back and logs whether it took effect; the result depends only on the set
    // call.
    int pol, prio;
    if (!getschedpolicy(pol, prio))
        DB->msg("threadbase::threadimpl::setschedpolicy tried policy=%d priority=%d", policy, priority);
    else if (pol == policy && prio == priority)
        DB->msg("threadbase::threadimpl::setschedpolicy changed policy=%d priority=%d", policy, priority);
    else
        DB->msg("threadbase::threadimpl::setschedpolicy failed policy=%d priority=%d", policy, priority);
    return err == 0;
}

bool threadbase::threadimpl::setschedpriority(int priority) {
    int policy, oldpriority;
    // Keeps the current policy and changes only the priority; it fails when the policy cannot be
    // read.
    if (!getschedpolicy(policy, oldpriority)) return false;
    return setschedpolicy(policy, priority);
}

void threadbase::threadimpl::detachowner(threadbase* owner_) {
    condscope g(mut, true);
    debug::verify(owner != nullptr, "owner != __null", __FILE__, __LINE__);
    debug::verify(owner_ != nullptr, "owner_ != __null", __FILE__, __LINE__);
    debug::verify(owner == owner_, "owner == owner_", __FILE__, __LINE__);
    // From here runthread finds no owner and calls no detach_action.
    owner = nullptr;
}

// ---- threadbase -----------------------------------------------------------

threadbase::threadbase() : threadbase(ustring("(none)")) {}

threadbase::threadbase(const ustring& d) : descmut(false), desc(d), quiet(false), impl(new threadimpl(this)) {
    xmldoc::setThreadXmlErrorFunc();
}

threadbase::~threadbase() {
    // Joins an undetached thread first. When this runs through detach_action on the thread itself,
    // running is already false, so wait() does not join the calling thread.
    threadbase::wait();
    impl->detachowner(this);
    delete impl;
    impl = nullptr;
    xmldoc::setDefaultThreadXmlErrorFunc();
}

bool threadbase::checkimpl() const {
    // Each forwarding call below checks impl, which the destructor sets to null.
    debug::verify(impl != nullptr, "impl != __null", __FILE__, __LINE__);
    return impl != nullptr;
}

ustring threadbase::getdesc() const {
    condscope g(descmut, true);
    return desc;
}

void threadbase::setdesc(const ustring& d) {
    condscope g(descmut, true);
    desc = d;
}

void threadbase::start() {
    if (checkimpl()) impl->start();
}

void threadbase::wait() {
    if (checkimpl()) impl->wait();
}

void threadbase::kick() {
    if (checkimpl()) impl->kick();
}

void threadbase::kick(int signal) {
    if (checkimpl()) impl->kick(signal);
}

void threadbase::lowpriority() {
    if (checkimpl()) impl->lowpriority();
}

void threadbase::highpriority() {
    if (checkimpl()) impl->highpriority();
}

void threadbase::detach() {
    if (checkimpl()) impl->detach();
}

// Runs on the detached thread when its body ends, so the object must have come from new.
void threadbase::detach_action() { delete this; }

bool threadbase::getschedpolicy(int& policy, int& priority) {
    return checkimpl() && impl->getschedpolicy(policy, priority);
}

bool threadbase::setschedpolicy(int policy, int priority) {
    return checkimpl() && impl->setschedpolicy(policy, priority);
}

bool threadbase::setschedpriority(int priority) { return checkimpl() && impl->setschedpriority(priority); }

int threadbase::pid() const { return impl != nullptr ? impl->getprocessid() : 0; }

int threadbase::getthreadid() const { return impl != nullptr ? impl->getthreadid() : -1; }

uint64_t threadbase::allocate_thread_ordinal() {
    if (impl == nullptr) return 0;
    uint64_t n = impl->thread_unique_ordinal;
    // Example: after UINT64_MAX, the next value handed out is 32 again.
    impl->thread_unique_ordinal = n == UINT64_MAX ? 32 : n + 1;
    return n;
}

// ---- static helpers ---------------------------------------------------------

void threadbase::threadsleep(unsigned msecs) {
    // Example: 2500 ms gives 2 s and 500000 microseconds.
    timeval tv;
    tv.tv_sec = msecs / 1000;
    tv.tv_usec = static_cast<suseconds_t>(msecs % 1000) * 1000;
    // select with no descriptors only sleeps. A signal such as kick's SIGALRM ends it early with
    // EINTR, which is not reported.
    int res = select(0, nullptr, nullptr, nullptr, &tv);
    if (res < 0 && errno != EINTR) {
        int e = errno;
        DB->bt_error("threadsleep error res=%d errno=%d %s", res, e, errtext(e).text);
    }
}

bool threadbase::threadsleep_with_cancel_check(unsigned milliseconds) {
    bool trace = (debug::xflag[19] & 0x80) != 0;
    if (trace) DB->msg("threadbase::threadsleep_with_cancel_check - Request to sleep %d msec.", milliseconds);
    // Returns false without sleeping once the run stage no longer allows running.
    if (!uapp::staging()->canRun(RSTAGE_RUNNING)) return false;
    // Sleeps the part below one second first, then whole seconds, checking the run stage before
    // each second. Example: 2500 ms sleeps 500, then 1000 twice, for 2500 in all; 800 ms sleeps
    // 800 only.
    unsigned slept = milliseconds % 1000;
    sleepslice(slept);
    while (slept < milliseconds) {
        RunStage* rs = uapp::staging();
        if (!rs->canRun(RSTAGE_RUNNING)) {
            if (trace)
                DB->msg("threadbase::threadsleep_with_cancel_check - Slept %d msec., then %s", slept,
                        rs->getRunStageImage().tostr());
            return false;
        }
        sleepslice(1000);
        slept += 1000;
    }
    if (trace) DB->msg("threadbase::threadsleep_with_cancel_check - Total slept %d msec", slept);
    return true;
}

void threadbase::yield() { sched_yield(); }

void threadbase::timeout_time(long long milliseconds, timespec& timeout) {
    timeval now;
    gettimeofday(&now, nullptr);
    // 64-bit sums: a wait near 2^31 ms must not wrap, and a negative one
    // must not leave a negative tv_nsec, which every timed wait refuses.
    long long a = (milliseconds % 1000) * 1000000LL + static_cast<long long>(now.tv_usec) * 1000LL;
    // Example: at 100 s and 900000 microseconds, with 250 ms, a = 250000000 + 900000000 =
    // 1150000000, sec = 100 + 0 + 1 = 101, and then a = 150000000.
    long long sec = static_cast<long long>(now.tv_sec) + milliseconds / 1000 + a / 1000000000LL;
    a %= 1000000000LL;
    // Division truncates toward zero. Example: at 100.2 s with -1500 ms, a = -300000000 and sec =
    // 99; the carry gives sec = 98 and a = 700000000, that is 98.7 s.
    if (a < 0) {
        a += 1000000000LL;
        --sec;
    }
    if (sec < 1) {  // long past; 0 seconds means "no end time" to the waits
        sec = 1;
        a = 0;
    }
    timeout.tv_sec = static_cast<time_t>(sec);
    timeout.tv_nsec = static_cast<long>(a);
}

void threadbase::block_signals_to_threads() { block_signals = true; }

threadbase::sleepfn threadbase::setsleepfn(sleepfn f) {
    // The previous function is returned so that a caller can put it back.
    sleepfn old = sleepslice;
    sleepslice = f;
    return old;
}
