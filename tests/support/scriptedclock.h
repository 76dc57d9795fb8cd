// Test aid: a wall clock (timer::now) that the test scripts, in place of
// the system clock while it lives. The thread that made it reads the
// scripted values in turn and then stays on the last one it read; every
// other thread reads that last value too, so log stamps written by other
// threads take nothing from the script.
#pragma once

#include <deque>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "common/time/timer.h"

class scriptedclock {
public:
    explicit scriptedclock(std::initializer_list<double> values) {
        script(values);
        prev = timer::setnowfn(read);
    }
    ~scriptedclock() { timer::setnowfn(prev); }
    scriptedclock(const scriptedclock&) = delete;
    scriptedclock& operator=(const scriptedclock&) = delete;

    // Replaces the script; the calling thread becomes its reader.
    void script(std::initializer_list<double> values) {
        std::lock_guard<std::mutex> hold(m());
        st().values.assign(values.begin(), values.end());
        if (!st().values.empty()) st().last = st().values.front();
        st().reader = std::this_thread::get_id();
    }

private:
    struct state {
        std::deque<double> values;
        double last = 0;
        std::thread::id reader;
    };
    static std::mutex& m() {
        static std::mutex mm;
        return mm;
    }
    static state& st() {
        static state s;
        return s;
    }
    static double read() {
        std::lock_guard<std::mutex> hold(m());
        state& s = st();
        if (std::this_thread::get_id() == s.reader && !s.values.empty()) {
            s.last = s.values.front();
            s.values.pop_front();
        }
        return s.last;
    }

    timer::nowfn prev;
};
