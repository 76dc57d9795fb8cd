/*
 * Carries all of the process's log output through one debug object, reached through the global DB.
 * While DB is null, every line goes straight to stderr. Trace lines (msg and its variants) and
 * numbered lines (info, warn, error, fatal, internal) are formatted first. Numbered lines get a
 * code from lookuperr and a "<NNNN>" header, and are subject to the downgrade list and the
 * per-code repeat limits. All lines then pass through writeline. writeline adds the stamp, the
 * node tag, the thread and the memory prefix, hands the line to the tee callback outside mut, and
 * then, under mut, either keeps it in the memory list or writes it to stderr, to the logfile and
 * to the error log. logfile rolls its own file into numbered copies once a size limit would be
 * exceeded. fatal and internal can also write a breadcrumb and end the process.
 */
#include "common/log/debug.h"

#include <dirent.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log/msgcatalog.h"
#include "common/log/breadcrumb.h"
#include "common/log/msgerrors.h"
#include "common/log/output.h"
#include "common/log/servlogfile.h"
#include "common/memory/memman.h"
#include "common/memory/scalar.h"
#include "common/containers/tassoc.h"
#include "common/threads/threadbase.h"
#include "common/log/uexception.h"
#include "common/xml/xml_message.h"

// Every static entry point reads this pointer. While it is null, lines go to stderr, counts stay
// 0, and fatal and internal end the process.
debug* DB = nullptr;
// Shared by all debug objects; every constructor clears all 32 entries.
int debug::xflag[32] = {};
const char debug::defserverlogname[] = "dorn.log";
const char debug::deferrorlogname[] = "err.log";
const char* const* const debug::errorlist1 = msgcatalog::errorlist1;
const char* const* const debug::errorlist2 = msgcatalog::errorlist2;

// Catalogue wording -> code. Filled once by the constructor and only read
// afterwards, so it has no mutex of its own.
class terrormap : public tassoc<ustring, int> {
public:
    terrormap() : tassoc<ustring, int>(4001, false) {}

    PN_POOLED_ALLOC_TAG(terrormap, "terrormap")
};

// Occurrences per message code, with its own mutex.
class errorcountmaptype : public tassoc<scalar<int>, int> {
public:
    errorcountmaptype() : tassoc<scalar<int>, int>(32, true) {}

    PN_POOLED_ALLOC_TAG(errorcountmaptype, "errorcountmaptype")
};

namespace {

constexpr int maxbacktrace = 100;
// A line that fits in 4096 bytes is formatted on the stack. An own-file line that is this long or
// longer gets overflowmark in front of it. Memory-list entries are cut to linebuf - 1 bytes.
constexpr size_t linebuf = 4096;
const char overflowmark[] = "DEBUG::LOGFILE::WRITE WOULD HAVE OVERFLOWED -- ";

// Error nesting of threads without a record of their own. Per thread, so
// that errors of two such threads at the same time are both written.
thread_local int errornest_local = 0;

// A caller's format expanded with its arguments, on the stack when it fits.
class expanded {
public:
    // vsnprintf returns the full length even when it cuts the text. A result of at least 4096
    // therefore means the stack buffer was too small, and the text is formatted again into big.
    expanded(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0))) {
        va_list cp;
        va_copy(cp, ap);
        int n = vsnprintf(small, sizeof small, fmt, cp);
        va_end(cp);
        // A formatting failure yields empty text with length 0, not an error.
        if (n < 0) {
            small[0] = 0;
            n = 0;
        } else if (static_cast<size_t>(n) >= sizeof small) {
            big.resize(static_cast<size_t>(n) + 1);
            va_copy(cp, ap);
            vsnprintf(&big[0], big.size(), fmt, cp);
            va_end(cp);
            big.resize(static_cast<size_t>(n));
        }
        len = static_cast<size_t>(n);
    }
    // big is only filled when the text did not fit in small, so an empty big means small holds the
    // whole text.
    const char* text() const { return big.empty() ? small : big.c_str(); }
    size_t length() const { return len; }

private:
    char small[linebuf];
    std::string big;
    size_t len;
};

std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
std::string vformat(const char* fmt, va_list ap) {
    expanded e(fmt, ap);
    return std::string(e.text(), e.length());
}

// A catalogue text (a format from the catalogue, not a literal) expanded
// with the caller's arguments.
std::string vformatcatalog(const char* catalogtext, va_list ap) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The warning is silenced only around this call, because catalogue texts are formats held in
    // data, not literals.
    return vformat(catalogtext, ap);
#pragma GCC diagnostic pop
}

// Adds a newline only when the text lacks one. An empty text still produces a single newline.
void writestderr(const char* text, size_t len) {
    fwrite(text, 1, len, stderr);
    if (len == 0 || text[len - 1] != '\n') fputc('\n', stderr);
    fflush(stderr);
}

// Nesting is counted on the thread's record when it has one, and otherwise in the thread-local
// counter, so a thread without a record still gets its own counter.
int* errornestof(threadvar::threaddata* rec) { return rec != nullptr ? &rec->errornest : &errornest_local; }

void toerrlog(servlogfile* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Callers pass "%s" with the finished line, so a '%' inside the line is never read as a format
// again.
void toerrlog(servlogfile* log, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log->write(fmt, ap);
    va_end(ap);
}

}  // namespace

// ---------------------------------------------------------------- logfile

debug::logfile::logfile(FILE* stream)
    : filename("unknown"), redirected(false), rollingenabled(true), f(stream) {
    // A limit of 0 bytes means the borrowed stream never rolls. redirected stays false, so the
    // destructor leaves the stream open and write() passes text through unchanged.
    maxlogbytes = 0;
    maxlogfiles = 1;
    debug::verify(stream != nullptr, "f != __null", __FILE__, __LINE__);
    logisout = Out != nullptr && stream != nullptr && Out->getlogfile() == stream;
}

