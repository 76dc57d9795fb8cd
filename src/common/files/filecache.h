// A byte container seen through four 4096-byte buffers: small scattered
// reads and writes of another container become whole-page reads, and
// written pages go back to it only when evicted (least recently used
// first) or when the cache goes. The base's size must be a multiple of
// 4096.
//
// Threads: the cache's mutex guards its buffers. The use counter that picks
// the page to evict is shared by all caches without a lock; a race only
// changes which page goes.
#pragma once

#include "common/files/fileref.h"
#include "common/memory/safepool.h"
#include "common/threads/mtex.h"

class filecache : public filebase {
public:
    // ---- types ----
    static constexpr int numbufs = 4;
    static constexpr int bufsize = 4096;

    struct buffer {
        char* data = nullptr;
        int offset = -1;  // the base offset held; -1 when empty
        unsigned accessgen = 0;
        bool dirty = false;
    };

    // ---- construction ----
    explicit filecache(const fileref& base);
    // Writes the dirty pages back.
    ~filecache() override;

    // ---- shape ----
    ustring desc() const override { return ustring("filecache"); }
    bool contiguous() const override { return false; }
    char* start() override;
    const char* start() const override;
    char& operator[](int i) override;

    // ---- bytes ----
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override;
    void getslice(int offset, int size, void* res) const override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;

    // ---- sizes ----
    // size rounded up to a multiple of 4096.
    static int roundsize(int size);
    // The part of a request at offset that lies in one page.
    static int splitslice(int offset, int size);

    int gethits() const { return hits; }
    int getmisses() const { return misses; }

    // The use counter of all caches.
    static int generation;

private:
    // The buffer holding the page of offset (read in, evicting the least
    // recently used, when none does); returns the address of offset in it.
    char* findslice(int offset, int size, bool iswrite) const;
    void writeback(buffer& b) const;

    mtex mut;
    fileref base;
    mutable buffer table[numbufs];
    mutable int hits;
    mutable int misses;

    PN_POOLED_ALLOC(filecache)
};
