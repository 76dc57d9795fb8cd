// Statistics lists.
#include "common/records/statlist.h"

#include <cmath>
#include <cstring>

#include "common/log/debug.h"
#include "common/time/prectime.h"

namespace {

struct description_row {
    const char* key;
    const char* text;
};

// Looked up by the id with kind 'a' or 'm', month 'x' and order '1'.
const description_row descriptions[] = {
    {"", ""},
    {"atb1", "Bytes backed up"},
    {"acb1", "Bytes from files in local cache"},
    {"abp1", "Bytes already present on server"},
    {"aqh1", "Bytes hit in quickhash"},
    {"abe1", "Bytes excluded by exclusion list"},
    {"abs1", "Bytes skipped due to constraints"},
    {"aab1", "Atom bytes transmitted"},
    {"acp1", "Composite bytes transmitted"},
    {"asb1", "Slice bytes transmitted"},
    {"adr1", "Directory bytes transmitted"},
    {"afd1", "Total files backed up"},
    {"atd1", "Total duration of all backups"},
    {"atr1", "Bytes removed (subtract from \"Bytes backed up\""},
    {"aac1", "Number of accounts created"},
    {"ada1", "Number of accounts deleted"},
    {"ama1", "Number of machines created"},
    {"adm1", "Number of machines deleted"},
    {"asp1", "Number of blocks created by split operation"},
    {"ahs1", "Number of hashes created"},
    {"ahd1", "Number of hashes deleted"},
    {"ltr1", "Local- Default time between updates (sec)"},
    {"lcr1", "Local- Counter reset value = #of child updates before update parent"},
    {"lcu1", "Local- Number of statlist updates performed"},
    {"mtx1", "Monthly- Bytes backed up"},
    {"mpx1", "Monthly- Bytes already on server"},
};

// Indexed by a monthly id's month letter minus 'a', so the letters 'a' to 'l' pick the twelve
// entries.
const char monthnames[12][20] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Counters created by the storage server with their pending changes, and
// the pending deleted-counts they turn into.
const char* const createdtochange[][2] = {{"aac", "cac"}, {"ama", "cma"}, {"asp", "csp"}, {"ahs", "chs"}};
const char* const createdtodeleted[][2] = {{"aac", "cda"}, {"ama", "cdm"}, {"asp", "csd"}, {"ahs", "chd"}};

// 2^32, the range of one order: each 32-bit record value is one base-2^32 digit of a larger count.
constexpr double two32 = 4294967296.0;

// Kinds 'c' and 'n' hold pending changes for the 'a' and 'm' counters of the same name; update()
// folds each change into its counter.
bool ischange(char kind) { return kind == 'c' || kind == 'n'; }

// The id as a C text for search().
struct idtext {
    // An SL_ID_T holds four characters with no terminator, so the copy adds one.
    explicit idtext(const SL_ID_T& id) {
        std::memcpy(s, id.c, 4);
        s[4] = 0;
    }
    char s[5];
};

// The order is kept as the digit at c[3]: order 1 holds the lowest 32 bits, order 2 the next 32,
// and so on.
SL_ID_T withorder(const SL_ID_T& id, int order) {
    SL_ID_T r = id;
    r.c[3] = static_cast<char>('0' + order);
    return r;
}

// Unix seconds, the unit setMonth and update use for the header times.
uint64_t nowunix() { return prectime::now().toUnixTime64(); }

}  // namespace

const statlistrec statlist::emptystatlistrec;

// ---- records ---------------------------------------------------------------------------

