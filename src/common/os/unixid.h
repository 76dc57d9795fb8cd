// User and group names from the system's databases.
//
// `unixid`: stateless look-ups of one user or group name by id, and
// listings of every user or group ("%d:%s\n" a line, in database order).
// `userid` and `groupid`: process-wide caches from id to name on the common
// base `associd`, filled while file owners are read and read when they are
// printed; a cache can be saved to a buffer and loaded from one, in the
// same "%d:%s\n" lines. `unixpasswd`: one password-file entry (used to find
// a user's home directory).
//
// Threads: the look-ups by id use the re-entrant library calls; the
// database walks, which are not re-entrant, take `unixid::getpwmut()` for
// each library call. A cache may be used from any thread: every access to
// its map runs under the map's own mutex. No operation reports an error: an
// unknown id gives an empty name.
#pragma once

#include <mutex>
#include <string>

#include "common/containers/tassoc.h"
#include "common/files/fileref.h"
#include "common/memory/safepool.h"
#include "common/memory/scalar.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"

class unixid {
public:
    // ---- one id ----
    // The user name of uid; empty when there is none or on error.
    static ustring getuser(unsigned int uid);
    // The group name of gid; empty when there is none or on error.
    static ustring getgroup(unsigned int gid);

    // ---- whole databases ----
    // A growing buffer with one line "%d:%s\n" (id, name) per user or group,
    // in database order.
    static fileref getallusers();
    static fileref getallgroups();

    // Serialises the walks over the password and group databases.
    static mtex& getpwmut();
};

// Map from id to name: 32 buckets, own mutex.
using inttostr = tassoc<scalar<int>, ustring>;

// The id-to-name cache. Names once cached stay (only clear() removes them);
// an id whose look-up found nothing is cached with an empty name, so it is
// not looked up again.
class associd {
public:
    // ---- construction ----
    associd();
    virtual ~associd();
    associd(const associd&) = delete;
    associd& operator=(const associd&) = delete;

    // The name of an id not yet cached (asked by enter(id)).
    virtual ustring extern_lookup(int id) = 0;

    // ---- operations ----
    // The cached name; empty when the id is not cached (nothing is asked of
    // the system).
    ustring lookup(int id) const;
    // Caches extern_lookup(id) unless the id is cached already.
    void enter(int id);
    // Caches name unless the id is cached already.
    void enter(int id, const ustring& name);
    // Removes every entry.
    void clear();
    // A growing buffer with "%d:%s\n" per entry, in the map's order.
    fileref to_file() const;
    // Caches the lines "id:name" of the buffer (a line of the id alone gives
    // an empty name; ':' inside quotes does not split; fields after the
    // second are ignored). A cached id keeps its name, so of duplicate lines
    // the first wins. A line whose first field is not a decimal number is
    // traced and skipped. Always true.
    bool from_file(const fileref& fdata);
    // The number of cached ids.
    uint32_t size() const { return ids.size(); }

    // ---- state ----
    // Unknown ids are asked of the system (true after construction); when
    // false they are cached with empty names.
    bool do_lookup;

protected:
    inttostr ids;

    PN_POOLED_ALLOC_TAG(associd, "associd")
};

// The user-name cache of the process.
class userid : public associd {
public:
    // The process-wide cache, created on the first call. After
    // static_cleanup() it is null for the rest of the process.
    static userid* instance();
    // Deletes the cache. REQUIRES: no other thread uses it any more (the
    // process is ending).
    static void static_cleanup();

    ustring extern_lookup(int id) override;

private:
    userid() = default;
    static userid* _uinstance;
    static std::once_flag _ulock;

    PN_POOLED_ALLOC_TAG(userid, "associd")
};

// The group-name cache of the process.
class groupid : public associd {
public:
    // The process-wide cache, created on the first call. After
    // static_cleanup() it is null for the rest of the process.
    static groupid* instance();
    // Deletes the cache. REQUIRES: no other thread uses it any more (the
    // process is ending).
    static void static_cleanup();

    ustring extern_lookup(int id) override;

private:
    groupid() = default;
    static groupid* _ginstance;
    static std::once_flag _glock;

    PN_POOLED_ALLOC_TAG(groupid, "associd")
};

// One entry of the password database; every text empty and both ids -1
// when the user does not exist.
class unixpasswd {
public:
    explicit unixpasswd(const std::string& name);
    explicit unixpasswd(unsigned int uid);
    // The entry of the process's real uid.
    unixpasswd();
    ~unixpasswd() = default;

    ustring user_;
    ustring passwd_;
    ustring info_;
    ustring home_;
    ustring shell_;
    unsigned int uid_ = static_cast<unsigned int>(-1);
    unsigned int gid_ = static_cast<unsigned int>(-1);

private:
    // The entry by name (name not null) or by uid.
    void lookup(const char* name, unsigned int uid);

    PN_POOLED_ALLOC_TAG(unixpasswd, "unixpasswd")
};
