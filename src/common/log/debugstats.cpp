// The trace log's statistics and test aids: hash tracing, the ranking of
// the top files, mapped-file counters, the pause request, test chunks, the
// difference search of two buffers, binary records and the range message.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/containers/redblacktree.h"
#include "common/containers/tassoc.h"
#include "common/containers/univtypes.h"
#include "common/log/debug.h"
#include "common/log/debugstats.h"

// Each filelog call adds one to topfiles_candidates. topfiles_insertions counts nodes built, and
// its value after the increment becomes the new node's ordinal, so ordinals are unique and rise
// with time. topfiles_lowest is the score a new entry must exceed; it stays 0 until the ranking
// first overflows maxfiles, and endstats resets none of the three.
int debug::topfiles_insertions = 0;
int debug::topfiles_candidates = 0;
double debug::topfiles_lowest = 0;

namespace {

// Hash values to trace, by the hash's fifth word.
class tracehashtype : public tassoc<univint, bool> {
public:
    // Keys are the fifth word of a hash, cast to a signed 32-bit value. traced only asks whether a
    // key is present, and trace always stores true.
    tracehashtype() : tassoc<univint, bool>(32, true) {}
};

// A function-local static is built on its first call, so the table exists before any trace or
// traced call, whatever order other files' static objects are initialized in.
tracehashtype& tracehash() {
    static tracehashtype table;
    return table;
}

// Written by whoever switches sampling and read without a lock.
bool istraceall = false;
// tracepercent is the exclusive upper bound on the hash word while sampling, computed by traceall;
// 0 means every hash except hashcode::zero is traced.
uint32_t tracepercent = 0;

}  // namespace

// ------------------------------------------------------------ top files

class debug::topfiletree : public redblacktree {
public:
    // One ranked entry: the formatted message, its score, and the insertion ordinal that breaks
    // ties. Nodes live in the tree's pool and are built by placement new in filelog.
    struct topval : redblacktreenode {
        topval(double s, const ustring& m, int o) : score(s), msg(m), ordinal(o) {}
        double score;
        ustring msg;
        int ordinal;
    };

    topfiletree() : redblacktree(sizeof(topval)) {}
    // The destroyed flag keeps the nodes from being torn down a second time when destroy has
    // already run.
    ~topfiletree() override {
        if (!destroyed) destroy();
    }

    static const topval& val(const redblacktreenode& n) { return static_cast<const topval&>(n); }

    // By score, then by ordinal: of equal scores the later ranks higher.
    int nodecompare(const redblacktreenode& a, const redblacktreenode& b) const override {
        // Ordinals never repeat, so two distinct nodes never compare equal. The first node in this
        // order is the lowest score and, among equal scores, the earliest inserted; filelog drops
        // entries from that end.
        const topval& x = val(a);
        const topval& y = val(b);
        if (x.score != y.score) return x.score < y.score ? -1 : 1;
        return x.ordinal < y.ordinal ? -1 : x.ordinal > y.ordinal ? 1 : 0;
    }
    ustring nodeimage(const redblacktreenode& n) const override {
        return ustring::sprintf("score=%f ordinal=%d msg=%s", val(n).score, val(n).ordinal, val(n).msg.tostr());
    }
    ustring nodegraphimage(const redblacktreenode& n) const override { return nodeimage(n); }
    // Only the payloads move; the node links stay where they are, so the tree keeps its shape
    // while two entries trade places.
    void nodeswap(redblacktreenode& a, redblacktreenode& b) const override {
        topval& x = static_cast<topval&>(a);
        topval& y = static_cast<topval&>(b);
        std::swap(x.score, y.score);
        std::swap(x.msg, y.msg);
        std::swap(x.ordinal, y.ordinal);
    }
    // Undoes the placement new in filelog: the destructor releases the ustring, then the memory
    // goes back to the pool, which plain delete would not match.
    void nodedelete(const redblacktreenode* n) const override {
        const topval* t = static_cast<const topval*>(n);
        t->~topval();
        mempool::freepool(const_cast<topval*>(t));
    }

    PN_POOLED_ALLOC_TAG(topfiletree, "redblacktree")
};

