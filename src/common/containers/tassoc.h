// tassoc: the system's hash map, from a key type K to a value type V.
//
// A fixed number of buckets, chosen at construction, each a singly linked
// chain of element records; the table never grows or rehashes, so the
// caller picks the bucket count for the size it expects. The map keeps
// copies of keys and values.
//
// Order: every listing (keys, iterate, and through them the attribute order
// of XML messages on the wire) walks bucket 0 upwards and each chain from
// its head, and new entries are linked in at the head. The bucket of a key
// is (uint32_t)~key % buckets, with the key type's own operator~, so the
// order depends only on the hash formula and on the order of insertion.
//
// Key requirements: K has operator== and a 32-bit operator~, and keys that
// compare equal have the same hash (a key is only looked for in the bucket
// of its hash). K declares the pooled allocation set (keys() returns an
// ortle::vector<K>).
//
// Threads: a map made with its own mutex may be used from any thread, and
// every operation but size() runs under that mutex, which the first such
// operation creates (a map that is built and dropped by one owner through
// the unlocked insert of a subclass never needs one; a subclass that only
// reads it through a readscope does not make one either). The mutex is
// error-checking, not recursive: code that runs while the map holds it (an
// iterator's callback, an istrash override) must not call any operation of
// the same map. A map without a mutex REQUIRES external synchronization.
#pragma once

#include <sched.h>
#include <time.h>

#include <cstdint>
#include <utility>

#include "common/memory/countptr.h"
#include "common/log/debug.h"
#include "common/threads/mtex.h"
#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/memory/scalar.h"

template <class K, class V>
class tassoc : public countptr {
public:
    // ---- types ----
    // One entry. grablevel is the highest level at which grab() has handed
    // it out (0 when created).
    class assocelem {
    public:
        assocelem(const K& k, const V& v, assocelem* next) : key(k), val(v), grablevel(0), link(next) {}
        assocelem(const K& k, V&& v, assocelem* next) : key(k), val(std::move(v)), grablevel(0), link(next) {}

        K key;
        V val;
        int32_t grablevel;
        assocelem* link;

        PN_POOLED_ALLOC_TAG(assocelem, "assocelem")
    };

    // Visitor of iterate(). callback() runs while the map is locked: it must
    // not call an operation of the same map.
    class iterator {
    public:
        virtual ~iterator() = default;
        virtual void callback(const K& key, const V& val) = 0;

        PN_POOLED_ALLOC_TAG(iterator, "iterator")
    };

    // ---- construction ----
    // An empty map of max_in buckets (fewer than 1 counts as 1); with
    // usemut, the map owns an error-checking mutex.
    tassoc(int max_in, bool usemut)
        : lockword(0),
          usemut(usemut),
          m_max(max_in < 1 ? 1u : static_cast<uint32_t>(max_in)),
          table(new scalar<assocelem*>[m_max]),
          count(0),
          lastindex(0) {}

    // Empties the map, then frees the table and the mutex. Nothing else can
    // reach the map now: no lock (and no mutex made for it).
    ~tassoc() override {
        clearunlocked();
        delete[] table;
        if (ismutex(lockword)) delete reinterpret_cast<mtex*>(lockword);
    }

    // ---- operations ----
    // Key equality; always called with the stored key first.
    virtual bool keyeq(const K& a, const K& b) const { return a == b; }

    // Stores val under key. An existing entry keeps its key and grab level.
    virtual void enter(const K& key, const V& val) {
        ptrscope s(lockmut());
        assocelem* e = find(key);
        if (e != nullptr)
            e->val = val;
        else
            insert(key, val);
    }

    // When key is present: existing_val = its value, false, nothing changed.
    // Otherwise enters (key, enter_val) and returns true.
    virtual bool enter_if_undef(const K& key, const V& enter_val, V& existing_val) {
        ptrscope s(lockmut());
        assocelem* e = find(key);
        if (e != nullptr) {
            existing_val = e->val;
            return false;
        }
        insert(key, enter_val);
        return true;
    }

    // When present: oldval = the value, the entry is destroyed, true.
    // Otherwise oldval = V() and false.
    virtual bool remove(const K& key, V& oldval) {
        ptrscope s(lockmut());
        assocelem** at = &table[bucketof(key)].value;
        for (; *at != nullptr; at = &(*at)->link) {
            if (keyeq((*at)->key, key)) {
                assocelem* e = *at;
                oldval = e->val;
                unlink(at);
                return true;
            }
        }
        oldval = V();
        return false;
    }

    // remove(key, oldval) with a scratch value; atomic because that call is.
    virtual bool remove(const K& key) {
        V scratch = V();
        return remove(key, scratch);
    }

    // A copy of the value, or V() when absent.
    virtual V lookup(const K& key) const {
        ptrscope s(lockmut());
        const assocelem* e = find(key);
        return e != nullptr ? e->val : V();
    }

    // When present: foundvalue = the value and true; otherwise false with
    // foundvalue untouched.
    virtual bool lookup(const K& key, V& foundvalue) const {
        ptrscope s(lockmut());
        const assocelem* e = find(key);
        if (e == nullptr) return false;
        foundvalue = e->val;
        return true;
    }

