/*
 * Maps numeric user and group ids to names through the system's password and group databases, and
 * keeps process-wide caches of those names. One-id look-ups go through lookupgrowing, which
 * retries a re-entrant library call with a doubling scratch buffer until the entry fits.
 * Full-database walks format each entry as an "id:name" line into a fileref and hold the shared
 * mutex around each non-re-entrant library call. The associd cache asks its subclass's
 * extern_lookup for an id only when the id is not cached yet, and it saves and loads the same line
 * format. userid and groupid each create one cache on first use and delete it at shutdown.
 */
#include "common/os/unixid.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "common/log/debug.h"
#include "common/strings/stringlist.h"

namespace {

// An entry larger than this is taken for a broken database.
constexpr size_t maxentry = 1024 * 1024;

// The system's limit for one entry of the kind, or 512 when it names none.
size_t entrysize(int which) {
    // sysconf returns -1 when the system sets no limit, so any value below 1 falls back to 512.
    const long n = sysconf(which);
    return n < 1 ? static_cast<size_t>(512) : static_cast<size_t>(n);
}

size_t pwbufsize() {
    // The function-local static is computed once, on the first call, and C++ makes that first
    // initialisation thread-safe.
    static const size_t size = entrysize(_SC_GETPW_R_SIZE_MAX);
    return size;
}

size_t grbufsize() {
    static const size_t size = entrysize(_SC_GETGR_R_SIZE_MAX);
    return size;
}

// Runs a re-entrant look-up, growing the scratch buffer while the entry does
// not fit: the system's size is only a hint, and a group of many members
// outgrows it. True when an entry was found.
template <class Entry, class Lookup>
bool lookupgrowing(size_t size, std::vector<char>& buf, Entry& entry, Lookup call) {
    // The returned entry's string fields point into buf, so the caller owns buf and keeps it alive
    // while it reads them. Worked sizes: starting at 512, an ERANGE doubles it to 1024, 2048 and
    // so on up to 1048576; an ERANGE at that size fails the look-up.
    for (;;) {
        buf.resize(size);
        Entry* found = nullptr;
        const int rc = call(&entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && size < maxentry) {
            size *= 2;
            continue;
        }
        // A zero return with a null result means "no such entry", which counts as not found, just
        // as an error does.
        return rc == 0 && found != nullptr;
    }
}

}  // namespace

// ---- unixid ----------------------------------------------------------------

mtex& unixid::getpwmut() {
    // Function-local, so it is constructed on first use and both database walks share the same
    // one.
    static mtex m(false);
    return m;
}

ustring unixid::getuser(unsigned int uid) {
    std::vector<char> buf;
    struct passwd pw;
    // The lambda adapts getpwuid_r to lookupgrowing's call shape, capturing only the id.
    const bool found = lookupgrowing(pwbufsize(), buf, pw, [uid](passwd* e, char* b, size_t n, passwd** r) {
        return getpwuid_r(static_cast<uid_t>(uid), e, b, n, r);
    });
    // pw.pw_name points into buf, so it is copied into a ustring before buf goes out of scope.
    return found ? ustring(pw.pw_name) : ustring();
}

ustring unixid::getgroup(unsigned int gid) {
    std::vector<char> buf;
    struct group gr;
    const bool found = lookupgrowing(grbufsize(), buf, gr, [gid](group* e, char* b, size_t n, group** r) {
        return getgrgid_r(static_cast<gid_t>(gid), e, b, n, r);
    });
    return found ? ustring(gr.gr_name) : ustring();
}

fileref unixid::getallusers() {
    fileref res;
    res.initlist(0, true);
    mtex& m = getpwmut();
    // The lock is taken for each library call and released between entries rather than held for
    // the whole walk.
    m.lock();
    setpwent();
    m.unlock();
    for (;;) {
        m.lock();
        const struct passwd* pw = getpwent();
        // The entry lives in the library's static storage: copy it while
        // no other walk can overwrite it.
        const ustring line = pw != nullptr ? ustring::sprintf("%d:%s\n", static_cast<int>(pw->pw_uid), pw->pw_name)
                                           : ustring();
        m.unlock();
        // The null entry that ends the walk is tested only after unlocking, so the break never
        // leaves the mutex held.
        if (pw == nullptr) break;
        res.append(line);
    }
    m.lock();
    endpwent();
    m.unlock();
    return res;
}

fileref unixid::getallgroups() {
    fileref res;
    res.initlist(0, true);
    // The group walk shares the same mutex as the user walk.
    mtex& m = getpwmut();
    m.lock();
    setgrent();
    m.unlock();
    for (;;) {
        m.lock();
        const struct group* gr = getgrent();
        // Same line format as the user listing, with the gid as the id.
        const ustring line = gr != nullptr ? ustring::sprintf("%d:%s\n", static_cast<int>(gr->gr_gid), gr->gr_name)
                                           : ustring();
        m.unlock();
        if (gr == nullptr) break;
        res.append(line);
    }
    m.lock();
    endgrent();
    m.unlock();
    return res;
}

// ---- associd ---------------------------------------------------------------

namespace {

// Appends one save-format line per entry of the map.
class dumpcallback : public inttostr::iterator {
public:
    // Keeps a reference to the output buffer, so that buffer must outlive the callback.
    explicit dumpcallback(fileref& out) : f(out) {}
    void callback(const scalar<int>& key, const ustring& val) override {
        // The key is unwrapped to its int and the name passed as a C string, e.g. key 100 with
        // name "staff" appends "100:staff\n".
        f.append(ustring::sprintf("%d:%s\n", key.value, val.tostr()));
    }

private:
    fileref& f;
};

// A decimal id with an optional sign, and nothing else.
bool readid(const ustring& text, int& id) {
    const char* s = text.tostr();
    // An empty field is rejected outright, because strtol would otherwise report success with
    // nothing parsed.
    if (*s == '\0') return false;
    char* end = nullptr;
    // errno is cleared first so that an ERANGE left by strtol can be told apart from an earlier
    // error.
    errno = 0;
    const long v = strtol(s, &end, 10);
    // The whole text must be consumed, e.g. "42" and "-3" pass but "12x" fails, and the value must
    // fit in 32 bits.
    if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    id = static_cast<int>(v);
    return true;
}

}  // namespace

