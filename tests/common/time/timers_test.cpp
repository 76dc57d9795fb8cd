// ctest-label: threads

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/threads/clockthread.h"
#include "common/time/cycle_timer.h"
#include "common/log/debug.h"
#include "common/threads/mtex.h"
#include "common/net/sock.h"
#include "common/net/socktimer.h"
#include "common/threads/threadbase.h"
#include "common/time/timer.h"
#include "support/realclock.h"
#include "support/slowmachine.h"
#include "support/tracelog.h"

namespace {

// Runs f with standard error captured and returns what it wrote.
template <class F>
std::string stderr_of(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// The second the clock shows at wall-clock time t: the nearest one.
time_t nearest(double t) { return static_cast<time_t>(t + 0.5); }

class clocktest : public testing::Test {
protected:
    void TearDown() override { thread_wait_debug_timeout = 0; }
};

// ---- loopback sockets ----

sockaddr_in loopback(in_port_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = port;
    return a;
}

int tcpsocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connect_to(int fd, in_port_t port) {
    const sockaddr_in a = loopback(port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// A loopback listener. With blackhole(), its accept queue is filled and
// further connects stay unanswered (their SYNs are dropped), so a blocking
// connect to it hangs.
struct listener {
    explicit listener(int backlog) {
        fd = tcpsocket();
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, backlog) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback listener: " << errno;
        port = a.sin_port;
    }
    ~listener() {
        for (int c : fillers) close(c);
        close(fd);
    }

    // Connects non-blocking clients until one gets no answer within 300 ms.
    bool blackhole() {
        for (int i = 0; i < 16; ++i) {
            const int c = tcpsocket();
            fillers.push_back(c);
            fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
            if (connect_to(c, port)) continue;
            if (errno != EINPROGRESS) return false;
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) return true;
        }
        return false;
    }

    int fd;
    in_port_t port;
    std::vector<int> fillers;
};

bool isopen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class socktimertest : public testing::Test {
protected:
    static void SetUpTestSuite() { sock::catchSIGALRM(); }
};

}  // namespace

// ---- clock thread ----

TEST_F(clocktest, ConstructionSwitchesTheDebugTimeoutOn) {
    const double before = realclock();
    clockthread clk(7);
    const double after = realclock();
    EXPECT_EQ(thread_wait_debug_timeout, 7u);
    EXPECT_EQ(clockthread::dbtimeout, 7);
    EXPECT_EQ(clk.getdesc(), ustring("clk"));
    // Refreshed: the nearest second.
    EXPECT_GE(clockthread::getnow(), nearest(before));
    EXPECT_LE(clockthread::getnow(), nearest(after));
}

// Not running: the clock stands still, yet the attempts end 7 seconds after
// the current second, never at a second that has passed.
TEST_F(clocktest, StoppedClockEndsAttemptsAfterTheCurrentSecond) {
    clockthread clk(7);  // refreshed, never started
    const time_t stopped = clockthread::getnow();
    ASSERT_TRUE(eventually([stopped] { return realclock_seconds() > stopped; }));
    const time_t before = realclock_seconds();
    timespec end{};
    clockthread::getdbendtime(&end);
    const time_t after = realclock_seconds();
    EXPECT_EQ(clockthread::getnow(), stopped);
    EXPECT_GE(end.tv_sec, before + 7);
    EXPECT_LE(end.tv_sec, after + 7);
    EXPECT_EQ(end.tv_nsec, 0);
}

TEST_F(clocktest, RunningClockRefreshesAndStops) {
    clockthread clk(5);
    clk.start();
    ASSERT_TRUE(eventually([] { return clockthread::runcount.value() == 1; }));
    // The attempts end at the running clock's second (read again if a
    // refresh came in between).
    for (;;) {
        const time_t second = clockthread::getnow();
        timespec end{};
        clockthread::getdbendtime(&end);
        if (clockthread::getnow() != second) continue;
        EXPECT_EQ(end.tv_sec, second + 5);
        break;
    }
    // It follows the wall clock from second to second.
    const time_t first = clockthread::getnow();
    EXPECT_TRUE(eventually([first] { return clockthread::getnow() > first; }));
    // Within a second of it (a busy machine may run the clock's thread late
    // for a while; a clock that goes its own way never gets there).
    EXPECT_TRUE(eventually([] { return std::abs(static_cast<double>(clockthread::getnow()) - realclock()) <= 1.0; }));
    clk.terminate();
    clk.wait();
    EXPECT_EQ(clockthread::runcount.value(), 0);
}

// Other threads read the debug time-out in every lock: constructing the
// clock while they lock switches it on under them.
TEST_F(clocktest, SwitchingTheTimeoutOnWhileOtherThreadsLock) {
    mtex m(false);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread locker([&] {
        while (!stop.load()) {
            m.lock();
            m.unlock();
            rounds.fetch_add(1);
        }
    });
    ASSERT_TRUE(eventually([&] { return rounds.load() > 0; }));
    {
        clockthread clk(5);
        const int seen = rounds.load();
        // The locker goes on, now with timed attempts.
        EXPECT_TRUE(eventually([&] { return rounds.load() > seen + 10; }));
    }
    stop = true;
    locker.join();
}

TEST_F(clocktest, OnlyOneClockRuns) {
    owntracelog tl("main", false, false);
    clockthread first(5);
    first.start();
    ASSERT_TRUE(eventually([] { return clockthread::runcount.value() == 1; }));
    const std::string err = stderr_of([] {
        clockthread second(5);
        second.start();
        second.wait();  // ends by itself
    });
    EXPECT_NE(err.find("runcount++ == 0"), std::string::npos) << err;
    EXPECT_EQ(clockthread::runcount.value(), 1);
    first.terminate();
    first.wait();
    EXPECT_EQ(clockthread::runcount.value(), 0);
    tl.end();
}

TEST_F(clocktest, DestroyingARunningClockEndsIt) {
    {
        clockthread clk(5);
        clk.start();
        ASSERT_TRUE(eventually([] { return clockthread::runcount.value() == 1; }));
    }
    EXPECT_EQ(clockthread::runcount.value(), 0);
}

// Counts the trace lines that report a timed-out lock attempt.
void count_lock_timeouts(void* priv, unsigned long, const char*, va_list args) {
    const char* line = va_arg(args, const char*);
    if (strstr(line, "mtex::lock timeout=") != nullptr) static_cast<std::atomic<int>*>(priv)->fetch_add(1);
}

TEST_F(clocktest, DebugTimedLocksEndEachAttemptAtTheClocksSecond) {
    owntracelog tl("main", false, true);
    std::atomic<int> timeouts{0};
    DB->teeme.setup(count_lock_timeouts, &timeouts, nullptr);
    clockthread clk(1);
    clk.start();
    ASSERT_TRUE(eventually([] { return clockthread::runcount.value() == 1; }));
    mtex m(false);
    uevent locked(true, false);
    struct holder : threadbase {
        holder(mtex& m, uevent& e, std::atomic<int>& n) : threadbase(ustring("holder")), m(m), e(e), n(n) {}
        ~holder() override { wait(); }
        void body() override {
            m.lock();
            e.set();
            // Lets go once an attempt of the other thread has run out.
            eventually([this] { return n.load() > 0; });
            m.unlock();
        }
        mtex& m;
        uevent& e;
        std::atomic<int>& n;
    } h(m, locked, timeouts);
    h.start();
    ASSERT_TRUE(locked.wait_for_set(patience_ms));
    // The first attempt ends at the clock's next second at the latest.
    const std::string err = stderr_of([&] {
        m.lock();
        m.unlock();
    });
    char want[64];
    snprintf(want, sizeof want, "mtex::lock timeout=1 this=%p iter=1", static_cast<void*>(&m));
    EXPECT_NE(err.find(want), std::string::npos) << err.substr(0, 2000);
    h.wait();
    clk.terminate();
    clk.wait();
    DB->teeme.setup(nullptr, nullptr, nullptr);
    tl.end();
}

// ---- cycle timer ----

TEST(cycletimer, CountsForwardAndMeasuresItsRate) {
    cycle_timer t;
    const cycle_t rate = cycle_timer::get_cycles_per_second();
    EXPECT_GT(rate, 1000u);  // at least kHz: it did measure something
    EXPECT_EQ(cycle_timer::get_cycles_per_second(), rate);  // measured once
    EXPECT_EQ(cycle_timer::cycles_per_second, rate);

    threadbase::threadsleep(20);
    const cycle_t lap1 = t.lap_duration();
    EXPECT_GT(lap1, 0u);
    EXPECT_GE(t.duration(), lap1);
    // A lap restarts at the lap mark, the duration does not.
    const cycle_t lap2 = t.lap_duration();
    EXPECT_LE(lap2, t.duration() - lap1);
    EXPECT_GE(t.d_duration(), 0.015);
    EXPECT_LT(t.d_lap_duration(), t.d_duration());
}

// ---- socket timer ----

TEST_F(socktimertest, ConnectThatFinishesInTimeIsNotDisturbed) {
    listener l(4);
    const int fd = tcpsocket();
    socktimer timer(fd, 5.0);
    EXPECT_EQ(timer.timeout, 5000);
    EXPECT_EQ(timer.getdesc(), ustring("socktimer"));
    timer.start();
    EXPECT_TRUE(connect_to(fd, l.port));
    EXPECT_FALSE(timer.complete());
    EXPECT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    close(fd);
}

TEST_F(socktimertest, TinyTimeoutMeansNoLimit) {
    const int fd = tcpsocket();
    socktimer timer(fd, 0.0005);
    EXPECT_EQ(timer.timeout, 0);
    timer.start();
    threadbase::threadsleep(50);
    EXPECT_FALSE(timer.complete());
    EXPECT_TRUE(isopen(fd));
    close(fd);
}

TEST_F(socktimertest, TimeoutAbortsTheConnectAndLeavesTheDescriptorToItsOwner) {
    listener l(0);
    ASSERT_TRUE(l.blackhole());
    const int fd = tcpsocket();
    int err = 0;
    bool expired = false;
    const std::string trace = stderr_of([&] {
        socktimer timer(fd, 0.3);
        timer.start();
        const bool connected = connect_to(fd, l.port);
        err = errno;
        expired = timer.complete();
        EXPECT_FALSE(connected);
    });
    EXPECT_TRUE(expired);
    EXPECT_TRUE(err == EINTR || err == ECONNABORTED || err == ECONNRESET || err == ECONNREFUSED) << err;
    EXPECT_NE(trace.find("socktimer::body closing socket"), std::string::npos) << trace;
    // Still the caller's socket: open, the same socket, closed by its owner.
    ASSERT_TRUE(isopen(fd));
    int type = 0;
    socklen_t len = sizeof type;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    EXPECT_EQ(close(fd), 0);
}

TEST_F(socktimertest, DestroyingAStartedTimerStopsIt) {
    const int fd = tcpsocket();
    {
        socktimer timer(fd, 60.0);
        timer.start();
    }
    EXPECT_TRUE(isopen(fd));
    close(fd);
}