char* statlistrec::description(char* out, size_t outsize) const {
    if (out == nullptr || outsize == 0)
        return out;
    // Maps the id onto its table key: 'c' becomes 'a' with a pending note, 'n' becomes 'm' (no
    // pending note), a month letter becomes 'x' and the order digit becomes '1'. Example: "ntc2"
    // gives key "mtx1", order 1 and month 'c', so the text is "Monthly- Bytes backed up x(2^32)^1
    // - Mar".
    SL_ID_T key = id;
    bool pending = false;
    char month = 0;
    int order = 0;
    if (key.c[0] == 'c') {
        key.c[0] = 'a';
        pending = true;
    } else if (key.c[0] == 'n') {
        key.c[0] = 'm';
    }
    if (key.c[0] == 'm') {
        month = key.c[2];
        key.c[2] = 'x';
    }
    if (key.c[3] != '1') {
        order = key.c[3] - '1';
        key.c[3] = '1';
    }
    const char* text = nullptr;
    // The scan starts past the first row; an id that matches no key gives an empty description.
    for (size_t i = 1; i < sizeof descriptions / sizeof descriptions[0]; ++i)
        if (std::memcmp(descriptions[i].key, key.c, 4) == 0)
            text = descriptions[i].text;
    if (text == nullptr) {
        out[0] = 0;
        return out;
    }
    ustring s(text);
    if (order != 0)
        s += ustring::sprintf(" x(2^32)^%d", order);
    if (month >= 'a' && month <= 'l')
        s += ustring::sprintf("  - %s", monthnames[month - 'a']);
    if (pending)
        s += "  (pending changes)";
    // With outsize above zero, snprintf cuts the text to fit and always terminates it.
    snprintf(out, outsize, "%s", s.tostr());
    return out;
}

// ---- construction ------------------------------------------------------------------------

statlist::statlist(const LIST_HDR_T* image) : listbase(reinterpret_cast<const char*>(image)) { checkrecords(); }

statlist::statlist(const char* image, size_t len) : listbase(image, len) { checkrecords(); }

// Makes maxrecords statistics-sized slots, marks the list as a statistics list and stores rec; if
// the base class could not define the list, it is left undefined.
statlist::statlist(unsigned maxrecords, const statlistrec& rec) : listbase(maxrecords, recordsize, listversion) {
    if (!isdefined())
        return;
    hdr->type = LIST_TYPE_STAT;
    add(rec);
}

statlist::~statlist() = default;

void statlist::checkrecords() {
    // An adopted image with records of another size is cleared, so later calls see an undefined
    // list rather than misread slots.
    if (isdefined() && recsize() != recordsize) {
        debug::error("statlist::statlist  records of %u bytes are no statistics records", recsize());
        clr();
    }
}

statlistrec* statlist::rec(unsigned idx) {
    // Only 12-byte slots hold a statistics record; a list of another record
    // size (adopted through the base class) offers none.
    if (recsize() != recordsize)
        return nullptr;
    return static_cast<statlistrec*>(idx2rec(idx));
}

const statlistrec* statlist::rec(unsigned idx) const { return const_cast<statlist*>(this)->rec(idx); }

bool statlist::add(const listrec& rec) {
    if (isdefined() && recsize() != recordsize) {
        debug::error("statlist::add  records of %u bytes are no statistics records", recsize());
        return false;
    }
    return listbase::add(rec);
}

bool statlist::add(const char* id, unsigned value, unsigned flags) {
    // Marked used so that search() and update() see the record.
    return add(statlistrec(id, value, flags | LIST_FLG_USED));
}

// ---- counters ------------------------------------------------------------------------------

bool statlist::addStat(const statlistrec& r) {
    // Creates the record family for the id's kind, not only r: kind 'l' adds r alone; 'm' or 'n'
    // adds all monthly records at 0; any other kind adds an 'a' accumulator at 0 and a 'c' change
    // holding r's value. Example: "cba1" with 7 gives "aba1" = 0 and "cba1" = 7.
    switch (r.id.kind()) {
    case 'l':
        if (!add(r)) {
            debug::error("statlist::addStat  unable to create new local statistic");
            return false;
        }
        return true;
    case 'm':
    case 'n':
        // Each month letter replaces c[2], and each month gets an 'm' and an 'n' record, 24 in
        // all. r's value is dropped, so callers add it afterwards. Once the 'm' add fails, the 'n'
        // add is not tried.
        for (char month = 'a'; month <= 'l'; ++month) {
            statlistrec m = r;
            m.value = 0;
            m.id.c[2] = month;
            m.id.c[0] = 'm';
            const bool ok = add(m);
            m.id.c[0] = 'n';
            if (!ok || !add(m)) {
                debug::error("statlist::addStat  unable to create new monthly statistic");
                return false;
            }
        }
        return true;
    default: {
        statlistrec a = r;
        a.id.c[0] = 'a';
        a.value = 0;
        statlistrec c = r;
        c.id.c[0] = 'c';
        if (!add(a) || !add(c)) {
            debug::error("statlist::addStat  unable to create new accumulative or change statistic");
            return false;
        }
        return true;
    }
    }
}

