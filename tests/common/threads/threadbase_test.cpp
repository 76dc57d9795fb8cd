// ctest-label: threads

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libxml/globals.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log/debug.h"
#include "common/memory/safepool.h"
#include "common/threads/mtex.h"
#include "common/app/runstage.h"
#include "common/net/sock.h"
#include "common/threads/threadbase.h"
#include "common/app/uapp.h"
#include "common/xml/xmldoc.h"
#include "support/slowmachine.h"

namespace {

// A thread whose body is a function.
class fnthread : public threadbase {
public:
    explicit fnthread(std::function<void()> f) : threadbase(ustring("fn")), fn(std::move(f)) {}
    ~fnthread() override { wait(); }
    void body() override { fn(); }

private:
    std::function<void()> fn;
};

// A listening TCP socket on a free loopback port.
struct listener {
    listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback listener: " << errno;
        port = a.sin_port;
    }
    ~listener() { close(fd); }
    // Connects once, which releases one accept.
    void poke() const {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = port;
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(c);
    }
    int fd = -1;
    in_port_t port = 0;
};

// Result of one accept on the listener: 0 when a connection came, else errno.
int acceptonce(const listener& l) {
    int c = accept(l.fd, nullptr, nullptr);
    if (c < 0) return errno;
    close(c);
    return 0;
}

