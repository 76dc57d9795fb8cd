#include "common/memory/memman.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log/debug.h"

bool memman::enabled = true;
char* memman::appname = nullptr;
safeint memman::suppresserr;
int memman::flags = 0;

// ---- memman -------------------------------------------------------------
memman::memman() { appname = nullptr; }

void memman::initialize(int f, const char* name) {
    free(appname);
    appname = name ? strdup(name) : nullptr;
    flags = f;
    poolinit();
}

int memman::modeflags() { return flags; }

namespace {
// The trigger of the class records; the plain mode keeps no per-class
// statistics, so one record holds the trigger last armed.
struct triggerrecord {
    size_t inusebytes = 0;
    size_t remainingtriggers = 0;
    size_t triggervalue = 0;
};
triggerrecord lasttrigger;
}  // namespace

size_t memman::set_trigger(char* classname, bool ispool, size_t count, size_t triggervalue) {
    triggerrecord& s = lasttrigger;
    const size_t previous = s.triggervalue;
    s.remainingtriggers = count;
    s.triggervalue = triggervalue;
    fprintf(stderr, "allocstats::set_trigger %p %s ispool:%d inusebytes:%zu count:%zu val:%zu\n",
            static_cast<void*>(&s), classname, ispool ? 1 : 0, s.inusebytes, count, triggervalue);
    fflush(stderr);
    return previous;
}

memman::~memman() {
    delete __atomic_exchange_n(&DB, static_cast<debug*>(nullptr), __ATOMIC_ACQ_REL);
    poolterm();
}

// ---- heap path ----------------------------------------------------------
void* safemalloc(size_t n, const char* /*classname*/, bool /*isarray*/) {
    void* p = memalign(8, n);
    if (p == nullptr && n > 0 && memman::suppresserr.value() < 1)
        lowbterror("safemalloc malloc returns NULL n=%zu errno=%d\n", n, errno);
    return p;
}

void* safemallocnoerr(size_t n, const char* classname, bool isarray) {
    ++memman::suppresserr;
    void* p = safemalloc(n, classname, isarray);
    --memman::suppresserr;
    return p;
}

void safefree(void* p, bool /*isarray*/) { free(p); }

void* saferealloc(void* p, size_t oldsize, size_t newsize, const char* /*classname*/, bool /*isarray*/) {
    void* q = realloc(p, newsize);
    // Callers that shrink a block count on it staying in place. The old
    // address is only compared and printed, never read through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
    if (newsize > 32 && oldsize >= newsize && p != nullptr && q != nullptr && q != p)
        lowbterror("bad saferealloc assumption oldsize=%zu newsize=%zu oldptr=%p newptr=%p", oldsize, newsize, p,
                   q);
#pragma GCC diagnostic pop
    return q;
}

char* safestrdup(const char* s) {
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    char* d = static_cast<char*>(safemalloc(n, "strdup", true));
    if (d) memcpy(d, s, n);
    return d;
}

// ---- low-level reports --------------------------------------------------
namespace {
constexpr int maxbtreports = 101;
safeint btreports;

// The trace log's default time form, UTC, into buf (64 bytes).
void timetext(char* buf, size_t len) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    snprintf(buf, len, "%04d/%02d/%02d-%02d:%02d:%02d.%05d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 10000));
}

// One line on standard error, formatted on the stack: nothing comes from
// the pools.
void lowline(const char* fmt, va_list ap) {
    char when[64];
    timetext(when, sizeof when);
    char text[2048];
    int n = snprintf(text, sizeof text, "%s [%d] ", when, static_cast<int>(getpid()));
    if (n < 0) n = 0;
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n') {
        if (len == sizeof text - 1) --len;
        text[len++] = '\n';
        text[len] = '\0';
    }
    fputs(text, stderr);
    fflush(stderr);
}
}  // namespace

void lowbterror(const char* fmt, ...) {
    if (++btreports > maxbtreports) return;
    va_list ap;
    va_start(ap, fmt);
    lowline(fmt, ap);
    va_end(ap);
    debug::printbacktrace(stderr);
}

void lowmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    lowline(fmt, ap);
    va_end(ap);
}