bool statlist::addStat(const char* id, unsigned value, unsigned flags) {
    return addStat(statlistrec(id, value, flags | LIST_FLG_USED));
}

// Builds the standard set of 83 records: 14 accumulator/change pairs, the two pairs below, three
// local records, and 24 monthly records for each of two monthly counters.
bool statlist::addDefaults(unsigned blkType) {
    static const char* const counters[] = {"ctb1", "ccb1", "cbp1", "cqh1", "cbe1", "cbs1", "cab1",
                                           "ccp1", "csb1", "cdr1", "cfd1", "ctd1", "csp1", "chs1"};
    for (const char* id : counters)
        if (!addStat(id, 0, LIST_FLG_USED)) {
            debug::error("statlist::addDefaults  error adding default stat");
            return false;
        }
    // Only the change counter gets a start value: blkType 2 puts 1 in "cac1", blkType 1 puts 1 in
    // "cma1", and any other value leaves both at 0.
    if (!addStat("cac1", blkType == 2 ? 1 : 0, LIST_FLG_USED) || !addStat("cma1", blkType == 1 ? 1 : 0, LIST_FLG_USED)) {
        debug::error("statlist::addDefaults  error adding default stat");
        return false;
    }
    // Each 'l' id adds one record. "ntx1" and "npx1" go through addStat's monthly branch, which
    // overwrites the 'x' with each month letter.
    for (const char* id : {"ltr1", "lcr1", "lcu1", "ntx1", "npx1"})
        if (!addStat(id, 0, LIST_FLG_USED)) {
            debug::error("statlist::addDefaults  error adding default local stat");
            return false;
        }
    return true;
}

