/*
 * Turns a list of regions, each a section kind and the offset where it ends, into a little-endian
 * buffer and back, and answers range queries over that list. A region starts where the one before
 * it ends, the first at zero, so every query depends on list order. find scans forward or backward
 * for a section, and findrange, rangesize and offattrsrange build on it. Errors go to Out when it
 * exists, else to the debug log.
 */
#include "common/files/data_regions.h"

#include <cstdint>
#include <cstring>

#include "common/log/debug.h"
#include "common/log/output.h"

namespace data_regions {

namespace {

// Layout: a 4-byte count, then per region one kind byte and an 8-byte end, so two regions take 4 +
// 2 * 9 = 22 bytes.
constexpr int64_t headsize = 4;
constexpr int64_t entrysize = 9;

void report(const char* text) {
    if (Out != nullptr) {
        Out->msg(SEV_ERR, "%s", text);
    } else {
        debug::error("%s", text);
    }
}

// Writes the lowest byte first, so 0x0102 in 4 bytes becomes 02 01 00 00; getle reverses this.
void putle(unsigned char* to, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) to[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t getle(const unsigned char* from, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(from[i]) << (8 * i);
    return v;
}

// The index of the first (or last) region of `section`, -1 when none.
int64_t find(const endoffsets_t& offsets, section_t section, bool fromend) {
    const int64_t n = static_cast<int64_t>(offsets.size());
    for (int64_t k = 0; k < n; ++k) {
        const int64_t i = fromend ? n - 1 - k : k;
        if (offsets[static_cast<size_t>(i)].first == section) return i;
    }
    return -1;
}

fileoffset startof(const endoffsets_t& offsets, int64_t i) {
    // Region i begins at the end of region i-1; with ends 10 and 25, region 1 spans 10 to 25.
    return i == 0 ? fileoffset::zero : offsets[static_cast<size_t>(i - 1)].second;
}

}  // namespace

fileref flatten(const endoffsets_t& offsets) {
    const int64_t n = static_cast<int64_t>(offsets.size());
    const int64_t total = headsize + entrysize * n;
    fileref res;
    res.initmem(static_cast<size_t>(total));
    unsigned char* p = reinterpret_cast<unsigned char*>(res.start());
    int64_t at = 0;
    putle(p, static_cast<uint32_t>(n), 4);
    at += headsize;
    for (const auto& region : offsets) {
        p[at] = static_cast<unsigned char>(region.first);
        putle(p + at + 1, static_cast<uint64_t>(static_cast<int64_t>(region.second)), 8);
        at += entrysize;
    }
    // Checks that the entries filled the buffer exactly; the buffer is returned either way.
    if (at != res.size()) {
        report("data_regions::flatten(const endoffsets_t &) offset error after generation of buffer");
    }
    return res;
}

bool inflate(const fileref& buf, endoffsets_t& endoffsets) {
    // The 4-byte count must be present; an empty list is a 4-byte buffer with count 0.
    if (buf.isnull() || buf.size() <= 3) {
        report("data_regions::inflate called with insufficient data");
        return false;
    }
    unsigned char head[4];
    buf.getslice(0, 4, head);
    // The count is read as signed, so bytes FF FF FF FF are refused as a negative count.
    const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(getle(head, 4)));
    if (n < 0) {
        report("data_regions::inflate called with data indicating a negative count");
        return false;
    }
    // In 64 bits a count near the 32-bit limit cannot wrap into a size
    // that matches a short buffer.
    if (static_cast<int64_t>(buf.size()) != headsize + entrysize * static_cast<int64_t>(n)) {
        report("data_regions::inflate called with wrong sized data buffer");
        return false;
    }
    endoffsets_t res;
    res.reserve(static_cast<size_t>(n));
    unsigned char entry[entrysize];
    for (int32_t i = 0; i < n; ++i) {
        // Entry i starts at byte 4 + 9 * i.
        buf.getslice(static_cast<int>(headsize + entrysize * i), static_cast<int>(entrysize), entry);
        const section_t kind = static_cast<section_t>(entry[0]);
        const int64_t end = static_cast<int64_t>(getle(entry + 1, 8));
        res.emplace_back(kind, fileoffset(end));
    }
    // The result is swapped in only after every entry is read, so endoffsets is unchanged on
    // failure.
    endoffsets.swap(res);
    return true;
}

bool findrange(const endoffsets_t& offsets, section_t section, bool fromend, fileoffset& startbyte,
               fileoffset& endbyte) {
    const int64_t i = find(offsets, section, fromend);
    if (i < 0) return false;
    startbyte = startof(offsets, i);
    endbyte = offsets[static_cast<size_t>(i)].second;
    return true;
}

fileoffset rangesize(const endoffsets_t& offsets, section_t section, bool fromend) {
    fileoffset startbyte = fileoffset::zero;
    fileoffset endbyte = fileoffset::zero;
    // When the section is absent, both ends stay zero and the size is zero.
    findrange(offsets, section, fromend, startbyte, endbyte);
    // Ends from a record need not rise; wrap rather than overflow.
    return fileoffset(static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(endbyte)) -
                                           static_cast<uint64_t>(static_cast<int64_t>(startbyte))));
}

bool offattrsrange(const endoffsets_t& offsets, fileoffset& startbyte, fileoffset& endbyte) {
    const int64_t first = find(offsets, header, false);
    const int64_t last = find(offsets, header, true);
    if (first < 0) return false;
    // Two header regions with the same end count as one.
    if (offsets[static_cast<size_t>(first)] == offsets[static_cast<size_t>(last)]) return false;
    // Spans from zero to the start of the last header region, so everything before that region is
    // covered.
    startbyte = fileoffset::zero;
    endbyte = startof(offsets, last);
    return true;
}

ustring image_endoffsets(const endoffsets_t& endoffsets) {
    ustring res;
    for (const auto& region : endoffsets) {
        const ustring end = region.second.image();
        // Appends " kind:end" for each region, so the result starts with a space, e.g. " 2:"
        // followed by the end's image.
        res = ustring::sprintf("%s %d:%s", res.tostr(), static_cast<int>(region.first), end.tostr());
    }
    return res;
}

}  // namespace data_regions
