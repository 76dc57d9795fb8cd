/*
 * Implements the string map's trace dump and assoc's typed access. Integer keys and values are
 * turned into signed decimal text and stored through tassoc. Typed reads parse the stored text
 * with sscanf. flatten and expand turn the whole map into, and back from, a "key=value<sep>" text.
 * dump and flatten walk every bucket chain while holding the map's mutex.
 */
#include "common/containers/assoc.h"

#include <cstdio>
#include <cstring>

#include "common/log/debug.h"
#include "common/threads/mtex.h"
#include "common/strings/stringlist.h"

// ---- strassoc ---------------------------------------------------------------

strassoc::~strassoc() = default;

void strassoc::dump(const ustring& title) const {
    // The lock is held for the whole walk, so the listing shows one state of the map.
    ptrscope s(getmutex());
    if (!title.isempty()) debug::msg("-- dumping %s --", title.tostr());
    for (uint32_t i = 0; i < buckets(); ++i) {
        for (const assocelem* e = head(i); e != nullptr; e = e->link)
            debug::msg("   %s => %s\n", e->key.tostr(), e->val.tostr());
    }
}

// ---- assoc ------------------------------------------------------------------

namespace {

using base = tassoc<ustring, ustring>;

// Example: enter(7, 42) stores the key "7" with the value "42", and lookup(7) finds it again
// through the same text.
ustring decimal(int n) { return ustring::sprintf("%d", n); }

}  // namespace

void assoc::enter(const ustring& id, const ustring& val) { base::enter(id, val); }

ustring assoc::lookup(const ustring& id) const { return base::lookup(id); }

bool assoc::lookup(const ustring& id, ustring& foundvalue) const { return base::lookup(id, foundvalue); }

void assoc::enter(int id, const ustring& val) { base::enter(decimal(id), val); }

void assoc::enter(const ustring& id, int val) { base::enter(id, decimal(val)); }

void assoc::enter(int id, int val) { base::enter(decimal(id), decimal(val)); }

ustring assoc::lookup(int id) const { return base::lookup(decimal(id)); }

// An absent key yields empty text, which intval turns into 0.
int assoc::ilookup(const ustring& id) const { return id.isempty() ? 0 : intval(base::lookup(id)); }

unsigned assoc::ulookup(const ustring& id) const { return id.isempty() ? 0 : uintval(base::lookup(id)); }

double assoc::dlookup(const ustring& id) const { return id.isempty() ? 0 : doubleval(base::lookup(id)); }

// A value such as "true" does not convert with %d, so it reads as 0 and gives false; "1" or "-3"
// give true.
bool assoc::blookup(const ustring& id) const { return ilookup(id) != 0; }

int assoc::ilookup(int id) const { return ilookup(decimal(id)); }

unsigned assoc::ulookup(int id) const { return ulookup(decimal(id)); }

double assoc::dlookup(int id) const { return dlookup(decimal(id)); }

bool assoc::blookup(int id) const { return blookup(decimal(id)); }

int assoc::intval(const ustring& val) {
    int res = 0;
    // Examples: " 12abc" gives 12, "abc" gives 0, and "-5" gives -5.
    if (val.isempty() || sscanf(val.tostr(), "%d", &res) != 1) return 0;
    return res;
}

unsigned assoc::uintval(const ustring& val) {
    unsigned res = 0;
    if (val.isempty() || sscanf(val.tostr(), "%u", &res) != 1) return 0;
    return res;
}

double assoc::doubleval(const ustring& val) {
    double res = 0;
    if (val.isempty() || sscanf(val.tostr(), "%lf", &res) != 1) return 0;
    return res;
}

fileref assoc::flatten(char sep) const {
    fileref res;
    res.initlist(0, true);
    ptrscope s(getmutex());
    for (uint32_t i = 0; i < buckets(); ++i) {
        for (const assocelem* e = head(i); e != nullptr; e = e->link) {
            res.append(e->key.tostr());
            res.append("=");
            res.append(e->val.tostr());
            // The separator follows every entry, the last one included. The map {a:1, b:2} with
            // ';' becomes "a=1;b=2;" in listing order.
            res.append(&sep, 1);
        }
    }
    return res;
}

void assoc::expand(ustring s, char sep) {
    const stringlist pieces = s.split(sep, false, false);
    for (int i = 0; i < pieces.size(); ++i) {
        const ustring& piece = pieces[i];
        // Cut at the first '=' only: values may hold '=' and may be empty.
        const char* text = piece.tostr();
        const char* eq = strchr(text, '=');
        // Examples: "=x" is rejected, "k=" enters k with an empty value, and "k=a=b" enters k with
        // the value "a=b".
        if (eq == nullptr || eq == text) {
            debug::error("bad argument in expand [%d]=%s (size=%d sep=%c=)", i, text, pieces.size(), sep);
            continue;
        }
        base::enter(ustring(text, static_cast<int>(eq - text)), ustring(eq + 1));
    }
}

void assoc::expand(fileref& f, char sep) {
    ustring text;
    // The buffer's whole contents are read as one text before splitting.
    f.getdata(text);
    expand(text, sep);
}