// Its own file is opened by swap() in append mode. A basename of "keltofs.log" always has rolling
// switched off.
debug::logfile::logfile(const ustring& name, int maxbytes, int maxfiles)
    : filename(name), redirected(true), rollingenabled(true) {
    maxlogbytes = maxbytes;
    maxlogfiles = maxfiles;
    const char* s = name.tostr();
    const char* slash = strrchr(s, '/');
    if (strcmp(slash != nullptr ? slash + 1 : s, "keltofs.log") == 0) rollingenabled = false;
    debug::verify(!name.isempty(), "!filename.isempty()", __FILE__, __LINE__);
    if (name.isempty()) return;
    // Failing to open the file is reported as an internal error through verify.
    if (!swap()) debug::verify(false, "false", __FILE__, __LINE__);
}

debug::logfile::~logfile() {
    // Only files this object opened are closed; a borrowed stream belongs to the caller.
    if (redirected && f != nullptr) fclose(f);
}

void debug::logfile::fflush() {
    // Only the borrowed stream needs flushing. Own files are set to unbuffered in swap().
    if (!redirected && f != nullptr) ::fflush(f);
}

// nbytes counts what has been written since the last open, and writeown uses it to decide when to
// roll.
void debug::logfile::put(const char* p, size_t n) {
    if (n == 0) return;
    fwrite(p, 1, n, f);
    nbytes += n;
}

// A borrowed stream gets the text unchanged: no rolling, no overflow mark and no line splitting.
void debug::logfile::write(const char* text, size_t len) {
    if (!redirected) {
        if (f != nullptr) fwrite(text, 1, len, f);
        return;
    }
    if (len >= linebuf) {
        std::string marked(overflowmark);
        marked.append(text, len);
        writeown(marked.data(), marked.size());
    } else {
        writeown(text, len);
    }
}

// With a limit of 1000 bytes, nbytes of 990 and a 20-byte line, 1010 is over the limit, so the
// file rolls before the line is written. If reopening fails, f is null and the line is dropped.
void debug::logfile::writeown(const char* text, size_t len) {
    const long limit = +maxlogbytes;
    if (rollingenabled && limit > 0 && nbytes + len > static_cast<unsigned long>(limit)) swap();
    if (f == nullptr) return;

    // Only the first len - 1 bytes are searched, so a single trailing newline does not make a line
    // count as multi-line.
    const char* inner = len > 1 ? static_cast<const char*>(memchr(text, '\n', len - 1)) : nullptr;
    if (inner == nullptr) {
        put(text, len);
        return;
    }
    // Every physical line carries the first line's time and thread.
    // The prefix ends at the first non-blank after the first ']'.
    const char* bracket = static_cast<const char*>(memchr(text, ']', len));
    // For "T {n}[main] a\nb", the prefix ends just after "] ", and the second line is written as
    // "T {n}[main] b".
    size_t prefix = 0;
    if (bracket != nullptr) {
        const char* p = bracket + 1;
        while (p < text + len && *p == ' ') ++p;
        if (p < text + len) prefix = static_cast<size_t>(p - text);
    }
    // A multi-line text with no ']' followed by a non-blank character gets no prefix, and that is
    // reported as an internal error.
    debug::verify(prefix != 0, "spindex != -1", __FILE__, __LINE__);
    const char* end = text + len;
    const char* p = text;
    bool first = true;
    // Each segment is written with its own newline. When the text ends in '\n', the loop ends
    // after that segment, because p then equals end.
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl != nullptr ? nl : end;
        if (!first) put(text, prefix);
        put(p, static_cast<size_t>(stop - p));
        put("\n", 1);
        first = false;
        if (nl == nullptr) break;
        p = nl + 1;
    }
}

// Returns false only when the file cannot be opened. The first call, with f still null, just opens
// the file without shifting copies.
bool debug::logfile::swap() {
    debug::verify(redirected, "redirected", __FILE__, __LINE__);
    if (!redirected) return false;
    if (f != nullptr) {
        // A byte limit of 0 keeps the current file open and never rolls it.
        if (+maxlogbytes == 0) return true;
        fclose(f);
        f = nullptr;
        shiftfiles();
    }
    // Append mode keeps any earlier content, and the fstat below counts that content towards the
    // next roll.
    f = fopen(filename.tostr(), "a");
    if (f == nullptr) {
        const int e = errno;
        fprintf(stderr, "cannot redirect output to %s errno=%s\n", filename.tostr(), strerror(e));
        return false;
    }
    // Unbuffered output means every put reaches the file at once.
    setvbuf(f, nullptr, _IONBF, 0);
    struct stat st;
    nbytes = fstat(fileno(f), &st) == 0 ? static_cast<unsigned long>(st.st_size) : 0;
    return true;
}