// The map is built with 32 buckets, and look-ups of unknown ids are on from the start.
associd::associd() : do_lookup(true), ids(32, true) {}

associd::~associd() = default;

ustring associd::lookup(int id) const { return ids.lookup(scalar<int>(id)); }

void associd::enter(int id) {
    // This early check avoids a slow extern_lookup for an id that is already cached;
    // enter_if_undef repeats the check under the map's lock.
    if (ids.defined(scalar<int>(id))) return;
    // Asked outside the map's lock: a slow name service must not hold up
    // the other threads' reads. Of two racing threads the first answer
    // stays.
    const ustring name = extern_lookup(id);
    ustring existing;
    // The existing name that a racing thread may have entered is returned through this argument
    // and not used here.
    ids.enter_if_undef(scalar<int>(id), name, existing);
}

void associd::enter(int id, const ustring& name) {
    ustring existing;
    // Used by from_file, so a loaded line never replaces a name that is already cached.
    ids.enter_if_undef(scalar<int>(id), name, existing);
}

void associd::clear() {
    DB->msg("associd::clear: clearing all entries");
    ids.clear();
}

fileref associd::to_file() const {
    DB->msg("associd::to_file: creating fileref for %d elements", static_cast<int>(ids.size()));
    fileref res;
    res.initlist(0, true);
    dumpcallback dump(res);
    // dump appends one line per entry into res while iterate walks the map.
    ids.iterate(&dump);
    return res;
}

bool associd::from_file(const fileref& fdata) {
    DB->msg("associd::from_file: loading from fileref");
    ustring text;
    fdata.getdata(text);
    // Each line is split on ':' with quoted parts kept whole, e.g. "7:\"a:b\"" yields fields "7"
    // and "\"a:b\"".
    const stringlist lines = text.split('\n', true);
    for (int i = 0; i < lines.size(); ++i) {
        const stringlist fields = lines[static_cast<size_t>(i)].split_obey_quotes(':');
        if (fields.size() < 1) continue;
        int id = 0;
        if (!readid(fields[0], id)) {
            // The trace numbers lines from 1.
            DB->msg("associd::from_file: line %d has no id: skipped", i + 1);
            continue;
        }
        // A line holding only an id, e.g. "12", caches 12 with an empty name.
        enter(id, fields.size() > 1 ? fields[1] : ustring(""));
    }
    DB->msg("associd::from_file: loaded %d elements", static_cast<int>(ids.size()));
    return true;
}

// ---- userid and groupid ------------------------------------------------------------

userid* userid::_uinstance = nullptr;
std::once_flag userid::_ulock;

userid* userid::instance() {
    // Only the first call across all threads runs the lambda; later calls return the stored
    // pointer.
    std::call_once(_ulock, [] { _uinstance = new userid; });
    return _uinstance;
}

void userid::static_cleanup() {
    // Consuming the once_flag here means a later instance() returns null instead of creating a new
    // cache.
    std::call_once(_ulock, [] {});  // a later instance() must not create one again
    delete _uinstance;
    _uinstance = nullptr;
}

ustring userid::extern_lookup(int id) {
    // With look-ups off, the id is cached with an empty name through enter(id).
    return do_lookup ? unixid::getuser(static_cast<unsigned int>(id)) : ustring("");
}

groupid* groupid::_ginstance = nullptr;
std::once_flag groupid::_glock;

groupid* groupid::instance() {
    std::call_once(_glock, [] { _ginstance = new groupid; });
    return _ginstance;
}

void groupid::static_cleanup() {
    std::call_once(_glock, [] {});
    delete _ginstance;
    _ginstance = nullptr;
}

ustring groupid::extern_lookup(int id) {
    // Same rule as for users, using the group database.
    return do_lookup ? unixid::getgroup(static_cast<unsigned int>(id)) : ustring("");
}

// ---- unixpasswd --------------------------------------------------------------------

unixpasswd::unixpasswd(const std::string& name) { lookup(name.c_str(), 0); }

unixpasswd::unixpasswd(unsigned int uid) { lookup(nullptr, uid); }

// getuid gives the real uid, not the effective one.
unixpasswd::unixpasswd() { lookup(nullptr, static_cast<unsigned int>(getuid())); }

void unixpasswd::lookup(const char* name, unsigned int uid) {
    std::vector<char> buf;
    struct passwd pw;
    // A non-null name selects getpwnam_r; otherwise the uid is used, which the by-uid constructors
    // rely on by passing a null name.
    const bool found = lookupgrowing(pwbufsize(), buf, pw, [name, uid](passwd* e, char* b, size_t n, passwd** r) {
        return name != nullptr ? getpwnam_r(name, e, b, n, r) : getpwuid_r(static_cast<uid_t>(uid), e, b, n, r);
    });
    // When nothing is found, every field keeps its default: empty texts and both ids at -1.
    if (!found) return;
    user_ = ustring(pw.pw_name);
    passwd_ = ustring(pw.pw_passwd);
    info_ = ustring(pw.pw_gecos);
    home_ = ustring(pw.pw_dir);
    shell_ = ustring(pw.pw_shell);
    uid_ = static_cast<unsigned int>(pw.pw_uid);
    gid_ = static_cast<unsigned int>(pw.pw_gid);
}
