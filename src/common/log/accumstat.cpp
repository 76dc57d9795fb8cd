/*
 * Collects timings for one named operation. A scope object takes the start time and calls start(),
 * which counts a run as active. Its destructor passes the elapsed time to add(), which adds it to
 * the total and the count. add() logs a line on every interval-th run, or whenever a single run
 * takes at least mintime.
 */
#include "common/log/debug.h"
#include "common/log/debugstats.h"
#include "common/time/timer.h"

accumstat::accumstat(const char* msg_, double mintime_, int interval_)
    : msg(msg_), mintime(mintime_), interval(interval_) {}

void accumstat::start() { ++active; }

void accumstat::add(double elapsed) {
    if (active > 0) --active;
    time += elapsed;
    ++count;
    if ((interval > 0 && count % interval == 0) || elapsed >= mintime) {
        debug::msg("%s elapsed=%.3f total=%.3f count=%d average=%.3f", msg, elapsed, time, count, time / count);
    }
}

void accumstat::get(double& time_, int& count_, int& active_) const {
    time_ = time;
    count_ = count;
    active_ = active;
}

accumstat::scope::scope(accumstat& s) : start(timer::now()), stat(s) { stat.start(); }

accumstat::scope::~scope() { stat.add(timer::now() - start); }