// Copies are renamed highest first, so no rename ever overwrites a copy that has not yet moved.
// With copies .001 and .002 and keep = 2, .002 is unlinked and .001 becomes .002. The live file
// then becomes .001. With keep = 1, .001 is unlinked before the live file takes its name.
void debug::logfile::shiftfiles() {
    const std::string path(filename.tostr());
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string dirpart = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const long keep = +maxlogfiles;

    // Only our own copies: "<base>." and one to three digits. Other files
    // that merely start with the name (dated copies, ...) are not ours.
    std::vector<std::pair<long, std::string>> copies;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            const char* n = e->d_name;
            // Only names made of the base, then a '.', then one to three digits are counted as
            // copies.
            if (strncmp(n, base.c_str(), base.size()) != 0 || n[base.size()] != '.') continue;
            const char* ext = n + base.size() + 1;
            const size_t el = strlen(ext);
            if (el < 1 || el > 3 || strspn(ext, "0123456789") != el) continue;
            copies.emplace_back(strtol(ext, nullptr, 10), std::string(n));
        }
        closedir(d);
    }
    // Pairs sort by their numeric suffix, so ".10" comes after ".9".
    std::sort(copies.begin(), copies.end());
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        const std::string from = dirpart + it->second;
        if (it->first < keep) {
            char ext[24];  // room for any long
            // Suffixes are zero-padded to at least three digits, so copy 1 is named ".001".
            snprintf(ext, sizeof ext, ".%03ld", it->first + 1);
            rename(from.c_str(), (dirpart + base + ext).c_str());
        } else {
            unlink(from.c_str());
        }
    }
    // The closed file is made read-only before it becomes copy .001.
    chmod(path.c_str(), 0444);
    rename(path.c_str(), (path + ".001").c_str());
}

// ----------------------------------------------------------------- tee

debug::tee_function debug::tee_callback::setup(tee_function cb, void* p, void** prev_priv) {
    // Returns the previous callback and, when prev_priv is given, its priv, so a caller can chain
    // to it or restore it later.
    condscope lock(access_mutex, true);
    tee_function prev = callback_p;
    if (prev_priv != nullptr) *prev_priv = priv;
    __atomic_store_n(&callback_p, cb, __ATOMIC_SEQ_CST);
    priv = p;
    return prev;
}

namespace {
void calltee(debug::tee_function cb, void* priv, unsigned long flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    cb(priv, flags, fmt, ap);
    va_end(ap);
}
}  // namespace

