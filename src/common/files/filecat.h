// Concatenations: a sequence of containers that reads as one, sharing the
// parts it holds (a control-message frame is its header and its body). The
// parts lie in order without gaps; none is empty and none is itself a
// concatenation, since appending one adds its parts.
//
// Threads: the part list is not guarded; one thread appends at a time and
// no other reads meanwhile. The parts lock (or not) as their kinds say.
#pragma once

#include "common/files/fileref.h"
#include "common/memory/ortle.h"

class filecat : public filebase {
public:
    // Empty, with room for `initialcapacity` parts.
    explicit filecat(int initialcapacity);

    ustring desc() const override;
    bool contiguous() const override { return false; }
    // Refused: a concatenation has no one block (make it contiguous first).
    char* start() override;
    const char* start() const override;
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override;
    // Ranges outside the concatenation are refused (reads give zeros).
    void getslice(int offset, int size, void* res) const override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;
    char& operator[](int i) override;
    int sizecontig(int i) const override;
    bool allzeros() const override { return false; }
    // One part's own slice when the range lies in one part, else a new
    // concatenation of the pieces; a size of 0 gives a null handle.
    fileref makeslice(int offset, int size) override;
    using filebase::makeslice64;
    using filebase::append;
    // A copy of the bytes as one new part.
    void append(const void* elem, int length) override;
    // Shares f as one part, or each of its parts in order.
    void append(const fileref& f) override;
    int numchildren() const override;
    int totchildren() const override;
    fileref getchild(int i) const override;
    bool contigchildren() const override;
    // Each part's pieces, in order.
    void push(iovector& iov) const override;
    // Parts `start` to start + length - 1 (they must exist); their bytes.
    int push(iovector& iov, unsigned int start, unsigned int length) const override;
    void graphimage(ustring& image) const override;
    void graphcolor(ustring& color) const override;
    void graphchildren(const graphcontext& ctx) const override;

private:
    class vectelem {
    public:
        fileref fil;  // one part
        int off;      // where it starts in the concatenation

        PN_POOLED_ALLOC_TAG(vectelem, "vectelem")
    };

    // The index of the part holding byte `offset`; an offset in no part
    // fails a verification and gives 0.
    int find(int offset) const;
    // Applies `op(part, partoffset, n, done)` to each part's overlap with
    // [offset, offset + size), in order; `done` counts the bytes before.
    template <class F>
    void eachoverlap(int offset, int size, F op) const;

    ortle::vector<vectelem> vect;

    PN_POOLED_ALLOC(filecat)
};