// Every message is logged through msg, cut to 4095 bytes, whether or not it enters the ranking.
// Under topfilesmutex it is ranked only when maxfiles is positive and score beats topfiles_lowest,
// and the smallest entries are then dropped until at most maxfiles remain. Example with maxfiles
// 2: 5 and 3 both enter; 7 enters, 3 is dropped and the threshold becomes 5, so a later 5 is
// refused while a later 6 pushes out the 5.
void debug::filelog(double score, int maxfiles, const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(text, sizeof text, format, ap) < 0) text[0] = 0;
    va_end(ap);
    msg("%s", text);

    condscope lock(topfilesmutex, true);
    ++topfiles_candidates;
    // A score equal to the threshold is refused, even though among equal scores a later entry
    // would rank higher.
    if (maxfiles <= 0 || score <= topfiles_lowest) return;
    if (topfiles == nullptr) topfiles = new topfiletree();
    if (topfiles == nullptr) {
        error("debug::filelog cannot allocate topfiletree");
        return;
    }
    ++topfiles_insertions;
    auto* node = new (topfiles->pool) topfiletree::topval(score, ustring(text), topfiles_insertions);
    if (node == nullptr) {
        error("debug::filelog cannot allocate topfiletree");
        return;
    }
    // A refused node is destroyed here, so its string and pool memory are returned.
    if (!topfiles->insert(node)) {
        topfiles->nodedelete(node);
        return;
    }
    bool removed = false;
    // maxfiles may be smaller than in earlier calls, so several nodes can go at once.
    while (topfiles->nodes() > static_cast<uint64_t>(maxfiles)) {
        topfiles->remove(topfiles->getfirst());
        removed = true;
    }
    // The threshold moves only when something was dropped; until the first overflow, any score
    // above 0 is accepted.
    if (removed) topfiles_lowest = topfiletree::val(*topfiles->getfirst()).score;
}

// Builds the filestats report. It has a header with the two limits passed in, the entry count and
// both counters, then each kept message from highest rank to lowest, then the closing tag.
// maxfiles and threshold are only echoed into the header. With no ranking yet, an empty tree is
// made so the report still has its header.
fileref debug::get_topfiles(int maxfiles, int threshold) {
    fileref res;
    condscope lock(topfilesmutex, true);
    if (topfiles == nullptr) topfiles = new topfiletree();
    if (topfiles == nullptr) {
        error("debug::get_topfiles cannot allocate topfiletree");
        return res;
    }
    const long count = static_cast<long>(topfiles->nodes());
    msg("Logging %ld files to filestats\n", count);
    res.initlist(4096, true);
    res.append(ustring::sprintf("<filestats maxfiles=\"%d\" threshold=\"%d\" files=\"%ld\" candidates=\"%d\" "
                                "inserted=\"%d\">\n",
                                maxfiles, threshold, count, topfiles_candidates, topfiles_insertions));
    // Walking backwards from getlast gives the highest score first and, among equal scores, the
    // latest entry first.
    for (const redblacktreenode* n = topfiles->getlast(); n != nullptr; n = topfiles->getpredecessorof(n)) {
        res.append(topfiletree::val(*n).msg);
    }
    res.append("</filestats>\n");
    return res;
}

// The ranking is freed under its own mutex, and that lock is released before the pause request is
// deleted under pausemutex, so the two are never held together here.
void debug::endstats() {
    {
        condscope lock(topfilesmutex, true);
        delete topfiles;
        topfiles = nullptr;
    }
    delete_pause_request();
}

// --------------------------------------------------------- hash tracing

void debug::trace(const hashcode& h) { tracehash().enter(univint(static_cast<int32_t>(h[4])), true); }

// Removal uses the same fifth-word key, so every other hash sharing that word stops being traced
// too.
void debug::untrace(const hashcode& h) { tracehash().remove(univint(static_cast<int32_t>(h[4]))); }

// Example: 2500 gives 0.25 × 4294967296 = 1073741824, so traced accepts words 1 to 1073741823,
// about a quarter of all hashes.
void debug::traceall(unsigned int percent) {
    // Hundredths of a percent of the word range; 10000 wraps to 0, which
    // like 0 itself samples everything.
    const double range = static_cast<double>(static_cast<float>(percent)) * 0.0001 * 4 * 1024 * 1024 * 1024;
    // Going through uint64_t keeps the full-range value 4294967296 a defined conversion; its
    // truncation to 32 bits is what turns 10000 into 0.
    __atomic_store_n(&tracepercent, static_cast<uint32_t>(static_cast<uint64_t>(range)), __ATOMIC_RELAXED);
    __atomic_store_n(&istraceall, true, __ATOMIC_RELAXED);
}

// Clears both modes: sampling stops and every hash entered by trace is forgotten, so traced
// answers false until trace or traceall is called again.
void debug::untraceall() {
    __atomic_store_n(&istraceall, false, __ATOMIC_RELAXED);
    tracehash().clear();
}