void millisleep(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace

// ---- end of a thread --------------------------------------------------------

// A thread that ends hands its pool cache back: the blocks it released
// there are the ones the next thread gets, and nothing is carved anew.
TEST(ThreadEnd, HandsThePoolCacheBack) {
#ifdef PN_POOL_HEAP_ONLY
    GTEST_SKIP() << "every pool request goes to the heap in this build";
#endif
    constexpr size_t n = 872;  // a class nothing else here uses
    constexpr int count = 40;  // fewer than one cache keeps of it
    std::set<void*> released;
    {
        fnthread t([&] {
            void* held[count];
            for (void*& p : held) p = safepoolalloc(n, "test", n, false);
            for (void* p : held) safepoolfree(p, n, "test", false);
            released.insert(std::begin(held), std::end(held));
        });
        t.start();
        t.wait();
    }
    int c = poolbucket::classof(n);
    int32_t carved = safepooltotalcount(c);
    std::set<void*> got;
    for (int i = 0; i < count; ++i) got.insert(safepoolalloc(n, "test", n, false));
    EXPECT_EQ(got, released);
    EXPECT_EQ(safepooltotalcount(c), carved);
    for (void* p : got) safepoolfree(p, n, "test", false);
}

// ---- thread numbers -------------------------------------------------------

// Runs in a fresh process, so that no earlier test has taken numbers.
void numberscheck() {
    std::vector<int> got;
    // One gate per thread, so that each number is given back in a known order.
    std::deque<semaphore> gates;
    auto held = [&] {
        gates.emplace_back(0);
        semaphore* g = &gates.back();
        return [g] { g->wait(0); };
    };
    {
        fnthread a(held()), b(held());
        a.start();
        b.start();
        got.push_back(a.getthreadid());
        got.push_back(b.getthreadid());
        gates[0].signal();
        a.wait();  // gives 32 back
        gates[1].signal();
        b.wait();  // then 33: reused first
    }
    fnthread c(held()), d(held()), e(held());
    c.start();
    d.start();
    e.start();
    got.push_back(c.getthreadid());
    got.push_back(d.getthreadid());
    got.push_back(e.getthreadid());
    for (int i = 2; i < 5; ++i) gates[i].signal();
    c.wait();
    d.wait();
    e.wait();
    std::string s = "numbers";
    for (int n : got) s += " " + std::to_string(n);
    fprintf(stderr, "%s\n", s.c_str());
    exit(0);
}

TEST(ThreadNumbers, StartAt32AndAreReusedLastInFirstOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(numberscheck(), testing::ExitedWithCode(0), "numbers 32 33 33 32 34\n");
}

TEST(ThreadNumbers, UnstartedAndStartedState) {
    fnthread t([] {});
    EXPECT_EQ(t.getthreadid(), -1);
    EXPECT_EQ(t.pid(), 0);
    EXPECT_EQ(t.getdesc().tostdstr(), "fn");
    t.start();
    EXPECT_GE(t.getthreadid(), 32);
    EXPECT_GT(t.pid(), 0);
    EXPECT_NE(t.pid(), getpid());
}

// ---- body and wait ------------------------------------------------------------

TEST(ThreadBody, EscapingExceptionIsLoggedAndWaitReturns) {
    struct tcase {
        const char* name;
        std::function<void()> body;
        const char* line;
    } cases[] = {
        {"standard", [] { throw std::runtime_error("disk gone"); }, "threadimpl::runthread Exception disk gone"},
        {"other", [] { throw 42; }, "threadimpl::runthread Unknown exception"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        {
            fnthread t(c.body);
            t.start();
            t.wait();
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
}

TEST(ThreadBody, WaitIsHarmlessRepeatedAndBeforeStart) {
    std::atomic<int> runs{0};
    fnthread never([&] { ++runs; });
    never.wait();
    never.wait();

    fnthread t([&] {
        millisleep(20);
        ++runs;
    });
    t.start();
    t.wait();
    EXPECT_EQ(runs.load(), 1);  // the first wait returned after the body
    t.wait();
    EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadBody, DetachedThreadDeletesItselfWhenDone) {
    static semaphore gone(0);
    struct selfdeleting : threadbase {
        ~selfdeleting() override { gone.signal(); }
        void body() override {}
    };
    auto* t = new selfdeleting;
    t->detach();
    t->start();
    EXPECT_FALSE(gone.wait(patience_ms)) << "detached thread not deleted";
}

TEST(ThreadBody, FailedCreationIsLoggedAndWaitReturns) {
    size_t old = threadbase::defaultstacksize;
    threadbase::defaultstacksize = size_t(1) << 46;  // no process gets such a stack
    testing::internal::CaptureStderr();
    {
        fnthread t([] { ADD_FAILURE() << "body ran"; });
        t.start();
        t.wait();
        EXPECT_EQ(t.getthreadid(), -1);
    }
    std::string err = testing::internal::GetCapturedStderr();
    threadbase::defaultstacksize = old;
    EXPECT_NE(err.find("Cannot create thread ("), std::string::npos) << err;
}

TEST(ThreadBody, LibxmlErrorsOfTheCreatorGoToTheTraceLogWhileTheObjectLives) {
    // libxml2 keeps its error output per thread: look from a fresh one.
    std::thread([] {
        xmldoc::setDefaultThreadXmlErrorFunc();
        const xmlGenericErrorFunc deflt = xmlGenericError;
        {
            fnthread t([] {});
            EXPECT_NE(xmlGenericError, deflt);
        }
        EXPECT_EQ(xmlGenericError, deflt);
    }).join();
}

// ---- kick -------------------------------------------------------------------

TEST(ThreadKick, BreaksBlockingAccept) {
    sock::catchSIGALRM();
    listener l;
    std::atomic<int> res{-1};
    fnthread t([&] { res = acceptonce(l); });
    t.start();
    // The kick may land before accept is entered; repeat until it ends.
    EXPECT_TRUE(eventually([&] {
        t.kick();
        millisleep(10);
        return res.load() != -1;
    }));
    if (res.load() == -1) l.poke();  // never broken: let the thread end
    t.wait();
    EXPECT_EQ(res.load(), EINTR);
}

TEST(ThreadKick, EndedThreadIsNeverSignalled) {
    sock::catchSIGALRM();
    // The handle of a joined thread is often reused for the next thread; a
    // kick on the old object must not reach the new one.
    fnthread ended([] {});
    ended.start();
    ended.wait();

    listener l;
    std::atomic<int> res{-1};
    std::atomic<pid_t> tid{0};
    fnthread other([&] {
        tid = gettid();
        res = acceptonce(l);
    });
    other.start();
    // Only a kick that reaches it inside accept would show.
    EXPECT_TRUE(eventually([&] { return tid != 0 && sleepsin(tid, {SYS_accept, SYS_accept4}); }));

    testing::internal::CaptureStderr();
    ended.kick();
    std::string quiet = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    ended.kick(SIGALRM);
    std::string warned = testing::internal::GetCapturedStderr();
    millisleep(50);
    l.poke();
    other.wait();

    EXPECT_EQ(res.load(), 0) << "a kick on the ended thread interrupted another one";
    EXPECT_EQ(quiet, "");
    EXPECT_NE(warned.find("threadbase::kick, pthread_kill gave error 3,"), std::string::npos) << warned;
}

// ---- sleeping -------------------------------------------------------------------

namespace {
std::vector<unsigned> slices;
size_t stopafter;  // the run stage ends during this slice (0 = never)
void fakesleep(unsigned ms) {
    slices.push_back(ms);
    if (slices.size() == stopafter) RunStage().setStageFinal(ustring(), false);
}
}  // namespace

TEST(ThreadSleep, CancelCheckSleepsInSlicesAndStopsWithTheRunStage) {
    struct tcase {
        const char* name;
        unsigned ms;
        bool runningatstart;
        size_t stopafter;
        bool result;
        std::vector<unsigned> slices;
    } cases[] = {
        {"whole time", 2500, true, 0, true, {500, 1000, 1000}},
        {"stops in first second", 2500, true, 2, false, {500, 1000}},
        {"stops in remainder", 2500, true, 1, false, {500}},
        {"whole seconds", 2000, true, 0, true, {0, 1000, 1000}},
        {"not running", 2500, false, 0, false, {}},
    };
    threadbase::sleepfn old = threadbase::setsleepfn(&fakesleep);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunStage().reset();
        if (!c.runningatstart) RunStage().setStageFinal(ustring(), false);
        slices.clear();
        stopafter = c.stopafter;
        EXPECT_EQ(threadbase::threadsleep_with_cancel_check(c.ms), c.result);
        EXPECT_EQ(slices, c.slices);
    }
    RunStage().reset();
    threadbase::setsleepfn(old);
}

TEST(ThreadSleep, SignalEndsSleepEarlyWithoutMessage) {
    sock::catchSIGALRM();
    std::atomic<bool> done{false};
    fnthread t([&] {
        threadbase::threadsleep(600000);
        done = true;
    });
    t.start();
    testing::internal::CaptureStderr();
    eventually([&] {
        t.kick();
        millisleep(10);
        return done.load();
    });
    t.wait();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ThreadSleep, TimeoutTimeIsNormalised) {
    // Negative waits end in the past; the longest ones do not overflow.
    for (long long ms : {0LL, 1LL, 999LL, 1500LL, 61234LL, -1LL, -999LL, -1000LL, -1500LL, -2147483647LL - 1,
                         2147483647LL, 2147483648LL, 4294967294LL}) {
        SCOPED_TRACE(ms);
        timeval before, after;
        gettimeofday(&before, nullptr);
        timespec ts;
        threadbase::timeout_time(ms, ts);
        gettimeofday(&after, nullptr);
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1000000000);
        // Between the clock before and after the call, however long a busy
        // machine took over it (a millisecond each way for rounding).
        const double got = ts.tv_sec + ts.tv_nsec / 1e9;
        EXPECT_GE(got, before.tv_sec + before.tv_usec / 1e6 + ms / 1000.0 - 0.001);
        EXPECT_LE(got, after.tv_sec + after.tv_usec / 1e6 + ms / 1000.0 + 0.001);
    }
}

// ---- ordinals -------------------------------------------------------------------

TEST(ThreadOrdinal, CountsFrom32) {
    fnthread t([] {});
    EXPECT_EQ(t.allocate_thread_ordinal(), 32u);
    EXPECT_EQ(t.allocate_thread_ordinal(), 33u);
}
