// Statistics lists: the storage server's counters per account and machine
// (bytes backed up, files, accounts and machines created, hashes, monthly
// totals) as a fixed-record list of 12-byte records, each a named 32-bit
// counter.
//
// A record's id has four characters:
//   0  the kind: 'a' accumulated value, 'c' pending change of the 'a'
//      counter with the same other characters, 'm' monthly value, 'n'
//      pending change of the 'm' counter, 'l' a local setting of the list;
//   1, 2  the counter's code; for 'm' and 'n', character 1 is the code and
//      character 2 the month, 'a' (January) to 'l' (December), or 'x' in a
//      template standing for any month;
//   3  the order: '1' holds the low 32 bits, '2' the next 32 bits, ...
// Changes are recorded as pending changes first and folded into the values
// by update(); a parent merges the pending changes of its children.
//
// The list header's timeStart holds the Unix time at which the list is next
// due for an update, timeEnd the child updates still to come before the
// parent is updated.
//
// Threads: an object REQUIRES external synchronization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/containers/univtypes.h"
#include "common/records/listbase.h"

// The four id characters, without a terminator.
class SL_ID_T {
public:
    SL_ID_T() { set(nullptr); }
    explicit SL_ID_T(const char* s) { set(s); }
    // Up to four characters of s (zero bytes for the rest).
    void set(const char* s) {
        for (int i = 0; i < 4; ++i)
            c[i] = (s != nullptr && (i == 0 || c[i - 1] != 0)) ? s[i] : 0;
    }
    bool operator==(const SL_ID_T& o) const { return c[0] == o.c[0] && c[1] == o.c[1] && c[2] == o.c[2] && c[3] == o.c[3]; }
    bool operator!=(const SL_ID_T& o) const { return !(*this == o); }
    char kind() const { return c[0]; }
    char order() const { return c[3]; }

    char c[4];
};

class statlistrec : public listrec {
public:
    statlistrec() : value(0) {}
    statlistrec(const char* id4, uint32_t v, uint32_t f) : listrec(f), id(id4), value(v) {}

    // The counter's description from the table, with " x(2^32)^N" for a
    // higher order, "  - <month>" for a monthly counter and
    // "  (pending changes)" for a pending change of an accumulated one;
    // empty for an id not in the table. At most outsize - 1 bytes and a NUL
    // go to out, which is returned.
    char* description(char* out, size_t outsize) const;

    SL_ID_T id;
    univuns value;
};

static_assert(sizeof(SL_ID_T) == 4 && sizeof(statlistrec) == 12, "a statistics record is 12 bytes");

class statlist : public listbase {
public:
    static constexpr unsigned recordsize = sizeof(statlistrec);
    static constexpr unsigned listversion = 2;
    // A zero record.
    static const statlistrec emptystatlistrec;

    // ---- construction ----
    statlist() {}
    // From an image, as listbase does; records shorter than 12 bytes are
    // refused as well. REQUIRES: image holds the list it describes.
    explicit statlist(const LIST_HDR_T* image);
    // From an image of len bytes received from outside.
    statlist(const char* image, size_t len);
    statlist(const statlist& o) : listbase(o) {}
    statlist& operator=(const statlist& o) {
        listbase::operator=(o);
        return *this;
    }
    // A new list of maxrecords records into which rec is added (stored only
    // when it carries the used bit).
    statlist(unsigned maxrecords, const statlistrec& rec);
    ~statlist() override;

    // ---- records ----
    // As listbase::add, refused for a list whose records are not 12 bytes.
    bool add(const listrec& rec) override;
    bool add(const statlistrec& rec) { return add(static_cast<const listrec&>(rec)); }
    // A used record of this id, value and flags.
    bool add(const char* id, unsigned value, unsigned flags);
    // Slot idx as a statistics record; null when out of range or when the
    // list's records are not 12 bytes.
    statlistrec* rec(unsigned idx);
    const statlistrec* rec(unsigned idx) const;

    // A counter with its companions: 'l' ids alone, 'm' and 'n' ids as the
    // twelve month pairs m/n of value 0, other ids as 'a' of value 0 and
    // 'c' of rec's value.
    bool addStat(const statlistrec& rec);
    bool addStat(const char* id, unsigned value, unsigned flags);
    // The default counters of a block of type blkType (1 machine, 2
    // account).
    bool addDefaults(unsigned blkType);

    // Index of the first used record with this id (and the record through
    // rec); -1 when absent.
    int search(const char* id, statlistrec** rec);

    // Adds chg to the record (32-bit wrap carried into the next order); chg
    // 0 folds the record's pending change into it.
    bool modify(unsigned idx, unsigned chg);
    // Adds chg to the counter; false when it is absent.
    bool modify(const char* id, unsigned chg);
    // Adds chg to the counter, created when absent.
    bool modifyAdd(const char* id, unsigned chg);

    // A value over as many orders as it needs (finite and not negative).
    bool addDouble(const char* id, double value, unsigned flags);
    // The orders of the counter put together; false (value 0) when order
    // '1' is absent.
    bool getDouble(const char* id, double& value);

    // ---- updates ----
    // Folds every pending change, counts the update in "lcu1" and sets the
    // next update time ("ltr1" seconds from now) and the countdown ("lcr1");
    // an absent "ltr1" or "lcr1" counts as 0.
    bool update();
    // Merges the child's pending changes; a monthly template change goes to
    // the month of timeRef (ticks; 0 for now).
    bool update(const statlist& child, ubigint64 timeRef);
    // After update(), turns the created-counts into pending changes and
    // back.
    bool convertToChg();
    // After update(), turns the created-counts into pending deleted-counts
    // and back.
    bool negate();
    // Marks the current month's records, zeroing them when the month begins
    // anew.
    bool setMonth();
    // Whether a used pending change is not 0.
    bool chgPresent();
    // The month character offset months from the month of timeRef (ticks,
    // UTC; 0 for now).
    static char monthChar(int offset, ubigint64 timeRef);

    // ---- listings ----
    void print(FILE* fp, unsigned form) override;
    void printrec(FILE* fp, unsigned form, unsigned idx);
    void dump() override;

private:
    // Refuses an adopted image whose records cannot hold a statistics
    // record.
    void checkrecords();
    bool rename(const char* const (*pairs)[2], int npairs);
};

// Exercises the list on 20 records and reports through the trace log.
bool statlistModuleTest();
