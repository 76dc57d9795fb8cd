// Time stamps: the wall-clock operations behind every time stamp of the
// trace log and the user log. The current time as seconds since the Unix
// epoch (UTC, microsecond resolution), its text in the trace log's default
// form or ISO 8601 in UTC or local time, and elapsed-time text.
//
// A timer object is also a small profiler: it sums the time spent per
// named, nestable state and prints a report; and it sums the process's CPU
// time. sum_timer adds CPU-time accounting for kernels whose clock() only
// counts the calling thread.
//
// The static operations keep no state and may be called from any thread;
// the C library's time calls behind them go through posixtime's lock. The
// named-state operations, the getters and report() take the timer's mutex;
// setstate(int), addtime() and cputime() do not.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/time/cycle_timer.h"
#include "common/threads/mtex.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

template <class K, class V>
class tassoc;

// Time-stamp forms chosen by options and kept by the two logs.
struct utar_flags_enums {
    enum logformat_type { lf_default = 0, lf_iso = 1, lf_invalid = 2 };
    enum logzone_type { lz_default = 0, lz_local = 1, lz_utc = 2, lz_invalid = 3 };
};

class timer {
public:
    // ---- types ----
    // A source of now().
    using nowfn = double (*)();

    // ---- the clock ----
    // Seconds since 1970-01-01 UTC, to the microsecond.
    static double now();
    // Test seam: replaces the clock that now() reads (null: the system
    // clock) and returns the previous one. Safe to call while other threads
    // read the clock; every time stamp of the logs follows it too.
    static nowfn setnowfn(nowfn f);
    // Seconds since the process started.
    static double elapsed();

    // ---- time text ----
    // UTC "%04d/%02d/%02d-%02d:%02d:%02d.%05d", the fraction in units of
    // 10 microseconds, truncated.
    static ustring timestring(double t);
    static ustring nowstring();
    // The text of t in buf (at most max bytes, zero-terminated); returns
    // buf. lf_iso gives "YYYY-MM-DDThh:mm:ss.mmm" followed by "Z" when the
    // shown time is UTC, else by the offset "+hh:mm"/"-hh:mm"; any other
    // format the default form. lz_local shows local time, every other zone
    // UTC. A time that cannot be converted shows as 1970-01-01 00:00:00.
    static char* timestring(double t, char* buf, int max, utar_flags_enums::logformat_type format,
                            utar_flags_enums::logzone_type zone);
    // "%04dh:%02dm:%02ds" of the whole seconds.
    static ustring elapsedstring(double seconds);

    // ---- profiler ----
    static constexpr int maxstates = 200;  // index 0 is the unnamed state
    static constexpr int maxnest = 10;

    // With dotiming off every profiling operation does nothing. A given
    // name table is shared (names filled from it); otherwise a profiling
    // timer makes its own (32 buckets, locked) and deletes it.
    timer(tassoc<ustring, int>* nametab, bool dotiming);
    virtual ~timer();
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;

    // Records id as the name of index val (the name table's iteration).
    virtual void callback(const ustring& id, const int& val);

    // Process CPU seconds summed from call to call; 0 when switched off
    // by trace word 10 bit 0x20000.
    double cputime();

    // Enters state index (no lock): the running lap goes to the state left.
    void setstate(int index);
    // Enters the named state at the current depth, counting an entry.
    void setstate(const char* name);
    // Enters a nested state "outer.name" (at most maxnest deep).
    void pushstate(const char* name);
    // Back to the enclosing state, without counting an entry.
    void popstate();

    // Seconds, entries and seconds per entry of a full state name; 1.0, 1
    // and 1.0 while not profiling.
    double getelapsed(const ustring& name);
    int getcount(const ustring& name);
    double average(const ustring& name);
    // Adds the other timer's entries and seconds under the same names.
    void addtime(const timer& other);
    // msg followed by a table of the states (with subtotals: share, own
    // and inclusive time per entry); closes and counts the running state.
    // Empty while not profiling.
    ustring report(const ustring& msg, bool do_subtotals);

    // Pushes a state for the life of the scope.
    class timerscope {
    public:
        timerscope(timer* tim, const char* name);
        ~timerscope();
        timerscope(const timerscope&) = delete;
        timerscope& operator=(const timerscope&) = delete;

        timer* tim;
    };

    // ---- CPU time of a scope ----
    // Writes the trace line "times usr=%d sys=%d tot=%d" (milliseconds of
    // user, system and total processor time) when it ends.
    class cpuscope {
    public:
        cpuscope();
        ~cpuscope();
        cpuscope(const cpuscope&) = delete;
        cpuscope& operator=(const cpuscope&) = delete;

        // Clock ticks per second.
        static long persec;

    private:
        int64_t userstart;
        int64_t sysstart;
    };

protected:
    // Index of a full name, given out on first sight. REQUIRES: mut held
    // (or a timer not shared between threads).
    int getinx(const ustring& fullname);
    // Enters short name at the current depth. REQUIRES: mut held.
    void setstate0(const ustring& shortname, bool counting);

    cycle_timer clock;
    int32_t laststate;
    double totals[maxstates];
    int32_t counts[maxstates];
    ustring names[maxstates];
    tassoc<ustring, int>* nametab;
    bool ownnametab;
    mtex mut;
    int32_t numseen;
    ustring curstate;
    ustring prevstate[maxnest];
    int32_t reportinx;
    bool dotiming;
    clock_t lastcpu;
    double totcpu;

    PN_POOLED_ALLOC_TAG(timer, "timer")
};

// The processor clock (clock()) when the program started: set while the
// static initialisers run.
extern const clock_t startcpu;

// ---- CPU time on kernels without per-process clock() ----

// Set by get_linux_kernel_version().
extern bool linux_have_kernel_version;
extern bool linux_kernel_gt_265;
// Reads the kernel version from /proc/version; newer than 2.6.5 means
// clock() counts the whole process.
void get_linux_kernel_version();

// Process CPU time: on newer kernels the timer's own cputime(); on older
// ones the sum that each thread adds with record_cputime().
class sum_timer : public timer {
public:
    sum_timer() : timer(nullptr, false) {}
    ~sum_timer() override {}

    double total_cputime();
    // Adds the calling thread's CPU time since its last call (tag unused).
    void record_cputime(const char* tag);
    // Asks every thread to record again (advances globcheckord).
    void request_update();

    static safedouble tot_cputime;
    static int globcheckord;

    PN_POOLED_ALLOC_TAG(sum_timer, "sum_timer")
};