// Scans every slot in turn for a used record with exactly this four-character id. Returns its
// index and, when out is given, the record; -1 when there is none or the list is unusable.
int statlist::search(const char* id, statlistrec** out) {
    if (!isdefined() || recsize() != recordsize) {
        debug::error("statlist::search  empty statlist (hdr %p, table %p, record %p)", static_cast<void*>(hdr),
                     static_cast<void*>(table), static_cast<void*>(out));
        return -1;
    }
    const SL_ID_T want(id);
    for (unsigned i = 0; i < recmax(); ++i) {
        statlistrec* r = rec(i);
        if (r->isused() && r->id == want) {
            if (out != nullptr)
                *out = r;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A nonzero chg is added to the value. With chg 0, the matching change counter is folded in ('a'
// takes 'c', 'm' takes 'n') and then zeroed. Any other kind fails in that case.
bool statlist::modify(unsigned idx, unsigned chg) {
    statlistrec* r = rec(idx);
    if (r == nullptr) {
        debug::error("statlist::modify  empty statlist or invalid parameter");
        return false;
    }
    const uint32_t old = r->value;
    if (chg != 0) {
        r->value = old + chg;
    } else {
        SL_ID_T cid = r->id;
        if (cid.c[0] == 'a')
            cid.c[0] = 'c';
        else if (cid.c[0] == 'm')
            cid.c[0] = 'n';
        else {
            debug::error("statlist::modify  was not designed for this operation");
            return false;
        }
        statlistrec* c = nullptr;
        if (search(idtext(cid).s, &c) < 0) {
            debug::error("statlist::modify   unable to find -chg- stat");
            return false;
        }
        r->value = old + c->value;
        c->value = 0;
    }
    // Values are 32-bit, so a result below the old value means the sum wrapped. Example:
    // 0xFFFFFFFF plus 2 leaves 1, which then carries 1.
    if (r->value >= old)
        return true;

    // Wrapped: carry 1 into the next order.
    const SL_ID_T next = withorder(r->id, r->id.order() - '0' + 1);
    const int at = search(idtext(next).s, nullptr);
    if (at >= 0)
        return modify(static_cast<unsigned>(at), 1);
    // With no next order yet, addStat creates it. For an 'a' or 'c' id this makes the accumulator
    // at 0 and the change counter at 1, so the carry stays pending until the next fold.
    statlistrec grown = *r;
    grown.id = next;
    grown.value = 1;
    if (!addStat(grown)) {
        debug::error("statlist::modify   failed to expand statistic");
        return false;
    }
    // Monthly counters are created at 0: the carry goes in afterwards.
    if (next.kind() == 'm' || next.kind() == 'n') {
        const int made = search(idtext(next).s, nullptr);
        return made >= 0 && modify(static_cast<unsigned>(made), 1);
    }
    return true;
}

// A zero change succeeds without a lookup; an unknown id fails.
bool statlist::modify(const char* id, unsigned chg) {
    if (chg == 0)
        return true;
    const int at = search(id, nullptr);
    return at >= 0 && modify(static_cast<unsigned>(at), chg);
}

// An unknown id is added as a single used record holding chg, without the paired or monthly
// records that addStat would make.
bool statlist::modifyAdd(const char* id, unsigned chg) {
    if (chg == 0)
        return true;
    const int at = search(id, nullptr);
    if (at < 0)
        return add(id, chg, LIST_FLG_USED);
    return modify(static_cast<unsigned>(at), chg);
}

bool statlist::addDouble(const char* id, double value, unsigned flags) {
    if (!std::isfinite(value) || value < 0) {
        debug::error("statlist::addDouble  not a count: %g", value);
        return false;
    }
    // Splits a non-negative count into base-2^32 digits, stored as plain records under orders '1'
    // upward; the fraction is dropped. Example: 4294967298 = 1 * 2^32 + 2 gives order 2 = 1 and
    // order 1 = 2.
    const SL_ID_T base(id);
    // top is the highest order counted from 0: how often the value divides by 2^32 before it falls
    // below it, at most 40 times.
    int top = 0;
    for (double v = value; v >= two32 && top < 40; v /= two32)
        ++top;
    // Each order from the top down takes what lies below the next: the
    // digits are exact, so every order from '1' to the top exists.
    double rest = std::floor(value);
    bool first = true;
    for (int k = top; k >= 0; --k) {
        const double unit = std::ldexp(1.0, 32 * k);
        double digit = std::floor(rest / unit);
        if (digit >= two32)
            digit = two32 - 1;
        rest -= digit * unit;
        if (rest < 0)
            rest = 0;
        const statlistrec r(idtext(withorder(base, k + 1)).s, static_cast<uint32_t>(digit), flags | LIST_FLG_USED);
        // Only a failed add on the top order returns false; failures on lower orders are passed
        // over.
        if (!add(r) && first)
            return false;
        first = false;
    }
    return true;
}

// Sums the orders from '1' upward, each multiplied by 2^(32*(order-1)), and stops at the first
// missing order. Returns false only when order 1 is missing.
bool statlist::getDouble(const char* id, double& value) {
    value = 0;
    const SL_ID_T base(id);
    bool found = false;
    for (int order = 1; order <= 40; ++order) {
        statlistrec* r = nullptr;
        if (search(idtext(withorder(base, order)).s, &r) < 0)
            break;
        value += static_cast<double>(uint32_t{r->value}) * std::ldexp(1.0, 32 * (order - 1));
        found = true;
    }
    return found;
}

// ---- updates ----------------------------------------------------------------------------------

bool statlist::update() {
    // Folds every pending change into its counter, then counts the update in "lcu1". timeStart
    // becomes now plus "ltr1" seconds and timeEnd the "lcr1" countdown; a missing ltr1 or lcr1
    // counts as 0.
    if (!isdefined() || recsize() != recordsize) {
        debug::error("statlist::update  empty statlist");
        return false;
    }
    for (unsigned i = 0; i < recmax(); ++i) {
        const statlistrec* r = rec(i);
        if (!r->isused() || (r->id.kind() != 'a' && r->id.kind() != 'm'))
            continue;
        // An 'a' or 'm' record without its change partner fails the whole update; records before
        // it stay folded.
        if (!modify(i, 0)) {
            debug::error("statlist::update  unable to modify stat");
            return false;
        }
    }
    // The result is not checked, so a list without "lcu1" still updates.
    modify("lcu1", 1);
    statlistrec* ltr = nullptr;
    statlistrec* lcr = nullptr;
    const uint32_t between = search("ltr1", &ltr) >= 0 ? uint32_t{ltr->value} : 0u;
    const uint32_t countdown = search("lcr1", &lcr) >= 0 ? uint32_t{lcr->value} : 0u;
    hdr->timeStart = nowunix() + between;
    hdr->timeEnd = countdown;
    return true;
}

bool statlist::update(const statlist& child, ubigint64 timeRef) {
    // Merges the child's change records ('c' and 'n') into this list's change records and makes
    // any that are missing; the accumulators are left for update() to fold. Each merge counts
    // timeEnd down by one.
    if (!isdefined() || recsize() != recordsize || !child.isdefined() || child.recsize() != recordsize) {
        debug::error("statlist::update  empty statlist");
        return false;
    }
    bool monthset = false;
    for (unsigned i = 0; i < child.recmax(); ++i) {
        // A copy: the child may be this list.
        statlistrec r = *child.rec(i);
        if (!r.isused())
            continue;
        // A monthly change with month 'x' is filed under timeRef's month, or the present month
        // when timeRef is 0. The first such record calls setMonth, which goes by the present time,
        // not by timeRef.
        if (r.id.kind() == 'n' && r.id.c[2] == 'x') {
            if (!monthset) {
                setMonth();
                monthset = true;
            }
            r.id.c[2] = monthChar(0, timeRef);
        }
        if (!ischange(r.id.kind()))
            continue;
        const int at = search(idtext(r.id).s, nullptr);
        if (at >= 0) {
            if (r.value != 0 && !modify(static_cast<unsigned>(at), r.value))
                return false;
            continue;
        }
        // addStat makes the whole family; a new 'c' record already carries the change value.
        if (!addStat(r)) {
            debug::error("statlist::update  unable to create new statistic");
            return false;
        }
        // Monthly counters are created at 0: the change goes in afterwards.
        if (r.id.kind() == 'n' && r.value != 0) {
            const int made = search(idtext(r.id).s, nullptr);
            if (made < 0 || !modify(static_cast<unsigned>(made), r.value))
                return false;
        }
    }
    hdr->timeEnd = hdr->timeEnd - 1;
    return true;
}

// The twelve month slots are reused every year. The current month's records are zeroed when they
// first become current (LIST_FLG_CURRENT_MONTH off) or when timeStart is a year or more old, so a
// flag left over from the same month a year earlier still resets them. Records of other months
// lose the flag.
bool statlist::setMonth() {
    if (!isdefined() || recsize() != recordsize) {
        debug::error("statlist::setMonth  empty statlist");
        return false;
    }
    const char current = monthChar(0, 0);
    // 31536000 seconds is 365 days.
    const uint64_t yearago = nowunix() - 31536000;
    for (unsigned i = 0; i < recmax(); ++i) {
        statlistrec* r = rec(i);
        if (!r->isused() || (r->id.kind() != 'm' && r->id.kind() != 'n'))
            continue;
        if (r->id.c[2] == current) {
            const bool marked = (r->flags & LIST_FLG_CURRENT_MONTH) != 0;
            if (!marked || hdr->timeStart <= yearago)
                r->value = 0;
            r->flags = r->flags | LIST_FLG_CURRENT_MONTH;
        } else {
            r->flags = r->flags & ~LIST_FLG_CURRENT_MONTH;
        }
    }
    return true;
}

// Gives the letter for the month offset months away from timeRef's month (the present month when
// timeRef is 0). C++ % keeps the sign of a negative sum, so adding 12 brings the result into 0 to
// 11. Example: offset -3 with month() 1 gives -2, then 10, so 'k'.
char statlist::monthChar(int offset, ubigint64 timeRef) {
    const prectime t = timeRef == 0 ? prectime::now() : prectime(timeRef);
    const long long m = (static_cast<long long>(offset) + t.month()) % 12;
    return static_cast<char>('a' + (m + 12) % 12);
}

// Folds pending changes first. Each slot's three-character name is then swapped with the other
// side of the first pair it matches, in either direction, so applying the same pairs twice
// restores the names. Order digits, values and flags stay.
bool statlist::rename(const char* const (*pairs)[2], int npairs) {
    if (!update())
        return false;
    for (unsigned i = 0; i < recmax(); ++i) {
        statlistrec* r = rec(i);
        for (int p = 0; p < npairs; ++p) {
            const char* from = nullptr;
            if (std::memcmp(r->id.c, pairs[p][0], 3) == 0)
                from = pairs[p][1];
            else if (std::memcmp(r->id.c, pairs[p][1], 3) == 0)
                from = pairs[p][0];
            if (from != nullptr) {
                std::memcpy(r->id.c, from, 3);
                break;
            }
        }
    }
    return true;
}

// After the fold the change records are zero, so the created totals become pending changes and the
// emptied change records become accumulators.
bool statlist::convertToChg() { return rename(createdtochange, 4); }

// The same swap against the deleted-count change records: "aac" becomes "cda" and "cda" becomes
// "aac".
bool statlist::negate() { return rename(createdtodeleted, 4); }

// True when any used change record is nonzero, that is, when update() would still fold something.
bool statlist::chgPresent() {
    for (unsigned i = 0; i < recmax(); ++i) {
        const statlistrec* r = rec(i);
        if (r != nullptr && r->isused() && ischange(r->id.kind()) && r->value != 0)
            return true;
    }
    return false;
}

// ---- listings --------------------------------------------------------------------------------------

void statlist::print(FILE* fp, unsigned form) {
    if (fp == nullptr)
        return;
    printhead(fp, form, "statlist", 2.0, "");
    for (unsigned i = 0; i < recmax(); ++i)
        printrec(fp, form, i);
    printtail(fp, form, "statlist", "");
}

void statlist::printrec(FILE* fp, unsigned form, unsigned idx) {
    const statlistrec* r = rec(idx);
    // Only the dump form may come without a file, because it writes to the debug log.
    if (r == nullptr || !r->isused() || (fp == nullptr && form != LIST_FORM_DUMP))
        return;
    char desc[200];
    r->description(desc, sizeof desc);
    const char* c = r->id.c;
    const unsigned flags = r->flags;
    const unsigned value = r->value;
    const int i = static_cast<int>(idx);
    switch (form) {
    // The plain form gives one line per counter: only order-1 records that are not changes,
    // showing getDouble's total over all orders and the id without its order digit. The three
    // local settings are left out.
    case LIST_FORM_PLAIN: {
        if (r->id.order() != '1' || ischange(r->id.kind()))
            return;
        const idtext id(r->id);
        if (std::strcmp(id.s, "ltr1") == 0 || std::strcmp(id.s, "lcr1") == 0 || std::strcmp(id.s, "lcu1") == 0)
            return;
        double total = 0;
        getDouble(id.s, total);
        fprintf(fp, "  %c%c%c   %.0f   %s\n", c[0], c[1], c[2], total, desc);
        return;
    }
    case LIST_FORM_STD:
        fprintf(fp, "    [%d] (0x%x) id: %c%c%c%c value: 0x%x   desc: %s\n", i, flags, c[0], c[1], c[2], c[3], value,
                desc);
        return;
    case LIST_FORM_HTML:
        fprintf(fp, "    [%d] (0x%x) id: %c%c%c%c value: 0x%x   desc: %s  <BR>", i, flags, c[0], c[1], c[2], c[3], value,
                desc);
        return;
    case LIST_FORM_DUMP:
        debug::msg("    [%d] (0x%x) id: %c%c%c%c  value: 0x%x   desc: %s\n", i, flags, c[0], c[1], c[2], c[3], value,
                   desc);
        return;
    case LIST_FORM_DUMPACNT:
        fprintf(fp, "    [%d] (0x%x) id: %c%c%c%c  value: 0x%x   desc: %s\n", i, flags, c[0], c[1], c[2], c[3], value,
                desc);
        return;
    case LIST_FORM_FLAGS:
        fprintf(fp, "--index=\"%d\" --flags=\"0x%x\" --id=\"%c%c%c%c\" --value=\"0x%x\"  --desc=\"%s\"\n", i, flags,
                c[0], c[1], c[2], c[3], value, desc);
        return;
    case LIST_FORM_WEBBROWSER: fprintf(fp, "%c%c%c%c  %#x\n", c[0], c[1], c[2], c[3], value); return;
    case LIST_FORM_XML:
    case LIST_FORM_XMLDOC:
        fprintf(fp, "<statlistrec  ");
        fprintf(fp, "flags=\"%#x\" ", flags);
        fprintf(fp, "id=\"%c%c%c%c\" ", c[0], c[1], c[2], c[3]);
        fprintf(fp, "value=\"%#x\" ", value);
        fprintf(fp, "description=\"%s\" ", desc);
        fprintf(fp, "/>\n");
        return;
    default: fprintf(fp, "Unsupported Format (%d)\n", static_cast<int>(form)); return;
    }
}

void statlist::dump() {
    if (!isdefined()) {
        debug::msg("Statlist Empty");
        return;
    }
    debug::msg("Statlist Header:");
    listbase::dump();
    debug::msg("Statlist Records:");
    // No file is passed, so printrec sends the dump form to the debug log.
    for (unsigned i = 0; i < recmax(); ++i)
        printrec(nullptr, LIST_FORM_DUMP, i);
}

// ---- self-test -------------------------------------------------------------------------------------------

bool statlistModuleTest() {
    debug::msg("statlistModuleTest   begin");
    // Stores 14 records besides the constructor's one, which fits the 20 slots: "cba1" makes two,
    // 2.5 one, 4294967298 two, and 1e12, 1e20 and 1e30 make two, three and four.
    statlist sl(20, statlist::emptystatlistrec);
    bool ok = true;

    statlistrec* found = nullptr;
    if (!sl.addStat("cba1", 7, LIST_FLG_USED) || sl.search("cba1", &found) < 0 || found->value != 7) {
        debug::error("statlistModuleTest   failed to addStat or search");
        ok = false;
    }

    double v = 0;
    // addDouble drops the fraction, so 2.5 reads back as 2.
    if (!sl.addDouble("asm1", 2.5, 0) || !sl.getDouble("asm1", v) || v != 2) {
        debug::error("statlistModuleTest   failed to add or get 2.5 (got %.0f)", v);
        ok = false;
    }
    if (!sl.addDouble("abg1", 4294967298.0, 0)) {
        debug::error("statlistModuleTest   failed to addDouble bignum");
        debug::msg("statlistModuleTest   end");
        return false;
    }
    if (!sl.getDouble("abg1", v) || v != 4294967298.0) {
        debug::error("statlistModuleTest   failed to getDouble bignum");
        debug::msg("statlistModuleTest   end");
        return false;
    }
    const struct {
        const char* id;
        double value;
    } larger[] = {{"abh1", 1.0e12}, {"abi1", 1.0e20}, {"abj1", 1.0e30}};
    // These larger values are only logged, not compared with what was stored.
    for (const auto& l : larger) {
        if (!sl.addDouble(l.id, l.value, 0) || !sl.getDouble(l.id, v)) {
            debug::error("statlistModuleTest   failed to addDouble bignum");
            debug::msg("statlistModuleTest   end");
            return false;
        }
        debug::msg("statlistModuleTest   %s  stored %.0f  read back %.0f", l.id, l.value, v);
    }
    sl.dump();
    debug::msg("statlistModuleTest   Note the mathematical errors with using double format!");
    debug::msg("statlistModuleTest   end");
    return ok;
}