    virtual bool defined(const K& key) const {
        ptrscope s(lockmut());
        return find(key) != nullptr;
    }

    // Destroys every entry; the round-robin cursor stays where it is.
    virtual void clear() {
        ptrscope s(lockmut());
        clearunlocked();
    }

    // Takes the head entry of the first non-empty bucket from the cursor on
    // out of the map; the cursor stays on that bucket, so repeated pops
    // drain one bucket, newest first, before moving on. False with both
    // arguments untouched when the map is empty.
    virtual bool pop(K& key, V& val) {
        ptrscope s(lockmut());
        for (uint32_t n = 0; n < m_max; ++n) {
            assocelem*& head = table[lastindex].value;
            if (head != nullptr) {
                key = head->key;
                val = head->val;
                unlink(&head);
                return true;
            }
            advance();
        }
        return false;
    }

    // Copies out, without removing it, the first entry from the cursor on
    // whose grab level is below level, and raises its level to level.
    // size() calls with one level hand out every entry once; a higher level
    // starts a new pass. False with both arguments untouched when no entry
    // is below level.
    virtual bool grab(K& key, V& val, int level) {
        ptrscope s(lockmut());
        for (uint32_t n = 0; n < m_max; ++n) {
            for (assocelem* e = table[lastindex].value; e != nullptr; e = e->link) {
                if (e->grablevel < level) {
                    e->grablevel = level;
                    key = e->key;
                    val = e->val;
                    return true;
                }
            }
            advance();
        }
        return false;
    }

    // Whether cleansome() shall drop this entry; state is what its caller
    // passed along. Runs under the map's mutex. This version keeps all.
    virtual bool istrash(countptr& state, const K& key, const V& val) {
        (void)state;
        (void)key;
        (void)val;
        return false;
    }

    // Drops the entries of bucket index for which istrash() holds and
    // returns how many. index -1: the bucket at the cursor, and the cursor
    // moves on. An index outside the table drops nothing.
    virtual int cleansome(countptr& state, int index) {
        ptrscope s(lockmut());
        if (index == -1) {
            index = lastindex;
            advance();
        } else if (index < 0 || static_cast<uint32_t>(index) >= m_max) {
            PN_VERIFY(index >= 0 && static_cast<uint32_t>(index) < m_max);
            return 0;
        }
        uint32_t before = count;
        assocelem** at = &table[index].value;
        while (*at != nullptr) {
            if (istrash(state, (*at)->key, (*at)->val))
                unlink(at);
            else
                at = &(*at)->link;
        }
        return static_cast<int>(before - count);
    }

    // cleansome() of every bucket in order; each takes the lock by itself.
    virtual int cleanall(countptr& state) {
        int dropped = 0;
        for (uint32_t i = 0; i < m_max; ++i) dropped += cleansome(state, static_cast<int>(i));
        return dropped;
    }

    // Every key, in listing order.
    virtual ortle::vector<K> keys() const {
        ortle::vector<K> res(1);
        keys(res);
        return res;
    }

    // Appends every key to res (which is not emptied first).
    virtual void keys(ortle::vector<K>& res) const {
        ptrscope s(lockmut());
        for (uint32_t i = 0; i < m_max; ++i) {
            for (const assocelem* e = table[i].value; e != nullptr; e = e->link) res.push_back(e->key);
        }
    }

    // Calls iter->callback(key, val) for every entry in listing order, under
    // the lock; returns the number of calls.
    virtual int iterate(iterator* iter) const {
        ptrscope s(lockmut());
        int calls = 0;
        for (uint32_t i = 0; i < m_max; ++i) {
            for (const assocelem* e = table[i].value; e != nullptr; e = e->link) {
                iter->callback(e->key, e->val);
                ++calls;
            }
        }
        return calls;
    }

    // ---- getters ----
    // The number of entries, read without the lock.
    uint32_t size() const { return __atomic_load_n(&count, __ATOMIC_RELAXED); }

protected:
    // ---- for subclasses that walk the table under the lock ----
    const mtex* getmutex() const { return lockmut(); }

    // Holds the map for a walk that only reads it, such as a writer of its
    // entries: under the map's mutex when it has one. A map that has never
    // needed its mutex is held instead by a count of such readers kept in
    // the mutex's place, so reading makes no mutex; readers do not exclude
    // each other, and an operation that needs the mutex waits for them to
    // finish before it makes it. Code that runs while a readscope holds the
    // map must not call any operation of the same map. A map without a
    // mutex is not held (external synchronization).
    class readscope {
    public:
        explicit readscope(const tassoc& a) : map(a), locked(nullptr), counted(false) {
            if (!map.usemut) return;
            uintptr_t w = __atomic_load_n(&map.lockword, __ATOMIC_ACQUIRE);
            for (;;) {
                if (ismutex(w)) {
                    locked = reinterpret_cast<const mtex*>(w);
                    locked->lock();
                    return;
                }
                uintptr_t readers = w <= 1 ? 3 : w + 2;
                if (__atomic_compare_exchange_n(&map.lockword, &w, readers, false, __ATOMIC_ACQUIRE,
                                                __ATOMIC_ACQUIRE)) {
                    counted = true;
                    return;
                }
            }
        }
        ~readscope() {
            if (locked != nullptr)
                locked->unlock();
            else if (counted)
                __atomic_sub_fetch(&map.lockword, 2, __ATOMIC_RELEASE);  // the last reader leaves 1: free
        }
        readscope(const readscope&) = delete;
        readscope& operator=(const readscope&) = delete;

