// ctest-label: threads

#include <errno.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/threads/mtex.h"
#include "common/threads/sigscope.h"
#include "common/threads/threadbase.h"
#include "common/threads/threadvar.h"
#include "common/log/uexception.h"

// Until set() is called on this thread the default pointer comes back; the second thread then
// reads the same threadvar and must get the default, not &mine.
TEST(Threadvar, ValueIsPerThreadWithDefault) {
    threadvar v;
    threaddata mine, dflt;
    EXPECT_EQ(v.get(&dflt), &dflt);
    v.set(&mine);
    EXPECT_EQ(v.get(&dflt), &mine);

    // Passed to the thread through the void* argument; seen is written by the worker and read only
    // after pthread_join has waited for it.
    struct arg {
        threadvar* v;
        threaddata* dflt;
        threaddata* seen;
    } a{&v, &dflt, nullptr};
    pthread_t t;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // takes.
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                      auto* a = static_cast<arg*>(p);
                      a->seen = a->v->get(a->dflt);
                      return nullptr;
                  },
                  &a),
              0);
    pthread_join(t, nullptr);
    EXPECT_EQ(a.seen, &dflt) << "another thread saw this thread's value";
}

// getdesc prefers the attached thread object's name to altdesc: once throbj is set, "worker" wins
// although altdesc still holds "main".
TEST(Threaddata, StartsEmptyAndDescribesItsThread) {
    threaddata td;
    EXPECT_STREQ(td.state, "");
    EXPECT_EQ(td.sigscopeptr, nullptr);
    EXPECT_EQ(td.getreadlocksize(), 0);
    td.altdesc = ustring("main");
    EXPECT_EQ(td.getdesc().tostdstr(), "main");

    struct idle : threadbase {
        idle() : threadbase(ustring("worker")) {}
        void body() override {}
    } t;
    td.throbj = &t;
    EXPECT_EQ(td.getdesc().tostdstr(), "worker");
}

// The list keeps duplicates, so a lock taken twice counts twice. hasreadlock with true removes one
// match searching from the newest end; with false it only looks.
TEST(Threaddata, ReadLocksAreFoundNewestFirst) {
    int a, b;
    threaddata td;
    td.addreadlock(&a);
    td.addreadlock(&b);
    td.addreadlock(&a);

    // &td was never added, so the lookup fails and removes nothing, leaving 3 entries.
    EXPECT_FALSE(td.hasreadlock(&td, true));
    EXPECT_TRUE(td.hasreadlock(&b, false));
    EXPECT_EQ(td.getreadlocksize(), 3);
    // Held twice: only the newest entry goes, and b keeps its place.
    EXPECT_TRUE(td.hasreadlock(&a, true));
    ASSERT_EQ(td.readvect.size(), 2u);
    EXPECT_EQ(td.readvect[0], &a);
    EXPECT_EQ(td.readvect[1], &b);
    EXPECT_TRUE(td.hasreadlock(&a, true));
    EXPECT_FALSE(td.hasreadlock(&a, true));
}

// ---- recovery scopes ------------------------------------------------------

namespace {
// Gives the test thread a record in a registry of its own.
class ScopeTest : public testing::Test {
protected:
    // The record is registered before any scope is built, since the scopes below link themselves
    // into td; TearDown undoes both in reverse order so later tests see no registry.
    void SetUp() override {
        threadvar::setregistry(&reg);
        reg.set(&td);
    }
    void TearDown() override {
        reg.set(nullptr);
        threadvar::setregistry(nullptr);
    }
    threadvar reg;
    threaddata td;
};
}  // namespace

// Each sigscope makes itself the thread's current scope and keeps the previous one in save;
// leaving a block restores it, down to nullptr.
TEST_F(ScopeTest, SignalScopesNestAndHandleJumpsBack) {
    {
        sigscope outer;
        EXPECT_EQ(td.sigscopeptr, &outer);
        {
            sigscope inner;
            EXPECT_EQ(td.sigscopeptr, &inner);
            EXPECT_EQ(inner.save, &outer);
            // volatile so its value stays reliable after siglongjmp returns into this frame.
            volatile int jumps = 0;
            // handle() must not return but jump back here with a nonzero result, which is why
            // jumps ends at 1.
            if (sigsetjmp(inner.env, 1) == 0) {
                inner.handle();
                ADD_FAILURE() << "handle returned";
            } else {
                ++jumps;
            }
            EXPECT_EQ(jumps, 1);
        }
        EXPECT_EQ(td.sigscopeptr, &outer);
    }
    EXPECT_EQ(td.sigscopeptr, nullptr);
}

// The first check runs before any buserrorscope exists, so pushmutcheck has no scope to give back.
// Inside the scope both pushes return it, and handle() unlocks every mutex on its stack before
// jumping back, leaving depth 0.
TEST_F(ScopeTest, BusErrorHandleUnlocksStackedMutexes) {
    EXPECT_EQ(buserrorscope::pushmutcheck(nullptr), nullptr) << "pushed without an open scope";
    mtex a(false), b(false);
    int before = buserrorscope::totalcount;
    {
        buserrorscope s;
        EXPECT_EQ(td.buserrptr, &s);
        EXPECT_EQ(buserrorscope::totalcount, before + 1);
        // On the jump back sigsetjmp returns nonzero, so the locking branch is skipped and the
        // checks below run once.
        if (sigsetjmp(s.env, 1) == 0) {
            a.lock();
            EXPECT_EQ(buserrorscope::pushmutcheck(&a), &s);
            b.lock();
            EXPECT_EQ(buserrorscope::pushmut(&b), &s);
            s.handle();
        }
        EXPECT_EQ(s.depth(), 0);
        // Unlocked by handle(): taking them again does not fail.
        EXPECT_FALSE(a.lock(0));
        EXPECT_FALSE(b.lock(0));
        a.unlock();
        b.unlock();
    }
    EXPECT_EQ(td.buserrptr, nullptr);
    EXPECT_EQ(buserrorscope::totalcount, before);
}

// Of MAXSTACK + 2 pushes the last two are refused with an assert message, and depth stops at
// MAXSTACK. Popping all of them in reverse must print nothing, so popmut has to match the pops
// whose push was refused without complaint.
TEST_F(ScopeTest, PushPastTheStackIsRefusedAndPopsStayBalanced) {
    // A deque keeps element addresses fixed across emplace_back, which the pushed pointers rely
    // on.
    std::deque<mtex> m;
    for (int i = 0; i < buserrorscope::MAXSTACK + 2; ++i) m.emplace_back(false);
    buserrorscope s;
    testing::internal::CaptureStderr();
    for (auto& x : m) s.pushmutaux(&x);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("assert error (sp < MAXSTACK)"), std::string::npos) << err;
    EXPECT_EQ(s.depth(), static_cast<int>(buserrorscope::MAXSTACK));

    testing::internal::CaptureStderr();
    // Pops run from index MAXSTACK + 1 down to 0, the reverse of the push order.
    for (int i = buserrorscope::MAXSTACK + 1; i >= 0; --i) buserrorscope::popmut(&s, &m[i]);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "pops out of step after the refused pushes";
    EXPECT_EQ(s.depth(), 0);
}

// ioerror reports through a unix_exception whose errno is EIO.
TEST(BusErrorScope, IoerrorThrowsEio) {
    try {
        buserrorscope::ioerror();
        FAIL() << "no exception";
    } catch (unix_exception& e) {
        EXPECT_EQ(e.get_errno(), EIO);
    }
}
