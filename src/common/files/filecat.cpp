/*
 * Presents a list of other containers as one byte container. Each part in vect is stored with off,
 * the offset of its first byte in the whole, and fsize is the running total, so parts lie back to
 * back in order. find binary-searches that list, and eachoverlap walks the parts a range touches.
 * The slice methods use eachoverlap, handing a fully covered part whole and a partly covered one a
 * slice. append keeps the layout: it flattens containers with children, and it refuses totals past
 * 32-bit offsets.
 */
#include "common/files/filecat.h"

#include <climits>
#include <cstring>

#include "common/log/debug.h"
#include "common/net/iovector.h"

namespace {

char scratchbyte;

}  // namespace

// Only capacity is reserved: no parts exist until append.
filecat::filecat(int initialcapacity) : vect(static_cast<size_t>(initialcapacity > 0 ? initialcapacity : 0)) {}

ustring filecat::desc() const {
    std::string parts;
    for (size_t i = 0; i < vect.size(); ++i) {
        if (i > 0) {
            parts += ',';
        }
        parts += vect[i].fil.isnull() ? "<null>" : vect[i].fil.desc().tostr();
    }
    return ustring::sprintf("filecat(offset=%s, size=%d data=[%s]", offset().image().tostr(), fsize, parts.c_str());
}

char* filecat::start() {
    PN_VERIFY(false);
    return nullptr;
}

const char* filecat::start() const {
    PN_VERIFY(false);
    return nullptr;
}

void filecat::addhash(lowhash& h) const {
    for (const vectelem& e : vect) {
        e.fil.addhash(h);
    }
}

void filecat::getdata(void* res) const {
    for (const vectelem& e : vect) {
        // Each part writes at its own offset, so res must hold all fsize bytes.
        e.fil.getdata(static_cast<char*>(res) + e.off);
    }
}

void filecat::setdata(const void* src) {
    for (vectelem& e : vect) {
        e.fil.setdata(static_cast<const char*>(src) + e.off);
    }
}

void filecat::clrdata() {
    for (vectelem& e : vect) {
        e.fil.clrdata();
    }
}

// Returns the index of the part containing offset. Example: with parts of 10 and 20 bytes at
// offsets 0 and 10, offset 15 tests mid 1 and finds 10 <= 15 < 30, giving 1. An offset outside
// every part fails PN_VERIFY and gives 0.
int filecat::find(int offset) const {
    size_t lo = 0;
    size_t hi = vect.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const vectelem& e = vect[mid];
        if (offset < e.off) {
            hi = mid;
        } else if (static_cast<int64_t>(offset) >= static_cast<int64_t>(e.off) + e.fil.size()) {
            lo = mid + 1;
        } else {
            return static_cast<int>(mid);
        }
    }
    PN_VERIFY(false);
    return 0;
}

template <class F>
void filecat::eachoverlap(int offset, int size, F op) const {
    int done = 0;
    for (size_t i = static_cast<size_t>(find(offset)); i < vect.size() && done < size; ++i) {
        const vectelem& e = vect[i];
        const int64_t from = offset > e.off ? offset : e.off;
        const int64_t end = static_cast<int64_t>(offset) + size;
        const int64_t partend = static_cast<int64_t>(e.off) + e.fil.size();
        const int64_t to = end < partend ? end : partend;
        // Skips parts of size 0, which add no bytes.
        if (from >= to) {
            continue;
        }
        const int n = static_cast<int>(to - from);
        op(e, static_cast<int>(from - e.off), n, static_cast<int>(from - offset));
        done += n;
    }
}

void filecat::getslice(int offset, int size, void* res) const {
    if (size == 0) {
        return;
    }
    const bool ok = inrange(offset, size, fsize);
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= size()", __FILE__, __LINE__);
    if (!ok) {
        // Zeros for what lies outside, the parts' bytes for what lies in.
        readclamped(offset, size, fsize, res,
                    [this](int64_t from, int n, char* to) { getslice(static_cast<int>(from), n, to); });
        return;
    }
    char* out = static_cast<char*>(res);
    eachoverlap(offset, size, [out](const vectelem& e, int partoff, int n, int at) {
        // A part covered from its first to its last byte is copied with getdata, not getslice.
        if (partoff == 0 && n == e.fil.size()) {
            e.fil.getdata(out + at);
        } else {
            e.fil.getslice(partoff, n, out + at);
        }
    });
}

void filecat::setslice(int offset, int size, const void* src) {
    if (size == 0) {
        return;
    }
    const bool ok = inrange(offset, size, fsize);
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= size()", __FILE__, __LINE__);
    if (!ok) {
        return;
    }
    const char* in = static_cast<const char*>(src);
    eachoverlap(offset, size, [in](const vectelem& e, int partoff, int n, int at) {
        // Copies the handle so the non-const setters can be called from this const walk.
        fileref part = e.fil;
        if (partoff == 0 && n == part.size()) {
            part.setdata(in + at);
        } else {
            part.setslice(partoff, n, in + at);
        }
    });
}

void filecat::clrslice(int offset, int size) {
    if (size == 0) {
        return;
    }
    const bool ok = inrange(offset, size, fsize);
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= size()", __FILE__, __LINE__);
    if (!ok) {
        return;
    }
    eachoverlap(offset, size, [](const vectelem& e, int partoff, int n, int) {
        fileref part = e.fil;
        if (partoff == 0 && n == part.size()) {
            part.clrdata();
        } else {
            part.clrslice(partoff, n);
        }
    });
}