// While sampling is on, the per-hash table is not consulted, and hashcode::zero is never sampled;
// word 0 passes only when the threshold is 0. Otherwise the table decides, and the size check
// skips the lookup when nothing is traced.
bool debug::traced(const hashcode& h) {
    const uint32_t word = h[4];
    if (__atomic_load_n(&istraceall, __ATOMIC_RELAXED) && h.compare(hashcode::zero) != 0) {
        const uint32_t threshold = __atomic_load_n(&tracepercent, __ATOMIC_RELAXED);
        if (threshold == 0) return true;
        return word != 0 && word < threshold;
    }
    if (tracehash().size() != 0) return tracehash().defined(univint(static_cast<int32_t>(word)));
    return false;
}

// ------------------------------------------------- mapped-file counters

void debug::openfile(int size) {
    // Peaks are raised only here; closefile lowers the current values but never the peaks, so
    // filereport shows high-water marks.
    condscope lock(filemutex, true);
    ++curfilecount;
    curbytecount += size;
    if (curfilecount > maxfilecount) maxfilecount = curfilecount;
    if (curbytecount > maxbytecount) maxbytecount = curbytecount;
}

void debug::closefile(int size) {
    condscope lock(filemutex, true);
    --curfilecount;
    curbytecount -= size;
}

// The four values are copied under filemutex as one consistent snapshot, and msg is called only
// after the lock is released.
void debug::filereport() {
    long long maxfile, maxbyte, curfile, curbyte;
    {
        condscope lock(filemutex, true);
        maxfile = maxfilecount;
        maxbyte = maxbytecount;
        curfile = curfilecount;
        curbyte = curbytecount;
    }
    msg("FILE maxfile = %lld, maxbyte = %lld\n", maxfile, maxbyte);
    msg("FILE curfile = %lld, curbyte = %lld\n", curfile, curbyte);
}

// -------------------------------------------------------- pause request

debug::pause_t::pause_t(double max_pause_) : max_pause(max_pause_), starttime(now()) {}

double debug::pause_t::now() { return timer::now(); }

// was_changed is true only when this call actually changed the state; repeating the same request
// sets it false.
void debug::pause_t::request_enable() {
    was_changed = state != r_enabled;
    state = r_enabled;
}

void debug::pause_t::request_disable() {
    was_changed = state != r_disabled;
    state = r_disabled;
}

// Answers false when no request object exists, so callers need not know whether one was made.
bool debug::check_pause_request() {
    condscope lock(pausemutex, true);
    return pause_request != nullptr && pause_request->state == pause_t::r_enabled;
}

// A second call finds null and deletes nothing.
void debug::delete_pause_request() {
    condscope lock(pausemutex, true);
    delete pause_request;
    pause_request = nullptr;
}

// ----------------------------------------------------------- test chunk

bool debug::randchunk(fileref& data, hashcode& hash, int maxcount, int minsize, int maxsize, bool reuse) {
    // Fewer than four bytes hold no word: the count below would divide by 0.
    if (maxsize < 4) return false;
    // Holding mut serializes randcount, the reuse statics and the calls to rand. randcount is only
    // ever raised, so at most maxcount chunks are handed out in all.
    condscope lock(mut, true);
    if (randcount >= maxcount) return false;
    ++randcount;
    static int reuse_nwords = 0;
    static int reuse_val = 0;
    int seed = rand();
    int fill = rand();
    // With reuse, the first call records its seed and fill, and every later reuse call replays
    // them. All reuse chunks then share length and content, and their hash is computed once and
    // then copied.
    if (reuse) {
        if (hashinit) {
            seed = reuse_nwords;
            fill = reuse_val;
        } else {
            reuse_nwords = seed;
            reuse_val = fill;
        }
    }
    // Example: minsize 16 and maxsize 64 give lower 4 and upper 16, so words runs from 4 to 15 and
    // the chunk is 16 to 60 bytes. When upper does not exceed lower, the count is taken from 0 to
    // upper - 1 instead.
    const int lower = minsize / 4;
    const int upper = maxsize / 4;
    int words = upper > lower ? lower + seed % (upper - lower) : seed % upper;
    if (words < 1) words = 1;  // a negative minsize gives no negative count
    data.initmem(static_cast<size_t>(words) * 4);
    char* p = data.start();
    if (p == nullptr) return false;
    // Every 4-byte word of the chunk holds the same fill value, in native byte order.
    for (int i = 0; i < words; ++i) memcpy(p + static_cast<size_t>(i) * 4, &fill, 4);
    if (!reuse) {
        data.binhash(hash);
    } else if (hashinit) {
        hash = hashvalue;
    } else {
        data.binhash(hash);
        hashvalue = hash;
        hashinit = true;
        msg("debug::randchunk() reuse initialized.");
    }
    return true;
}