void debug::tee_callback::call(unsigned long flags, const char* line) {
    // An unlocked check lets lines skip the mutex when no tee is set. The callback is read again
    // under the lock, because it may change in between.
    if (__atomic_load_n(&callback_p, __ATOMIC_SEQ_CST) == nullptr) return;
    condscope lock(access_mutex, true);
    tee_function cb = callback_p;
    if (cb == nullptr) return;
    // Lines written from inside the callback find no callback.
    __atomic_store_n(&callback_p, static_cast<tee_function>(nullptr), __ATOMIC_SEQ_CST);
    calltee(cb, priv, flags, "%s", line);
    // Restoring the callback afterwards lets lines from other calls reach it again.
    __atomic_store_n(&callback_p, cb, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------- construction

debug::debug(const ustring& desc, bool /*debugfile*/, bool threadprint_, bool messages_on_)
    : messages_on(messages_on_),
      threadprint(threadprint_),
      countmutex(false),
      srcfileexceptionmutex(false),
      filemutex(false),
      pausemutex(false),
      topfilesmutex(false) {
    // xflag is static, so constructing a second debug object also clears the flags for everyone.
    memset(xflag, 0, sizeof xflag);
    topfiles_insertions = 0;
    topfiles_candidates = 0;
    topfiles_lowest = 0;
    mount_point_info.initlist(0, true);
    errorinit();
    // Threads and signal scopes find their records through this registry.
    threadvar::setregistry(&thrvar);
    // Registers the constructing thread, with desc as its description and thread number 0.
    enterthread(nullptr, desc, 0, false);
}

// The order matters: statistics end, the error log closes, this thread's record is freed and the
// registry is cleared. Memory-list lines are then freed without being written, so only memflush()
// ever writes them.
debug::~debug() {
    endstats();
    delete errlog;
    errlog = nullptr;
    finishthread(false);
    threadvar::setregistry(nullptr);
    for (memelem* e = memlist; e != nullptr;) {
        memelem* next = e->link;
        delete e;
        e = next;
    }
    delete f;
    delete errormap;
    errormap = nullptr;
    delete errorcountmap;
    delete warncountmap;
    condscope lock(srcfileexceptionmutex, true);
    srcfilesallowed.clear();
}

// ----------------------------------------------------------- line writer

ustring debug::threaddesc() {
    threadvar::threaddata* rec = thrvar.get(nullptr);
    return rec != nullptr ? rec->getdesc() : ustring();
}

void debug::domsg(int flags, const char* fmt, va_list ap) {
    // Format the caller's text first; the prefix is added as data, never as
    // a format, so a '%' in a thread description or node tag is harmless.
    expanded text(fmt, ap);
    // Without a debug object the line goes to stderr unprefixed, and it is not counted.
    debug* d = DB;
    if (d == nullptr) {
        writestderr(text.text(), text.length());
        return;
    }
    // Only lines flagged lf_error raise the error count.
    if ((flags & lf_error) != 0) ++d->errcnt;
    d->writeline(flags, text.text());
}

void debug::writeline(int flags, const char* text) {
    const ustring desc = threaddesc();
    std::string line;
    // In the statistics modes every line carries the bytes in use and their peak.
    char memory[64] = "";
    // The memory part is added only while memman reports a nonzero usage.
    if (size_t peak = memman::currusage())
        snprintf(memory, sizeof memory, " {%9zu} {%9zu}", memman::currinuse(), peak);
    // Stamped lines read "<stamp> <nodetag>[<thread>]<memory> <thrstate> <text>" and always end in
    // a newline.
    if ((flags & lf_stamped) != 0) {
        char stamp[64];
        timer::timestring(timer::now() + timeadjust, stamp, sizeof stamp, logtimeformat, logtimezone);
        line.append(stamp).append(" ").append(nodetag.tostr()).append("[").append(desc.tostr()).append("]");
        line.append(memory).append(" ").append(thrstate).append(" ").append(text);
        if (!line.empty() && line.back() != '\n') line += '\n';
    } else {
        // Unstamped lines put the text first, then " [<thread>]", then the memory part and
        // thrstate.
        line.append(text).append(" [").append(desc.tostr()).append("]");
        line.append(memory).append(" ").append(thrstate).append("\n");
    }

    // The tee runs before mut is taken and sees every line, including lines kept in memory.
    teeme.call(static_cast<unsigned long>(flags), line.c_str());

    condscope lock(mut, true);
    // Memory lines are pushed at the head of the list, so memflush writes them newest first. They
    // never reach stderr directly, the error log or the file.
    if ((flags & lf_memory) != 0) {
        auto* e = new memelem;
        e->msg = ustring(line.c_str(), static_cast<int>(std::min(line.size(), linebuf - 1)));
        e->link = memlist;
        memlist = e;
        return;
    }
    // Once output is redirected, stderr is skipped and the logfile gets the line.
    if (!redirected) {
        fwrite(line.data(), 1, line.size(), stderr);
        if (flushstreams) fflush(stderr);
    }
    if (f != nullptr) {
        f->write(line.data(), line.size());
        if (flushstreams) f->fflush();
    }
    if ((flags & lf_errorlog) != 0 && errlog != nullptr) {
        toerrlog(errlog, "%s", line.c_str());
        if (flushstreams) errlog->fflush();
    }
}

// ------------------------------------------------------------- error log

void debug::errorlog(const ustring& filename) {
    // The new log is built before mut is taken. The old one is deleted and replaced under mut, so
    // no write sees a half-made log.
    servlogfile* nl = new servlogfile(filename, 26214400, 1000);
    condscope lock(mut, true);
    delete errlog;
    errlog = nl;
}

void debug::geterror(uint64_t start, uint64_t& end, ustring& msg) {
    condscope lock(mut, true);
    // With no error log, end equals start and msg is empty, as if nothing had been logged.
    if (errlog == nullptr) {
        end = start;
        msg = ustring();
        return;
    }
    errlog->geterror(start, end, msg);
}

uint64_t debug::errloglength() {
    condscope lock(mut, true);
    // All bits set means there is no error log.
    return errlog != nullptr ? errlog->length() : ~static_cast<uint64_t>(0);
}

// ----------------------------------------------------------- trace lines

void debug::vamsg(const char* fmt, va_list ap) {
    debug* d = DB;
    // With messages off, only lines whose format begins with '|' still get through. The backtrace
    // lines are such lines.
    if (d != nullptr && !d->messages_on && fmt[0] != '|') return;
    domsg(lf_stamped, fmt, ap);
}

void debug::msg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vamsg(fmt, ap);
    va_end(ap);
}

void debug::bt_msg(const char* fmt, ...) {
    debug* d = DB;
    if (d != nullptr && !d->messages_on && fmt[0] != '|') return;
    va_list ap;
    va_start(ap, fmt);
    domsg(lf_stamped, fmt, ap);
    va_end(ap);
    dobacktrace(nullptr);
}

void debug::memmsg(const char* fmt, ...) {
    debug* d = DB;
    // Unlike msg, there is no '|' exception: with messages off, nothing is kept.
    if (d != nullptr && !d->messages_on) return;
    va_list ap;
    va_start(ap, fmt);
    domsg(lf_stamped | lf_memory, fmt, ap);
    va_end(ap);
}

// Writes to stderr, when not redirected, and to the logfile. The error log and the tee are
// skipped, and the list is emptied.
void debug::memflush() {
    condscope lock(mut, true);
    for (memelem* e = memlist; e != nullptr;) {
        const char* s = e->msg.tostr();
        const size_t n = static_cast<size_t>(e->msg.bytelength());
        if (!redirected) fwrite(s, 1, n, stderr);
        if (f != nullptr) f->write(s, n);
        memelem* next = e->link;
        delete e;
        e = next;
    }
    memlist = nullptr;
}

// Writes straight to the stream given, without debug or a lock, so it still works while an error
// is already being handled.
void debug::printbacktrace(FILE* out) {
    void* addrs[maxbacktrace];
    int n = backtrace(addrs, maxbacktrace);
    for (int i = 0; i < n; ++i) fprintf(out, "| %016lx\n", reinterpret_cast<unsigned long>(addrs[i]));
    fflush(out);
}

// Writes the crash address first, if any, then up to 100 return addresses, and then the current
// thread's nonzero dbval slots.
void debug::dobacktrace(char* crashpc) {
    if (crashpc != nullptr) msg("| %016lx", reinterpret_cast<unsigned long>(crashpc));
    void* addrs[maxbacktrace];
    int n = backtrace(addrs, maxbacktrace);
    for (int i = 0; i < n; ++i) msg("| %016lx", reinterpret_cast<unsigned long>(addrs[i]));
    debug* d = DB;
    threadvar::threaddata* rec = d != nullptr ? d->thrvar.get(nullptr) : nullptr;
    if (rec == nullptr) return;
    for (int j = 0; j < 32; ++j)
        if (rec->dbval[j] != 0)
            msg("dbval[%d]=%016lx %ld\n", j, static_cast<unsigned long>(rec->dbval[j]), static_cast<long>(rec->dbval[j]));
}

// ----------------------------------------------------------- destinations

void debug::redirect(FILE* stream) {
    // The logfile is built outside the lock. The announcement is written after the switch, so it
    // goes to the new stream.
    if (stream != nullptr) {
        logfile* nf = new logfile(stream);
        {
            condscope lock(mut, true);
            delete f;
            f = nf;
            redirected = true;
        }
        msg("Debug output redirected");
        return;
    }
    // Announced in both places before the file is let go. The line is
    // written outside mut: its tee callback must never run under mut.
    {
        // From here on, lines reach stderr again, and the old file f still receives the end
        // announcement.
        condscope lock(mut, true);
        redirected = false;
    }
    msg("Debug output redirect end");
    condscope lock(mut, true);
    delete f;
    f = nullptr;
}

void debug::redirect(const ustring& filename) {
    // The new file takes the current byte and file limits and is opened by its constructor before
    // it replaces the old one.
    logfile* nf = new logfile(filename, maxlogbytes, maxlogfiles);
    condscope lock(mut, true);
    delete f;
    f = nf;
    redirected = true;
}

// Sets both the default for files redirected later and the limit of the current file. The next
// write checks the new limit.
void debug::setmaxlogbytes(int n) {
    condscope lock(mut, true);
    maxlogbytes = n;
    if (f != nullptr) f->maxlogbytes = n;
}

void debug::setmaxlogfiles(int n) {
    condscope lock(mut, true);
    maxlogfiles = n;
    if (f != nullptr) f->maxlogfiles = n;
}

void debug::setlogrolling(bool on) {
    condscope lock(mut, true);
    if (f != nullptr) f->rollingenabled = on;
}

void debug::set_logtimeopts(utar_flags_enums::logformat_type format, utar_flags_enums::logzone_type zone) {
    // Written without mut, so lines being built at the same moment may still use the earlier
    // settings.
    logtimeformat = format;
    logtimezone = zone;
}

// The tag "3" gives "{P3} "; setnodename with "n1" gives "{n1} ". The trailing space separates the
// tag from the thread part.
void debug::setnodetag(const ustring& tag) { nodetag = ustring("{P") + tag + "} "; }

void debug::setnodename(const ustring& name) { nodetag = ustring("{") + name + "} "; }

// ------------------------------------------------------------------ hooks

void debug::servlog(ustring kind, const char* format, ...) {
    (void)kind;
    (void)format;
}

void debug::servlog(ustring kind, xml_messagep m1, xml_messagep m2, bool ack, bool endmsg) {
    (void)kind;
    (void)m1;
    (void)m2;
    (void)ack;
    (void)endmsg;
}

void debug::dstservlog(ustring kind, xml_messagep m1, xml_messagep m2, bool ack, bool endmsg) {
    (void)kind;
    (void)m1;
    (void)m2;
    (void)ack;
    (void)endmsg;
}

// ---------------------------------------------------------------- threads

int debug::currthread() { return static_cast<int>(syscall(SYS_gettid)); }

// Each call makes a new record and sets it as the calling thread's. finishthread() frees it, so
// every enterthread needs a matching finishthread on the same thread.
void debug::enterthread(threadbase* thr, const ustring& altdesc, int defthrnum, bool quiet) {
    auto* rec = new threadvar::threaddata;
    rec->sysnum = currthread();
    rec->thrnum = defthrnum;
    rec->throbj = thr;
    rec->altdesc = altdesc;
    thrvar.set(rec);
    if (threadprint && messages_on && !quiet)
        msg("Startup, pid=%d tid=%d stack=%p td=%p", rec->sysnum, rec->thrnum, static_cast<void*>(rec->stackstart),
            static_cast<void*>(rec));
}

void debug::definethread(threadbase* thr, const ustring& parent, const ustring& desc, bool quiet) {
    // The thread number comes from thr's getthreadid(), or is 0 when there is no thr.
    enterthread(thr, parent.concat(desc, '.'), thr != nullptr ? thr->getthreadid() : 0, quiet);
}

void debug::finishthread(bool quiet) {
    // The slot is cleared even when the thread has no record, so a later get() finds nothing.
    threadvar::threaddata* rec = thrvar.get(nullptr);
    if (rec == nullptr) {
        thrvar.set(nullptr);
        return;
    }
    if (threadprint && !quiet) msg("Thread finished %s\n", rec->getdesc().tostr());
    thrvar.set(nullptr);
    delete rec;
}

// ------------------------------------------------------- numbered lines

void debug::errorinit() {
    // In the first list a wording's code is its index; in the second list the code comes from
    // msgcatalog::code2. The counts of both lists are kept.
    errormap = new terrormap;
    // A wording met again later replaces the earlier code, so a repeated
    // wording ends with its last code.
    auto enterwording = [this](const char* s, int code) {
        // Empty entries and entries starting with '#' are skipped and get no code.
        if (s[0] == '\0' || s[0] == '#') return;
        debug::verify(strlen(s) > 2, "strlen(s) > 2", __FILE__, __LINE__);
        errormap->enter(ustring(s), code);
    };
    int i = 0;
    for (; msgcatalog::errorlist1[i] != nullptr; ++i) enterwording(msgcatalog::errorlist1[i], i);
    errorcount1 = i;
    int j = 0;
    for (; msgcatalog::errorlist2[j] != nullptr; ++j) enterwording(msgcatalog::errorlist2[j], msgcatalog::code2(j));
    errorcount2 = j;
}

// Returns 0 when the code is unknown. *msgp always ends up pointing at the text to format, which
// is m itself unless an explicit code prefix is stripped.
int debug::lookuperr(const char* m, const char** msgp, bool* interim) {
    if (msgp != nullptr) *msgp = m;
    debug* d = DB;
    if (d == nullptr || d->errormap == nullptr || m == nullptr) return 0;
    const size_t len = strlen(m);
    // "<7792>text" gives the code 7792 and text "text". "{12}text" gives 12 and sets *interim. At
    // least one character must stand between the brackets.
    if (len > 3 && (m[0] == '<' || m[0] == '{')) {
        const char close = m[0] == '<' ? '>' : '}';
        const char* p = strchr(m, close);
        if (p != nullptr && p - m > 1) {
            const ustring cand(m + 1, static_cast<int>(p - m - 1));
            const int code = cand.toint();
            // A prefix that is not a number, such as "<ab>", gives 0 and no decimal string, so the
            // whole message is then looked up as a wording.
            if (code > 0 || (code == 0 && cand.isdecstring())) {
                if (msgp != nullptr) *msgp = p + 1;
                if (interim != nullptr) *interim = m[0] == '{';
                return code;
            }
        }
    }
    int code = 0;
    // Next comes an exact match of the whole wording.
    if (d->errormap->lookup(ustring(m), code)) return code;
    // A wording that contains newlines gets one more try with every newline removed.
    if (strchr(m, '\n') == nullptr) return 0;
    std::string flat(m);
    flat.erase(std::remove(flat.begin(), flat.end(), '\n'), flat.end());
    code = 0;
    d->errormap->lookup(ustring(flat.c_str()), code);
    return code;
}

// Catalogue texts that begin with '#' give an empty text; codes below 1, or codes missing from the
// catalogue, give the placeholder.
const char* debug::geterrmsg(int code) {
    if (DB == nullptr) return "(No Error Message - this == NULL)";
    if (code < 1 || !msgcatalog::exists(code)) return "(No Error Message)";
    const char* t = msgcatalog::text(code);
    return t != nullptr && t[0] != '#' ? t : "";
}

// Like domsg, but the text is already formatted, so it is never expanded again.
void debug::numbered(int flags, const char* text) {
    debug* d = DB;
    if (d == nullptr) {
        writestderr(text, strlen(text));
        return;
    }
    if ((flags & lf_error) != 0) ++d->errcnt;
    d->writeline(flags, text);
}

// The code is zero-padded to four digits: 42 becomes "<0042> " and 7792 stays "<7792> ". Info
// lines also go to the error log.
void debug::writeinfo(int code, const std::string& text) {
    char head[32];
    snprintf(head, sizeof head, "<%04d> ", code);
    numbered(lf_errorlog | lf_stamped, (head + text).c_str());
}

void debug::info(const char* m, ...) {
    const char* t = m;
    const int code = lookuperr(m, &t, nullptr);
    va_list ap;
    va_start(ap, m);
    const std::string text = vformat(t, ap);
    va_end(ap);
    writeinfo(code, text);
}

void debug::info(int code, ...) {
    va_list ap;
    va_start(ap, code);
    const std::string text = vformatcatalog(geterrmsg(code), ap);
    va_end(ap);
    writeinfo(code, text);
}

void debug::infomessage(int code, const char* errorkind, const char* errmessage, ...) {
    va_list ap;
    va_start(ap, errmessage);
    const std::string text = vformat(errmessage, ap);
    va_end(ap);
    writeinfo(code, std::string(errorkind != nullptr ? errorkind : "") + text);
}

// The repeat limit of one code: false once the code's count has passed it;
// at the limit itself the line gets the notice that later ones are dropped.
static bool withinrepeatlimit(int count, const debug* d, std::string& line) {
    // With a limit of 3, counts 1 and 2 pass unchanged, count 3 gets the notice and counts from 4
    // on are dropped. A limit of 0, or a count of 0 because tracking is off, always passes.
    const int limit = d != nullptr ? d->max_identical() : 0;
    if (limit > 0 && count > limit) return false;
    if (limit > 0 && count == limit) {
        char note[128];
        snprintf(note, sizeof note, " - Message reported %d times, further occurences will be suppressed", count);
        line += note;
    }
    return true;
}

// The repeat limit counts each code's warnings separately from its errors.
void debug::dowarning(int code, const char* text) {
    char head[32];
    snprintf(head, sizeof head, "WARN: <%04d> ", code);
    std::string line = head + std::string(text);
    debug* d = DB;
    if (!withinrepeatlimit(d != nullptr ? d->inc_warncount(code) : 0, d, line)) return;
    numbered(lf_errorlog | lf_stamped, line.c_str());
}

void debug::warn(const char* m, ...) {
    const char* t = m;
    const int code = lookuperr(m, &t, nullptr);
    va_list ap;
    va_start(ap, m);
    const std::string text = vformat(t, ap);
    va_end(ap);
    // warn counts the warning here; an error downgraded in doerror_low raises warncnt itself.
    countwarning();
    dowarning(code, text.c_str());
}

void debug::warn(int code, ...) {
    va_list ap;
    va_start(ap, code);
    const std::string text = vformatcatalog(geterrmsg(code), ap);
    va_end(ap);
    countwarning();
    dowarning(code, text.c_str());
}

void debug::doerror_low(bool bt, char* crashpc, const char* m, va_list ap, const char* kind) {
    debug* d = DB;
    int* nest = errornestof(d != nullptr ? d->thrvar.get(nullptr) : nullptr);
    // An error raised while this thread is already writing one would recurse, so it goes to stderr
    // with a raw backtrace instead.
    if (*nest > 0) {
        fputs("doerror_low recursion detected\n", stderr);
        printbacktrace(stderr);
        return;
    }
    ++*nest;
    struct unnest {
        int* n;
        ~unnest() { --*n; }
    } guard{nest};

    const char* t = m;
    int code = lookuperr(m, &t, nullptr);
    // Every error line carries a code; an unknown message is given code 1.
    if (code == 0) code = 1;
    const std::string text = vformat(t, ap);
    char head[64];
    std::string line;
    // Only plain errors can be downgraded or repeat-limited. FATAL and INTERNAL lines are always
    // written.
    if (strcmp(kind, "ERROR") == 0) {
        if (d != nullptr && d->find_ignerr_code(code)) {
            ++d->warncnt;
            dowarning(code, text.c_str());
            return;
        }
        snprintf(head, sizeof head, "%s: <%04d> ", kind, code);
        line = head + text;
        if (!withinrepeatlimit(d != nullptr ? d->inc_errorcount(code) : 0, d, line)) return;
    } else {
        // These headers read, for example, "FATAL ERROR: <0001> ".
        snprintf(head, sizeof head, "%s ERROR: <%04d> ", kind, code);
        line = head + text;
    }
    numbered(lf_error | lf_errorlog | lf_stamped, line.c_str());
    // The backtrace follows the error line, and the nesting guard still holds at this point.
    if (bt) dobacktrace(crashpc);
}

void debug::error(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    doerror_low(false, nullptr, m, ap, "ERROR");
    va_end(ap);
}

void debug::bt_error(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    doerror_low(true, nullptr, m, ap, "ERROR");
    va_end(ap);
}

void debug::bt_errorpc(char* crashpc, const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    doerror_low(true, crashpc, m, ap, "ERROR");
    va_end(ap);
}

// Without the trace log there is no switch that lets the caller go on: the
// process ends as if exitonfatal were set.
void debug::fatal_low(bool bt, const char* m, va_list ap) {
    // The error line is formatted from a copy, so ap can still format the breadcrumb's info. The
    // info keeps any "<code>" prefix that m had.
    va_list cp;
    va_copy(cp, ap);
    doerror_low(bt, nullptr, m, cp, "FATAL");
    va_end(cp);
    debug* d = DB;
    // When exitonfatal is off, the error is only logged and the caller goes on.
    if (d == nullptr || d->exitonfatal) {
        memman::allocreport(false);
        va_copy(cp, ap);
        breadcrumb("fatal", m, cp).write();
        va_end(cp);
        if (d == nullptr) endprocess(1);
        d->exitnow(1);
    }
}

void debug::fatal(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    fatal_low(false, m, ap);
    va_end(ap);
}

void debug::bt_fatal(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    fatal_low(true, m, ap);
    va_end(ap);
}

void debug::internal(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    debug* d = DB;
    // With exitoninternal set, this is logged as FATAL with a backtrace, leaves an "assertion"
    // breadcrumb and ends the process. Otherwise it logs an INTERNAL error with a backtrace and
    // returns.
    if (d == nullptr || d->exitoninternal) {
        va_list cp;
        va_copy(cp, ap);
        doerror_low(true, nullptr, m, cp, "FATAL");
        va_end(cp);
        memman::allocreport(false);
        breadcrumb("assertion", m, ap).write();
        if (d == nullptr) endprocess(1);
        d->exitnow(1);
    } else {
        doerror_low(true, nullptr, m, ap, "INTERNAL");
    }
    va_end(ap);
}

void debug::exitnow(int status) {
    // With coredumponexit set, the process aborts, which normally leaves a core dump, after
    // flushing all streams instead of exiting with status.
    if (coredumponexit) {
        fflush(nullptr);
        abort();
    }
    endprocess(status);
}

void debug::endprocess(int status) {
    fflush(nullptr);
    exit(status);
}

// --------------------------------------------------------- downgrade list

void debug::enter_ignore_code(const stringlist& codes) {
    // Duplicates are kept. Entries that are not decimal are reported as errors and skipped.
    for (int i = 0; i < codes.size(); ++i) {
        const ustring& s = codes[static_cast<size_t>(i)];
        if (!s.isdecstring()) {
            error("<7792>Downgrade error-code list must be in decimal value");
            continue;
        }
        ignore_err_code.push_back(s.toint());
    }
}

// Returns only the codes that were not yet on the list, in the order given.
stringlist debug::enter_ignerr_if_not_exist(const stringlist& codes) {
    stringlist added;
    for (int i = 0; i < codes.size(); ++i) {
        const ustring& s = codes[static_cast<size_t>(i)];
        if (!s.isdecstring()) {
            error("debug::enter_ignore_code_not_exist downgrade error-code list must be in decimal value");
            continue;
        }
        int code = s.toint();
        if (find_ignerr_code(code)) continue;
        ignore_err_code.push_back(code);
        added.push_back(s);
    }
    return added;
}

void debug::remove_ignerr_code(const stringlist& codes) {
    // Every occurrence of each code is removed, including duplicates added by enter_ignore_code.
    if (ignore_err_code.empty()) return;
    for (int i = 0; i < codes.size(); ++i) {
        const ustring& s = codes[static_cast<size_t>(i)];
        if (!s.isdecstring()) {
            error("debug::remove_ignerr_code downgrade error-code list must be in decimal value");
            continue;
        }
        const int code = s.toint();
        ignore_err_code.erase(std::remove(ignore_err_code.begin(), ignore_err_code.end(), code), ignore_err_code.end());
    }
}

// A linear search of the downgrade list, run once for every plain error.
bool debug::find_ignerr_code(int& code) const {
    return std::find(ignore_err_code.begin(), ignore_err_code.end(), code) != ignore_err_code.end();
}

// ----------------------------------------------------------------- counts

void debug::set_trackerrorcount(bool trackerrors, int max_identical_msgs) {
    // The limit and the switch are changed under the same mutex the counters use.
    condscope lock(countmutex, true);
    track_errorcount = trackerrors;
    max_identical_msg = max_identical_msgs;
    if (trackerrors) {
        if (errorcountmap == nullptr) errorcountmap = new errorcountmaptype;
        if (warncountmap == nullptr) warncountmap = new errorcountmaptype;
    } else {
        // Turning tracking off discards the counts, so turning it on again starts every code from
        // zero.
        delete errorcountmap;
        delete warncountmap;
        errorcountmap = nullptr;
        warncountmap = nullptr;
    }
}

namespace {
// The code's count plus one, stored. The caller's countmutex makes the read
// and the store one step, so counts of two threads are never lost.
int bump(errorcountmaptype* counts, int code) {
    const int n = counts->lookup(code) + 1;
    counts->enter(code, n);
    return n;
}
}  // namespace

int debug::inc_errorcount(int code) {
    condscope lock(countmutex, true);
    if (!track_errorcount || errorcountmap == nullptr) return 0;
    return bump(errorcountmap, code);
}

int debug::inc_warncount(int code) {
    condscope lock(countmutex, true);
    if (!track_errorcount || warncountmap == nullptr) return 0;
    return bump(warncountmap, code);
}

int debug::number_of_errors(int code) {
    condscope lock(countmutex, true);
    if (!track_errorcount || errorcountmap == nullptr) return 0;
    return errorcountmap->lookup(code);
}

ustring debug::error_counts_image() {
    // With code 12 seen once and code 40 seen three times, the result is "12, 40(3)", in the map's
    // iteration order.
    struct imager : errorcountmaptype::iterator {
        std::string out;
        void callback(const scalar<int>& code, const int& count) override {
            char item[48];
            if (count == 1)
                snprintf(item, sizeof item, "%d", code.value);
            else
                snprintf(item, sizeof item, "%d(%d)", code.value, count);
            if (!out.empty()) out += ", ";
            out += item;
        }
    } image;
    condscope lock(countmutex, true);
    if (!track_errorcount || errorcountmap == nullptr) return ustring();
    errorcountmap->iterate(&image);
    return ustring(image.out);
}

std::vector<std::pair<int, int>> debug::code_counts(bool warnings) {
    struct collector : errorcountmaptype::iterator {
        std::vector<std::pair<int, int>> out;
        void callback(const scalar<int>& code, const int& count) override { out.emplace_back(code.value, count); }
    } all;
    // Returns an empty list when there is no debug object or tracking is off. The pairs are a
    // snapshot taken under countmutex.
    debug* d = DB;
    if (d == nullptr) return all.out;
    {
        condscope lock(d->countmutex, true);
        const errorcountmaptype* m = warnings ? d->warncountmap : d->errorcountmap;
        if (!d->track_errorcount || m == nullptr) return all.out;
        m->iterate(&all);
    }
    return all.out;
}

// The counts include errors of every kind, but not errors that were downgraded.
int debug::errors() {
    debug* d = DB;
    return d != nullptr ? +d->errcnt : 0;
}

int debug::warnings() {
    debug* d = DB;
    return d != nullptr ? +d->warncnt : 0;
}

void debug::countwarning() {
    debug* d = DB;
    if (d != nullptr) ++d->warncnt;
}

// ----------------------------------------------------------- verification

namespace {
ustring withoutdir(const ustring& path) {
    const char* s = path.tostr();
    const char* slash = strrchr(s, '/');
    return ustring(slash != nullptr ? slash + 1 : s);
}
}  // namespace

void debug::verify(bool cond, const char* expr, const char* file, int line) {
    if (cond) return;
    debug* d = DB;
    // The exception table is keyed by basename, so any path to the same file name matches the same
    // entry.
    const int code = d != nullptr ? d->srcfileexceptionallowed(ustring(file)) : static_cast<int>(MSG_ERR_NONE);
    char text[1024];
    if (code == MSG_ERR_NONE) {
        snprintf(text, sizeof text, "assert error (%s), %s line %d", expr, file, line);
        internal("%s", text);
        return;
    }
    // A file with an entry throws its stored code instead of calling internal(), so the caller can
    // recover.
    bt_error("assert exception (%s), %s line %d", expr, file, line);
    throw server_exception(static_cast<msgerrors>(code));
}

// This form has no per-file exceptions: a failed check always goes to internal().
void debug::verify(bool cond, const char* format, ...) {
    if (cond) return;
    va_list ap;
    va_start(ap, format);
    const std::string text = vformat(format, ap);
    va_end(ap);
    internal("%s", text.c_str());
}

bool debug::addsrcfileexception(const ustring& filename, int err) {
    const ustring name = withoutdir(filename);
    bool added;
    {
        condscope lock(srcfileexceptionmutex, true);
        // emplace keeps an existing entry, so adding a file again does not change its stored code.
        added = srcfilesallowed.emplace(name, err).second;
    }
    if (added)
        msg("debug::addsrcfileexception added file=%s msgerr=%d", name.tostr(), err);
    else
        msg("debug::addsrcfileexception already present file=%s msgerr=%d", name.tostr(), err);
    return added;
}

bool debug::delsrcfileexception(const ustring& filename) {
    const ustring name = withoutdir(filename);
    bool removed;
    {
        condscope lock(srcfileexceptionmutex, true);
        removed = srcfilesallowed.erase(name) > 0;
    }
    if (removed)
        msg("debug::delsrcfileexception removed file=%s", name.tostr());
    else
        msg("debug::delsrcfileexception not present file=%s", name.tostr());
    return removed;
}

// Returns MSG_ERR_NONE when the file has no entry, which makes verify treat the failure as
// internal.
int debug::srcfileexceptionallowed(const ustring& filename) {
    const ustring name = withoutdir(filename);
    condscope lock(srcfileexceptionmutex, true);
    auto it = srcfilesallowed.find(name);
    return it == srcfilesallowed.end() ? static_cast<int>(MSG_ERR_NONE) : it->second;
}