char& filecat::operator[](int i) {
    const bool ok = i >= 0 && i < fsize;
    PN_VERIFY(i >= 0 && i < fsize);
    if (!ok) {
        // An out-of-range index gets a shared scratch byte, not a part's byte.
        return scratchbyte;
    }
    vectelem& e = vect[static_cast<size_t>(find(i))];
    return e.fil[i - e.off];
}

int filecat::sizecontig(int i) const {
    if (i < 0 || i >= fsize) {
        return 0;
    }
    const vectelem& e = vect[static_cast<size_t>(find(i))];
    // Counts only the part holding i, so a run never crosses a part boundary.
    return e.fil.sizecontig(i - e.off);
}

fileref filecat::makeslice(int offset, int size) {
    if (size == 0) {
        return fileref();
    }
    const bool ok = inrange(offset, size, fsize);
    debug::verify(ok, "offset >= 0 && size >= 0 && offset + size <= size()", __FILE__, __LINE__);
    if (!ok) {
        return fileref();
    }
    // Example: with parts of 10 and 20 at offsets 0 and 10, offset 5 and size 20 give first 0 and
    // last find(24) = 1. The result joins part 0's slice (5, 5) with part 1's slice (0, 15).
    const int first = find(offset);
    const int last = find(offset + size - 1);
    const vectelem& a = vect[static_cast<size_t>(first)];
    if (first == last) {
        // A range inside one part is that part's own slice, with no new concatenation.
        return a.fil.makeslice(offset - a.off, size);
    }
    fileref res;
    res.initcat(last - first + 1);
    res.append(a.fil.makeslice(offset - a.off, a.fil.size() - (offset - a.off)));
    for (int i = first + 1; i < last; ++i) {
        res.append(vect[static_cast<size_t>(i)].fil);
    }
    const vectelem& z = vect[static_cast<size_t>(last)];
    res.append(z.fil.makeslice(0, offset + size - z.off));
    return res;
}

void filecat::append(const void* elem, int length) {
    if (length == 0) {
        return;
    }
    const bool ok = length > 0 && elem != nullptr;
    PN_VERIFY(length > 0 && elem != nullptr);
    if (!ok) {
        return;
    }
    fileref part;
    // Wraps the bytes in a memory container and adds it as a part.
    part.initmem(elem, static_cast<size_t>(length));
    append(part);
}

void filecat::append(const fileref& f) {
    const int n = f.size();
    if (n <= 0) {
        return;
    }
    // Appending itself would add its own parts while walking them. The count is taken first, so
    // each current part is added once more and the size doubles.
    if (f.getbase() == this) {
        // Its own parts, as they are now.
        const size_t parts = vect.size();
        for (size_t i = 0; i < parts; ++i) {
            append(fileref(vect[i].fil));
        }
        return;
    }
    const int kids = f.numchildren();
    // A container with children is added child by child, so nested concatenations become this
    // one's parts.
    if (kids > 0) {
        for (int i = 0; i < kids; ++i) {
            append(f.getchild(i));
        }
        return;
    }
    // Offsets are 32-bit: a total beyond that is refused.
    const bool ok = static_cast<int64_t>(fsize) + n <= INT_MAX;
    debug::verify(ok, "fsize + f.size() <= 2147483647", __FILE__, __LINE__);
    if (!ok) {
        return;
    }
    vectelem e;
    e.fil = f;
    // The new part starts where the previous total ended, which keeps find's ordering valid.
    e.off = fsize;
    vect.push_back(e);
    fsize += n;
}

int filecat::numchildren() const {
    PN_VERIFY(vect.size() <= 2147483647);
    return static_cast<int>(vect.size());
}

int filecat::totchildren() const {
    int n = 0;
    for (const vectelem& e : vect) {
        n += e.fil.totchildren();
    }
    return n;
}

fileref filecat::getchild(int i) const {
    const bool ok = i >= 0 && static_cast<size_t>(i) < vect.size();
    PN_VERIFY(i >= 0 && i < numchildren());
    return ok ? vect[static_cast<size_t>(i)].fil : fileref();
}

bool filecat::contigchildren() const {
    for (const vectelem& e : vect) {
        if (!e.fil.contigchildren()) {
            return false;
        }
    }
    return true;
}

void filecat::push(iovector& iov) const {
    for (const vectelem& e : vect) e.fil.push(iov);
}

// Pushes parts start to start+length-1 and returns their total bytes. Returns 0 after a failed
// check.
int filecat::push(iovector& iov, unsigned int start, unsigned int length) const {
    const bool ok = start < vect.size() && static_cast<size_t>(start) + length <= vect.size();
    debug::verify(start < vect.size(), "start < vect.size()", __FILE__, __LINE__);
    debug::verify(static_cast<size_t>(start) + length <= vect.size(), "start+length <= vect.size()", __FILE__,
                  __LINE__);
    if (!ok) return 0;
    int n = 0;
    for (unsigned int i = start; i < start + length; ++i) {
        vect[i].fil.push(iov);
        n += vect[i].fil.size();
    }
    return n;
}

void filecat::graphimage(ustring& image) const {
    image = ustring::sprintf("cat %d %d", fsize, static_cast<int>(vect.size()));
}

void filecat::graphcolor(ustring& color) const { color = ustring("red"); }

void filecat::graphchildren(const graphcontext& ctx) const {
    for (const vectelem& e : vect) {
        if (!e.fil.isnull()) {
            graphchild(ctx, e.fil.getbase(), "black", "");
        }
    }
}
