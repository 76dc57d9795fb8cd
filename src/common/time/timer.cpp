/*
 * Reads the wall clock, or a clock installed with setnowfn, as seconds, and writes times and
 * durations as text. A profiling timer maps each dotted full state name to an index through its
 * name table. It keeps per-index totals and entry counts, which setstate, pushstate and popstate
 * advance by charging the running lap to the state being left; report prints them. CPU time comes
 * from clock() in cputime. Where get_linux_kernel_version finds no version above 2.6.5, sum_timer
 * instead sums the per-thread increments that record_cputime adds to tot_cputime.
 */
#include "common/time/timer.h"

#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <ctime>
#include <mutex>

#include "common/time/datetime.h"
#include "common/log/debug.h"
#include "common/os/procinfo.h"
#include "common/containers/tassoc.h"
#include "common/threads/threadvar.h"

namespace {
// Null: the system clock. Constant-initialised, so now() may run during
// static initialisation.
std::atomic<timer::nowfn> nowsource{nullptr};
// Taken during static initialisation, while nowsource is still null, so elapsed() counts from the
// system clock's reading at startup.
const double starttime = timer::now();
}  // namespace

long timer::cpuscope::persec = sysconf(_SC_CLK_TCK);
const clock_t startcpu = clock();

double timer::now() {
    // The acquire load pairs with the exchange in setnowfn, so a thread that sees the new function
    // also sees what was written before it was installed.
    if (nowfn f = nowsource.load(std::memory_order_acquire)) return f();
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

timer::nowfn timer::setnowfn(nowfn f) { return nowsource.exchange(f, std::memory_order_acq_rel); }

double timer::elapsed() { return now() - starttime; }

ustring timer::timestring(double t) {
    char buf[64];
    return ustring(timestring(t, buf, sizeof buf, utar_flags_enums::lf_default, utar_flags_enums::lz_utc));
}

ustring timer::nowstring() { return timestring(now()); }

char* timer::timestring(double t, char* buf, int max, utar_flags_enums::logformat_type format,
                        utar_flags_enums::logzone_type zone) {
    if (!buf || max <= 0) return buf;
    tm bt;
    double frac = 0;
    bool ok = false;
    // A value that no time_t holds is a failed conversion, not a wild cast.
    if (std::isfinite(t) && std::fabs(t) < 1e15) {
        time_t w = static_cast<time_t>(t);
        frac = t - static_cast<double>(w);
        ok = zone == utar_flags_enums::lz_local ? posixtime::localtime(w, bt) : posixtime::gmtime(w, bt);
    }
    if (!ok) {
        posixtime::gmtime(0, bt);
        frac = 0;
    }
    const size_t room = static_cast<size_t>(max);
    if (format == utar_flags_enums::lf_iso) {
        int ms = static_cast<int>(frac * 1000);
        // The offset is read only for a local zone that converted. lz_utc, the default zone and a
        // failed conversion all print Z, as does a local zone at UTC+0.
        long off = zone == utar_flags_enums::lz_local && ok ? bt.tm_gmtoff : 0;
        if (off == 0) {
            snprintf(buf, room, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", bt.tm_year + 1900, bt.tm_mon + 1, bt.tm_mday,
                     bt.tm_hour, bt.tm_min, bt.tm_sec, ms);
        } else {
            // Sign and size apart, so that a zone less than an hour west of
            // UTC keeps its '-'.
            long a = std::labs(off);
            // For example off = -1800 gives a = 1800 and "-00:30"; off = 19800 gives "+05:30".
            snprintf(buf, room, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", bt.tm_year + 1900, bt.tm_mon + 1,
                     bt.tm_mday, bt.tm_hour, bt.tm_min, bt.tm_sec, ms, off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
        }
    } else {
        // The fraction in units of 10 microseconds, truncated: 0.1234567 s shows as 12345.
        snprintf(buf, room, "%04d/%02d/%02d-%02d:%02d:%02d.%05d", bt.tm_year + 1900, bt.tm_mon + 1, bt.tm_mday,
                 bt.tm_hour, bt.tm_min, bt.tm_sec, static_cast<int>(frac * 100000));
    }
    return buf;
}

ustring timer::elapsedstring(double seconds) {
    // 32-bit whole seconds; values beyond that range are held at its ends.
    int32_t s;
    // NaN fails this comparison too and becomes INT32_MIN. Example: 3725.9 s gives s = 3725 and
    // "0001h:02m:05s".
    if (!(seconds > -2147483648.0))
        s = INT32_MIN;
    else if (!(seconds < 2147483648.0))
        s = INT32_MAX;
    else
        s = static_cast<int32_t>(seconds);
    char buf[64];
    snprintf(buf, sizeof buf, "%04dh:%02dm:%02ds", s / 3600, s % 3600 / 60, s % 60);
    return ustring(buf);
}

timer::cpuscope::cpuscope() {
    tms t;
    times(&t);
    userstart = t.tms_utime;
    sysstart = t.tms_stime;
}

timer::cpuscope::~cpuscope() {
    tms t;
    times(&t);
    // times() counts clock ticks, and the difference times 1000 over ticks per second is
    // milliseconds: 37 ticks at 100 per second give 370.
    long p = persec > 0 ? persec : 100;
    int usr = static_cast<int>((t.tms_utime - userstart) * 1000 / p);
    int sys = static_cast<int>((t.tms_stime - sysstart) * 1000 / p);
    debug::msg("times usr=%d sys=%d tot=%d", usr, sys, usr + sys);
}

// ------------------------------------------------------------------ profiler

namespace {

// Fills a timer's names from a shared name table.
class nameiter : public tassoc<ustring, int>::iterator {
public:
    explicit nameiter(timer* t) : tim(t) {}
    void callback(const ustring& key, const int& val) override { tim->callback(key, val); }

private:
    timer* tim;
};

}  // namespace

timer::timer(tassoc<ustring, int>* table, bool timing)
    : laststate(0),
      totals(),
      counts(),
      nametab(table),
      ownnametab(false),
      mut(false),
      numseen(0),
      reportinx(0),
      dotiming(timing),
      lastcpu(0),
      totcpu(0) {
    // A shared table's names are copied in. numseen is set to the table's size, capped at
    // maxstates - 1, the highest index the arrays hold.
    if (table != nullptr) {
        nameiter it(this);
        table->iterate(&it);
        numseen = static_cast<int32_t>(table->size());
        if (numseen >= maxstates) numseen = maxstates - 1;
    } else if (dotiming) {
        nametab = new tassoc<ustring, int>(32, true);
        ownnametab = true;
    }
}

timer::~timer() {
    if (ownnametab) delete nametab;
}

void timer::callback(const ustring& id, const int& val) {
    if (val > 0 && val < maxstates) names[val] = id;
}

double timer::cputime() {
    if ((debug::xflag[10] & 0x20000) != 0) return 0;
    const clock_t ticks = ::clock();
    if (ticks == static_cast<clock_t>(-1)) return totcpu;
    double d = static_cast<double>(ticks - lastcpu);
    // Example: lastcpu = 2147483000 and ticks = 500 give -2147482500; adding 2^31 gives 1148
    // ticks, which is 0.001148 s after the division by one million.
    if (d < 0) d += 2147483648.0;  // the clock wrapped
    d /= 1000000.0;
    // A step larger than the process's age is no CPU time.
    if (d > 0 && elapsed() >= d) totcpu += d;
    lastcpu = ticks;
    return totcpu;
}

void timer::setstate(int index) {
    // Re-entering the current state does nothing: no lap is charged and no entry counted.
    if (!dotiming || index < 0 || index >= maxstates || index == laststate) return;
    // The running lap is charged before laststate changes; charging it afterwards would put it on
    // the new state.
    totals[laststate] += clock.d_lap_duration();
    ++counts[index];
    laststate = index;
}

int timer::getinx(const ustring& fullname) {
    int idx = 0;
    // A known name in range is returned, with its name and numseen filled in, which covers shared
    // tables whose indices run ahead of this timer's.
    if (nametab->lookup(fullname, idx) && idx > 0 && idx < maxstates) {
        if (names[idx].isempty()) names[idx] = fullname;
        if (idx > numseen) numseen = idx;
        return idx;
    }
    const bool room = numseen < maxstates - 1;
    debug::verify(room, "numseen < 200", __FILE__, __LINE__);
    if (!room) return 0;  // the unnamed state takes what does not fit
    idx = ++numseen;
    nametab->enter(fullname, idx);
    names[idx] = fullname;
    return idx;
}

void timer::setstate0(const ustring& shortname, bool counting) {
    ustring full;
    // Outer states are joined with dots. On a fresh timer, pushstate("load") gives ".load" and
    // then pushstate("parse") gives ".load.parse". popstate re-enters ".load", because the prefix
    // is rebuilt from prevstate below the new depth.
    for (int i = 0; i < reportinx; ++i) full = full + prevstate[i] + ustring(".");
    full = full + shortname;
    const int idx = getinx(full);
    if (idx == laststate) return;
    totals[laststate] += clock.d_lap_duration();
    if (counting) ++counts[idx];
    laststate = idx;
    curstate = shortname;
}

void timer::setstate(const char* name) {
    if (!dotiming) return;
    condscope guard(mut, true);
    setstate0(ustring(name), true);
}

void timer::pushstate(const char* name) {
    if (!dotiming) return;
    condscope guard(mut, true);
    const bool room = reportinx < maxnest;
    debug::verify(room, "reportinx < 10", __FILE__, __LINE__);
    if (!room) return;
    // A fresh timer's unnamed state is the empty name before the dot.
    prevstate[reportinx++] = curstate.isnull() ? ustring("") : curstate;
    setstate0(ustring(name), true);
}

void timer::popstate() {
    if (!dotiming) return;
    condscope guard(mut, true);
    const bool nested = reportinx > 0;
    debug::verify(nested, "reportinx > 0", __FILE__, __LINE__);
    if (!nested) return;
    --reportinx;
    setstate0(prevstate[reportinx], false);
}

double timer::getelapsed(const ustring& name) {
    if (!dotiming) return 1.0;
    condscope guard(mut, true);
    // getinx registers an unknown name, so querying it takes an index, or falls into index 0 once
    // the arrays are full.
    return totals[getinx(name)];
}

int timer::getcount(const ustring& name) {
    if (!dotiming) return 1;
    condscope guard(mut, true);
    return counts[getinx(name)];
}

double timer::average(const ustring& name) {
    if (!dotiming) return 1.0;
    condscope guard(mut, true);
    const int idx = getinx(name);
    return counts[idx] != 0 ? totals[idx] / counts[idx] : 0.0;
}

void timer::addtime(const timer& other) {
    if (!dotiming) return;
    // Neither timer's mutex is taken. Index 0 and nameless slots of other are skipped, and each
    // name maps to this timer's own index, which getinx creates if needed.
    for (int i = 1; i <= other.numseen && i < maxstates; ++i) {
        if (other.names[i].isempty()) continue;
        const int idx = getinx(other.names[i]);
        counts[idx] += other.counts[i];
        totals[idx] += other.totals[i];
    }
}

ustring timer::report(const ustring& msg, bool do_subtotals) {
    if (!dotiming) return ustring("");
    condscope guard(mut, true);
    // The running lap is closed and the current state counted once more, so every report adds an
    // entry to it.
    totals[laststate] += clock.d_lap_duration();
    ++counts[laststate];

    double sum = 0;
    // The grand total leaves out index 0 and nameless slots; the shares below are percentages of
    // it.
    for (int i = 1; i <= numseen; ++i)
        if (!names[i].isempty()) sum += totals[i];

    ustring res = msg;
    if (do_subtotals)
        res = res + ustring("\n % time  seconds    ms/self   ms/self+desc.   calls  timer name"
                            "\n ------  -------  ---------   -------------   -----  --------------------------");
    else
        res = res + ustring("\ntimer name   calls   ms/self\n-------- ---------- --------");

    double pcts = 0;
    long calls = 0;
    for (int i = 1; i <= numseen; ++i) {
        const ustring& name = names[i];
        if (name.isempty()) continue;
        debug::verify(name.bytelength() <= 100, "names[i].bytelength() <= 100", __FILE__, __LINE__);
        if (counts[i] == 0) {
            res = res + ustring::sprintf(" %s:%d=---", name.tostr(), 0);
            continue;
        }
        const double self = totals[i] / counts[i] * 1000;
        if (do_subtotals) {
            double desc = 0;
            // Inclusive time sums every state whose name begins with this name's bytes, itself
            // included: "a" at 2 s and "a.b" at 1 s give 3 s for "a".
            for (int j = 1; j <= numseen; ++j)
                if (!names[j].isempty() && names[j].bytelength() >= name.bytelength() &&
                    memcmp(names[j].tostr(), name.tostr(), static_cast<size_t>(name.bytelength())) == 0)
                    desc += totals[j];
            const double pct = sum > 0 ? totals[i] / sum * 100 : 0;
            res = res + ustring::sprintf("\n%7.2f %8.3f %10.3f %15.3f %7d %s", pct, totals[i], self,
                                         desc / counts[i] * 1000, counts[i], name.tostr());
            pcts += pct;
            calls += counts[i];
        } else {
            res = res + ustring::sprintf(" %s:%d=%3.3fms", name.tostr(), counts[i], self);
        }
    }
    if (do_subtotals)
        res = res + ustring("\n -------------------------- totals --------------------------------------------\n") +
              ustring::sprintf("%7.2f %8.3f %34ld\n", pcts, sum, calls);
    return res;
}

timer::timerscope::timerscope(timer* t, const char* name) : tim(t) {
    debug::verify(tim != nullptr, "tim != __null", __FILE__, __LINE__);
    if (tim != nullptr) tim->pushstate(name);
}

timer::timerscope::~timerscope() {
    if (tim != nullptr) tim->popstate();
}

// ------------------------------------------------------- summed CPU time

bool linux_have_kernel_version = false;
bool linux_kernel_gt_265 = false;
safedouble sum_timer::tot_cputime;
int sum_timer::globcheckord = 0;

namespace {

mtex shared_cpu_mut(false);
threaddata* shared_cpu_record() {
    // A single record, created on first use and not freed here, serves every thread that has no
    // thread record of its own.
    static threaddata* rec = new threaddata();
    return rec;
}

std::once_flag probe_once;

// call_once runs the version probe once, even with racing threads, before linux_kernel_gt_265 is
// read.
void probe() { std::call_once(probe_once, get_linux_kernel_version); }

}  // namespace

void get_linux_kernel_version() {
    unsigned long major = 0, minor = 0, patch = 0, build = 0;
    const procinfo::version v;
    // A version string of 14 bytes or fewer is not parsed; every part stays 0, so
    // linux_kernel_gt_265 ends false.
    if (v.versionstring.bytelength() > 14)
        sscanf(v.versionstring.tostr(), "Linux version %lu.%lu.%lu-%lu", &major, &minor, &patch, &build);
    // 2.6.5 gives false and 2.6.6 true; any major above 2 gives true.
    linux_kernel_gt_265 = major > 2 || (major == 2 && minor > 6) || (major == 2 && minor == 6 && patch > 5);
    linux_have_kernel_version = true;
    debug::msg("Linux version: %lu.%lu.%lu-%lu.  Per-process CPU time=%d", major, minor, patch, build,
               linux_kernel_gt_265 ? 1 : 0);
}

double sum_timer::total_cputime() {
    probe();
    if (linux_kernel_gt_265) return cputime();
    // On old kernels the counter is advanced, asking threads to record again, and the sum so far
    // is returned.
    __atomic_add_fetch(&globcheckord, 1, __ATOMIC_SEQ_CST);
    return tot_cputime.value();
}

void sum_timer::record_cputime(const char* tag) {
    (void)tag;
    probe();
    if (linux_kernel_gt_265) return;
    const double x = cputime();
    threaddata* rec = threadvar::current();
    // Threads without a record of their own share one.
    condscope guard(shared_cpu_mut, rec == nullptr);
    if (rec == nullptr) rec = shared_cpu_record();
    // Only growth is added: a smaller reading adds nothing, and a thread's first call adds all
    // time since its record's lastcpu.
    if (x > rec->lastcpu) {
        tot_cputime += x - rec->lastcpu;
        rec->lastcpu = x;
    }
    rec->lastcpu_checkord = __atomic_load_n(&globcheckord, __ATOMIC_SEQ_CST);
}

void sum_timer::request_update() { __atomic_add_fetch(&globcheckord, 1, __ATOMIC_SEQ_CST); }