// ------------------------------------------------- difference bounds

int debug::memdiffbounds(const char* buf1, const char* buf2, int size, int& lb, int& ub) {
    // Returns -1 for a negative size or when a probe would pass the end, 0 for an empty range with
    // lb and ub untouched, and 1 with both bounds set.
    if (size < 0) {
        error("debug::memdiffbounds, buffer size of %d is incomprehensible", size);
        return -1;
    }
    if (size == 0) return 0;
    const int half = size / 2;
    // Below 4 bytes no comparison is made: lb is 0 and ub is size/2, whatever the contents.
    if (half <= 1) {
        lb = 0;
        ub = half;
        return 1;
    }
    // Lower bound: each probe compares step bytes from low, moves low past them when they match,
    // and then halves the step. Example: 16 bytes differing only at byte 10. [0,8) matches so low
    // is 8, [8,12) differs, and [8,10) matches so low is 10; lb is 10.
    int step = half;
    int low = 0;
    do {
        if (memcmp(buf1 + low, buf2 + low, static_cast<size_t>(step)) == 0) low += step;
        step /= 2;
        if (low + step >= size) {
            error("debug::memdiffbounds, lowerbound (%d) + jumpsize (%d) >= size (%d)", low, step, size);
            return -1;
        }
    } while (step > 1);
    lb = low;
    // Upper bound: up starts at the middle. A differing probe moves it forward by half the step,
    // and a matching one moves it back by half the step. Same example: [8,16) differs so up is 12,
    // [12,16) matches so up is 10, and [10,12) differs so up is 11; ub is 11.
    step = half;
    int up = half;
    do {
        if (memcmp(buf1 + up, buf2 + up, static_cast<size_t>(step)) == 0) {
            up -= step / 2;
            step /= 2;
        } else {
            step /= 2;
            up += step;
        }
        if (up + step > size) {
            error("debug::memdiffbounds, upperbound (%d) + jumpsize (%d) > size (%d)", up, step, size);
            return -1;
        }
    } while (step > 1);
    ub = up;
    return 1;
}

// ------------------------------------------------------ binary records

void debug::binmsg(const char* text, int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
    // Made on first use and kept for the life of the process. Not world
    // writable, and never through a link planted under the name.
    static const int dbfile = open(dbrec::filename, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // If open failed on the first call, the static keeps the negative value and every later call
    // returns here without writing.
    if (dbfile < 0) return;
    void* stack[dbrec::maxstack];
    // backtrace records at most maxstack return addresses, including the frame of binmsg itself.
    const int depth = backtrace(stack, dbrec::maxstack);
    dbrec head;
    // Zeroing first gives the head's padding bytes a fixed value in the file.
    memset(&head, 0, sizeof head);
    head.time = timer::now();
    head.pid = static_cast<int>(getpid());
    const int values[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    memcpy(head.a, values, sizeof values);
    // The text is written without its terminating NUL, so msglen is what tells a reader where it
    // ends. A null text writes nothing beyond a zero length.
    head.msglen = text != nullptr ? static_cast<int>(strlen(text)) : 0;
    head.stacklen = depth > 0 ? depth : 0;
    struct iovec parts[3];
    parts[0].iov_base = &head;
    parts[0].iov_len = sizeof head;
    parts[1].iov_base = const_cast<char*>(text != nullptr ? text : "");
    parts[1].iov_len = static_cast<size_t>(head.msglen);
    parts[2].iov_base = stack;
    parts[2].iov_len = static_cast<size_t>(head.stacklen) * sizeof(void*);
    // One writev per record puts head, text and addresses in a single call; a short or failed
    // write is neither retried nor reported.
    const ssize_t n = writev(dbfile, parts, 3);
    (void)n;
}

// ------------------------------------------------------- range message

void debug::rangecheck_error(bool& ok, const char* name, unsigned long value, unsigned long low,
                             unsigned long high, bool hex) {
    if (hex) {
        error("%s value = 0x%lx out of range 0x%lx .. 0x%lx", name, value, low, high);
    } else {
        error("%s value = %ld out of range %ld .. %ld", name, static_cast<long>(value), static_cast<long>(low),
              static_cast<long>(high));
    }
    // ok is only ever cleared, never set, so one flag can gather the result of many checks.
    ok = false;
}

// Both bounds are inclusive. The return is the flag, not this check's outcome, so once any earlier
// check has failed, a value in range still returns false.
bool debug::rangecheck(bool& ok, const char* name, unsigned long value, unsigned long low, unsigned long high,
                       bool hex) {
    if (value < low || value > high) rangecheck_error(ok, name, value, low, high, hex);
    return ok;
}
