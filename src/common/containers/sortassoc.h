// sortassoc: a name table that keeps its names sorted and finds a name by
// an unambiguous prefix, as option names are looked up (the name table of
// the option parser).
//
// 128 chains; a name's chain is its first byte AND 0x7f, and each chain is
// kept in ascending strcmp order, so walking the chains from 0 to 127 lists
// the names grouped by first byte and sorted within each group. Every entry
// carries an alias mark: an alias names a value that another entry names
// too.
//
// The table owns its entries, not the values: values that point to objects
// are released by their owner.
//
// REQUIRES: external synchronization.
#pragma once

#include <cstring>

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

template <class V>
class sortassoc {
public:
    // ---- types ----
    class sortelem {
    public:
        sortelem(const ustring& k, const V& v, bool alias, sortelem* next)
            : key(k), val(v), isalias(alias), link(next) {}

        ustring key;
        V val;
        bool isalias;
        sortelem* link;

        PN_POOLED_ALLOC_TAG(sortelem, "sortelem")
    };

    static constexpr int nchains = 128;

    // ---- construction ----
    // An empty table. casesensitive: keys are the same key only when
    // byte-equal; otherwise when equal ignoring case (ustring::operator==).
    explicit sortassoc(bool casesensitive) : casesensitive(casesensitive) {
        for (sortelem*& c : chains) c = nullptr;
    }
    ~sortassoc() {
        for (sortelem*& c : chains) {
            while (c != nullptr) {
                sortelem* e = c;
                c = e->link;
                delete e;
            }
        }
    }
    sortassoc(const sortassoc&) = delete;
    sortassoc& operator=(const sortassoc&) = delete;

    // ---- operations ----
    // An entry with an equal key gets value and isalias (true); otherwise a
    // new entry goes before the first key that strcmp orders after it
    // (false).
    bool enter(const ustring& key, const V& value, bool isalias) {
        sortelem** chain = &chains[chainof(key)];
        for (sortelem* e = *chain; e != nullptr; e = e->link) {
            if (same(e->key, key)) {
                e->val = value;
                e->isalias = isalias;
                return true;
            }
        }
        sortelem** at = chain;
        while (*at != nullptr && strcmp((*at)->key.tostr(), key.tostr()) <= 0) at = &(*at)->link;
        *at = new sortelem(key, value, isalias, *at);
        return false;
    }

    // The value of the byte-equal key with matchcount 1. Otherwise keys of
    // the chain that begin with key (case-sensitive) match: the last
    // distinct match is returned and matchcount says how many there were
    // (a further match naming the first match's value does not count, so
    // an alias does not make a prefix ambiguous). No match: V() and 0.
    V lookup(const ustring& key, int& matchcount) const {
        matchcount = 0;
        const sortelem* cand = nullptr;
        const char* k = key.tostr();
        const size_t klen = strlen(k);
        for (const sortelem* e = chains[chainof(key)]; e != nullptr; e = e->link) {
            if (strcmp(e->key.tostr(), k) == 0) {
                matchcount = 1;
                return e->val;
            }
            if (strncmp(e->key.tostr(), k, klen) != 0) continue;
            if (matchcount == 0) {
                cand = e;
                matchcount = 1;
            } else if (!(matchcount == 1 && e->val == cand->val)) {
                ++matchcount;
                cand = e;
            }
        }
        return cand != nullptr ? cand->val : V();
    }

    // The value of the key equal to `key` (as enter() compares keys) into
    // value; false, and value untouched, when there is none.
    bool find(const ustring& key, V& value) const {
        for (const sortelem* e = chains[chainof(key)]; e != nullptr; e = e->link) {
            if (same(e->key, key)) {
                value = e->val;
                return true;
            }
        }
        return false;
    }

    // Removes every entry with an equal key; returns how many.
    int remove(const ustring& key) {
        int removed = 0;
        sortelem** at = &chains[chainof(key)];
        while (*at != nullptr) {
            if (same((*at)->key, key)) {
                sortelem* e = *at;
                *at = e->link;
                delete e;
                ++removed;
            } else {
                at = &(*at)->link;
            }
        }
        return removed;
    }

    // ---- listings (chain 0 to 127, each in order) ----
    // Appends the values, leaving out aliases unless showalias.
    template <class Vec>
    void getvalues(Vec& res, bool showalias) const {
        for (const sortelem* c : chains) {
            for (const sortelem* e = c; e != nullptr; e = e->link)
                if (showalias || !e->isalias) res.push_back(e->val);
        }
    }
    // Appends the keys.
    template <class Vec>
    void getkeys(Vec& res) const {
        for (const sortelem* c : chains) {
            for (const sortelem* e = c; e != nullptr; e = e->link) res.push_back(e->key);
        }
    }

private:
    static int chainof(const ustring& key) { return static_cast<unsigned char>(key.first()) & 0x7f; }
    bool same(const ustring& stored, const ustring& key) const {
        return casesensitive ? stored.equal(key) : stored == key;
    }

    bool casesensitive;
    sortelem* chains[nchains];

    PN_POOLED_ALLOC_TAG(sortassoc, "sortassoc")
};