    private:
        const tassoc& map;
        const mtex* locked;
        bool counted;
    };

    uint32_t buckets() const { return m_max; }
    // Head of bucket i's chain. REQUIRES: the lock is held, i < buckets().
    const assocelem* head(uint32_t i) const { return table[i].value; }

    // For an owner that fills the map before any other thread can reach
    // it: find and insert without the lock (insert links a new entry at the
    // head of its chain, as enter() does). findowned gives key's bucket for
    // the insertowned of the same key. REQUIRES: no other thread can reach
    // the map yet.
    assocelem* findowned(const K& key, uint32_t& bucket) {
        bucket = bucketof(key);
        return findin(bucket, key);
    }
    void insertowned(uint32_t bucket, const K& key, V&& val) {
        scalar<assocelem*>& h = table[bucket];
        h.value = new assocelem(key, std::move(val), h.value);
        setcount(count + 1);
    }

private:
    tassoc(const tassoc&) = delete;
    tassoc& operator=(const tassoc&) = delete;

    // A power-of-two count (the usual one) takes the remainder by a mask.
    uint32_t bucketof(const K& key) const {
        uint32_t h = static_cast<uint32_t>(~key);
        return (m_max & (m_max - 1)) == 0 ? h & (m_max - 1) : h % m_max;
    }

    // The first entry of key's chain that keyeq() matches, or null.
    assocelem* find(const K& key) const { return findin(bucketof(key), key); }
    assocelem* findin(uint32_t bucket, const K& key) const {
        for (assocelem* e = table[bucket].value; e != nullptr; e = e->link) {
            if (keyeq(e->key, key)) return e;
        }
        return nullptr;
    }

    void insert(const K& key, const V& val) {
        scalar<assocelem*>& h = table[bucketof(key)];
        h.value = new assocelem(key, val, h.value);
        setcount(count + 1);
    }

    // Unlinks and destroys the record *at points to.
    void unlink(assocelem** at) {
        assocelem* e = *at;
        *at = e->link;
        delete e;
        setcount(count - 1);
    }

    // Only the thread that holds the lock (or alone owns the map) changes
    // the count, so it is stored, not added to; size() reads it unlocked.
    void setcount(uint32_t n) { __atomic_store_n(&count, n, __ATOMIC_RELAXED); }

    void advance() { lastindex = static_cast<int32_t>((static_cast<uint32_t>(lastindex) + 1) % m_max); }

    void clearunlocked() {
        for (uint32_t i = 0; i < m_max; ++i) {
            while (table[i].value != nullptr) unlink(&table[i].value);
        }
    }

    // The lock word: 0 or 1 while the map has no mutex and no readscope
    // holds it; 2n + 1 while n >= 1 readscopes hold it (and there is no
    // mutex); otherwise the map's mutex, which stays until the map goes.
    static bool ismutex(uintptr_t w) { return w != 0 && (w & 1) == 0; }

    // The map's mutex, created on first need; null for a map without one.
    mtex* lockmut() const {
        uintptr_t w = __atomic_load_n(&lockword, __ATOMIC_ACQUIRE);
        if (ismutex(w)) return reinterpret_cast<mtex*>(w);
        return usemut ? makemut() : nullptr;
    }
    // Made once no readscope holds the map. Two first uses may race: the
    // loser gives its mutex back.
    mtex* makemut() const {
        mtex* m = new mtex(false);
        uintptr_t w = __atomic_load_n(&lockword, __ATOMIC_ACQUIRE);
        for (int round = 0;;) {
            if (ismutex(w)) {
                delete m;
                return reinterpret_cast<mtex*>(w);
            }
            if (w > 1) {
                waitreaders(round++);
                w = __atomic_load_n(&lockword, __ATOMIC_ACQUIRE);
                continue;
            }
            if (__atomic_compare_exchange_n(&lockword, &w, reinterpret_cast<uintptr_t>(m), false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                return m;
        }
    }
    // Readers hold the map for as long as a walk takes: yield at first,
    // then sleep between looks.
    static void waitreaders(int round) {
        if (round < 64) {
            sched_yield();
            return;
        }
        timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
    }

    mutable uintptr_t lockword;
    bool usemut;
    uint32_t m_max;
    scalar<assocelem*>* table;
    uint32_t count;
    int32_t lastindex;

    PN_POOLED_ALLOC_TAG(tassoc, "tassoc")
};
