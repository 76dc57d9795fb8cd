// Fixed-record lists.
#include "common/records/listbase.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "common/log/debug.h"

namespace {

// Reads the first 64 bytes at p as a list header; every caller must already know that p holds at
// least that many bytes.
const LIST_HDR_T* hdrof(const char* p) { return reinterpret_cast<const LIST_HDR_T*>(p); }

// The largest list the server exchanges: one byte short of LIST_MAX_SIZE.
constexpr uint64_t largest = LIST_MAX_SIZE - 1;

}  // namespace

// ---- name range ------------------------------------------------------------------

ustring MSGX_RANGE_T::image() const {
    // Each name is printed through its own image(); maxRec and flags are cast to int, so a flags
    // value with bit 31 set prints as a negative number.
    return ustring::sprintf("start: %s,  stop: %s,  maxrec: %d,  flags: %d", start.image().tostr(),
                            stop.image().tostr(), static_cast<int>(maxRec), static_cast<int>(flags));
}

// ---- construction ------------------------------------------------------------------

listbase::listbase() : hdr(nullptr), table(nullptr) {}

listbase::listbase(unsigned maxrecords, unsigned recSize, unsigned version) : hdr(nullptr), table(nullptr) {
    // A zero record count returns an undefined list with no trace, unlike the size errors below.
    if (maxrecords == 0)
        return;
    // The product is formed in 64 bits so it cannot wrap. For example, 100 slots of 16 bytes give
    // 64 + 1600 = 1664 bytes and pass, while 4096 slots of 16 bytes give 65600 bytes and are
    // refused.
    const uint64_t total = sizeof(LIST_HDR_T) + uint64_t{maxrecords} * recSize;
    if (recSize < sizeof(listrec) || total > largest) {
        debug::error("listbase::listbase  invalid list size  (recMax %u  recSize %u)", maxrecords, recSize);
        return;
    }
    buf.initmem(static_cast<size_t>(total));
    // Zeroing clears every slot's used bit and sets recCnt, type, depth and the times to 0, so the
    // new list counts 0 records.
    buf.clrdata();
    LIST_HDR_T* h = reinterpret_cast<LIST_HDR_T*>(buf.start());
    h->sol = LIST_SOL;
    h->version = version;
    h->hdrSize = sizeof(LIST_HDR_T);
    h->recSize = recSize;
    h->recMax = maxrecords;
    // Re-runs the legality test on the new bytes and points hdr and table into them; type 0 is
    // accepted because it is below LIST_TYPE_LIMIT.
    map();
}

listbase::listbase(const char* image) : hdr(nullptr), table(nullptr) {
    // Without a length, the size of the copy is taken from the header alone, so image must really
    // hold that many bytes.
    if (image != nullptr && isLegal(image, LIST_MAX_SIZE))
        cpyfrom(image);
}

listbase::listbase(const char* image, size_t len) : hdr(nullptr), table(nullptr) {
    // The extra length test refuses an image whose header claims more bytes than len.
    if (image != nullptr && isLegal(image, LIST_MAX_SIZE, len))
        cpyfrom(image, len);
}

listbase::listbase(const listbase& o) : hdr(nullptr), table(nullptr) { cpyfrom(o); }

listbase& listbase::operator=(const listbase& o) {
    // Guards self-assignment, where cpyfrom would otherwise adopt this object's own image.
    if (this != &o)
        cpyfrom(o);
    return *this;
}

listbase::~listbase() = default;

void listbase::clr() {
    // Clearing the pointers makes isdefined() false even if the buffer keeps some state after
    // free().
    hdr = nullptr;
    table = nullptr;
    buf.free();
}

bool listbase::map() {
    // Both the header fields and the real buffer length are checked, so a header that claims more
    // than the buffer holds is refused.
    if (buf.isnull() || !buf.contiguous() || !isLegal(buf.start(), LIST_MAX_SIZE, static_cast<size_t>(buf.size()))) {
        clr();
        return false;
    }
    hdr = reinterpret_cast<LIST_HDR_T*>(buf.start());
    // The table starts hdrSize bytes in, so a header longer than 64 bytes is stepped over rather
    // than read as records.
    table = buf.start() + hdr->hdrSize;
    return true;
}

bool listbase::map(const char* src) {
    // A null source goes to the length-checked form with length 0, which fails and leaves the list
    // undefined.
    if (src == nullptr)
        return map(src, 0);
    // The length passed on comes from src's own header, so the length check there cannot catch a
    // short buffer.
    return map(src, static_cast<size_t>(imagesize(src)));
}

bool listbase::map(const char* src, size_t len) {
    debug::msg("%s  begin  %s  %s", "listbase::map", "", "");
    // Clearing first releases any earlier bytes, so a failed map() leaves the list undefined
    // rather than keeping the old one.
    clr();
    bool ok = false;
    if (src != nullptr && isLegal(src, LIST_MAX_SIZE, len)) {
        // Legal images are at most 65535 bytes, so the size fits an int.
        buf.initmemview(const_cast<char*>(src), static_cast<int>(imagesize(src)));
        // map() checks the borrowed view again against its own size and sets hdr and table, or
        // clears it.
        ok = map();
    }
    debug::msg("%s  end    %s  %s", "listbase::map", "", "");
    return ok;
}

// ---- queries ------------------------------------------------------------------------

unsigned listbase::size() const {
    // A defined list has passed the legality test, so this 64-bit size is at most 65535 and fits
    // an unsigned.
    return isdefined() ? static_cast<unsigned>(imagesize(reinterpret_cast<const char*>(hdr))) : 0u;
}

unsigned listbase::extractSize(unsigned maxRec) const {
    if (!isdefined())
        return 0;
    // maxRec 0 means no cap. With recCnt 5 and recSize 16, maxRec 3 gives 64 + 3×16 = 112 bytes,
    // and maxRec 0 gives 64 + 5×16 = 144.
    const unsigned n = maxRec == 0 ? cnt() : std::min(cnt(), maxRec);
    return hdr->hdrSize + n * hdr->recSize;
}

listrec* listbase::idx2rec(unsigned idx) {
    // The bound is recMax, not recCnt, so free slots beyond the count can still be reached.
    if (!isdefined() || idx >= hdr->recMax)
        return nullptr;
    // The offset is computed in size_t so idx × recSize does not wrap in 32 bits.
    return reinterpret_cast<listrec*>(table + size_t{idx} * hdr->recSize);
}

const listrec* listbase::idx2rec(unsigned idx) const { return const_cast<listbase*>(this)->idx2rec(idx); }

// ---- legality -------------------------------------------------------------------------

uint64_t listbase::imagesize(const char* p) {
    const LIST_HDR_T* h = hdrof(p);
    // Widened to 64 bits: recMax 0x10000 times recSize 0x10000 would wrap to 0 in 32 bits, but
    // here it gives 2^32 + 64, which the legality test refuses.
    return uint64_t{h->hdrSize} + uint64_t{h->recMax} * h->recSize;
}

bool listbase::isLegal(unsigned maxBytes) const {
    return !buf.isnull() && buf.contiguous() && isLegal(buf.start(), maxBytes, static_cast<size_t>(buf.size()));
}

bool listbase::isLegal(const char* image, unsigned maxBytes) {
    if (image == nullptr)
        return false;
    const LIST_HDR_T* h = hdrof(image);
    // recSize of at least 4 lets every slot hold the flags word, and recMax must not be 0.
    if (h->sol != LIST_SOL || h->hdrSize < sizeof(LIST_HDR_T) || h->recSize < sizeof(listrec) || h->recMax == 0)
        return false;
    // A count above recMax is refused because the used records could not all fit in the slots.
    if (h->type >= LIST_TYPE_LIMIT || h->recMax < h->recCnt)
        return false;
    const uint64_t total = imagesize(image);
    // Both limits apply, so passing maxBytes above 65535 still cannot admit an image of 65536
    // bytes or more.
    return total <= maxBytes && total <= largest;
}

bool listbase::isLegal(const char* image, unsigned maxBytes, size_t len) {
    // Lengths under 64 are refused before any header field is read.
    if (image == nullptr || len < sizeof(LIST_HDR_T))
        return false;
    return isLegal(image, maxBytes) && imagesize(image) <= len;
}

// ---- records --------------------------------------------------------------------------

bool listbase::get(listrec& out, unsigned idx) const {
    const listrec* r = idx2rec(idx);
    if (r == nullptr)
        return false;
    // Copies the whole slot, not just the listrec head, so out must be a full record of recSize
    // bytes.
    std::memcpy(static_cast<void*>(&out), r, hdr->recSize);
    return true;
}

void listbase::incRecCnt() {
    if (!isdefined())
        return;
    hdr->recCnt = hdr->recCnt + 1;
    // Only backup (root-hash) lists are clamped to recMax; for other types the count rises by one
    // each call.
    if (hdr->type == LIST_TYPE_BACKUP && hdr->recCnt > hdr->recMax) {
        debug::bt_msg("listbase::incRecCnt roothash list recCnt(%u) exceeds the max value,set it to max.",
                      static_cast<unsigned>(hdr->recCnt));
        hdr->recCnt = hdr->recMax;
    }
}

void listbase::decRecCnt() {
    // The count never goes below 0, even when a free slot is released again.
    if (isdefined() && hdr->recCnt > 0)
        hdr->recCnt = hdr->recCnt - 1;
}

void listbase::modFlag(listrec& rec, unsigned newFlags) {
    const bool was = rec.isused();
    // Only the used bit decides counting; other bits may change freely.
    const bool now = (newFlags & LIST_FLG_USED) != 0;
    // The count moves only on a transition: marking a used slot used again, or a free slot free
    // again, leaves recCnt alone.
    if (!was && now)
        incRecCnt();
    else if (was && !now)
        decRecCnt();
    rec.flags = newFlags;
}

bool listbase::set(const listrec& rec, unsigned idx) {
    listrec* slot = idx2rec(idx);
    if (slot == nullptr) {
        debug::error("listbase:set  empty table or invalid parameter  %d", static_cast<int>(idx));
        return false;
    }
    // The count is adjusted from the slot's old flags before the bytes are overwritten; after the
    // copy the old flags are gone.
    modFlag(*slot, rec.flags);
    // When rec is the slot itself, only the count bookkeeping runs and no bytes are copied.
    if (slot != &rec)
        std::memmove(static_cast<void*>(slot), &rec, hdr->recSize);
    return true;
}

bool listbase::append(const listrec& rec) {
    if (!isdefined()) {
        debug::error("listbase::append  List is not defined (no space allocated)");
        return false;
    }
    // A full list refuses with a plain trace message, not an error.
    if (hdr->recCnt >= hdr->recMax) {
        debug::msg("listbase::append  list full");
        return false;
    }
    // Append assumes the used records are packed at 0..recCnt−1. After add() or del() leave gaps,
    // slot recCnt can already be used, and the append is then refused.
    if (idx2rec(hdr->recCnt)->isused()) {
        debug::error("listbase::append  record used idx=%d", static_cast<int>(hdr->recCnt));
        return false;
    }
    // A record without the used bit reports success but stores nothing, so recCnt stays the same.
    if (!rec.isused())
        return true;
    return set(rec, hdr->recCnt);
}

bool listbase::add(const listrec& rec) {
    if (!isdefined()) {
        debug::error("listbase::add  List is not defined (no space allocated)");
        return false;
    }
    // Scans from slot 0 and takes the first free slot, so gaps left by del() are filled before the
    // end of the table.
    for (unsigned i = 0; i < hdr->recMax; ++i) {
        if (idx2rec(i)->isused())
            continue;
        // set() marks the slot used through modFlag, which raises recCnt by one.
        return rec.isused() ? set(rec, i) : true;
    }
    debug::error("listbase::add  list full");
    return false;
}

bool listbase::del(listrec& rec) {
    if (!isdefined())
        return false;
    // Clearing the flags through modFlag lowers recCnt by one if the slot was used, before its
    // bytes are wiped.
    modFlag(rec, 0);
    std::memset(static_cast<void*>(&rec), 0, hdr->recSize);
    return true;
}

void listbase::empty() {
    if (!isdefined())
        return;
    // Every slot is zeroed, including the used bits; the rest of the header, apart from the count,
    // is kept.
    std::memset(table, 0, size_t{hdr->recMax} * hdr->recSize);
    hdr->recCnt = 0;
}

bool listbase::flagOp(unsigned mask, unsigned idx, unsigned op) {
    listrec* slot = idx2rec(idx);
    if (slot == nullptr) {
        debug::error("listbase::flagOp  invalid parameters (idx = %d) or invalid list (%p, %p)", static_cast<int>(idx),
                     static_cast<void*>(hdr), static_cast<void*>(table));
        return false;
    }
    // The new flags are computed on a copy so that modFlag can compare them with the slot's old
    // flags.
    uint32_t f = slot->flags;
    switch (op) {
    // An AND mask without bit 0, such as LIST_FLG_MASK_REMOVE, clears the used bit and so removes
    // the record from the count.
    case LIST_FLG_OP_AND: f &= mask; break;
    case LIST_FLG_OP_OR: f |= mask; break;
    case LIST_FLG_OP_SET: f = mask; break;
    // An unknown op leaves the slot and the count unchanged.
    default: debug::error("listbase::flagOp  invalid parameter"); return false;
    }
    modFlag(*slot, f);
    return true;
}

unsigned listbase::resize(unsigned newmax) {
    (void)newmax;
    debug::error("listbase::resize  Not implemented yet");
    // The list is left unchanged. For a 100 × 16 list this returns 64 + 1664 = 1728.
    return (isdefined() ? uint32_t{hdr->hdrSize} : 0u) + static_cast<unsigned>(buf.size());
}

// ---- copies -----------------------------------------------------------------------------

bool listbase::cpyto(char* dest) const {
    if (!isdefined() || dest == nullptr)
        return false;
    // The header and all recMax slots are written, free ones included; extract() writes only the
    // used ones.
    std::memcpy(dest, hdr, size());
    return true;
}

bool listbase::cpyto(fileref& dest) const {
    if (!isdefined())
        return false;
    // The buffer takes the size() bytes starting at the header.
    dest.initmem(hdr, size());
    return true;
}

bool listbase::cpyto(listbase& dest) const { return dest.cpyfrom(*this); }

bool listbase::cpyfromchecked(const char* src, uint64_t total) {
    const LIST_HDR_T* h = hdrof(src);
    // A header too large to be a list is refused, with a trace of its recMax and recSize.
    if (total > largest) {
        debug::error("listbase::cpyfrom  Exceeded maximum list size  (recMax %u  recSize %u)",
                     static_cast<unsigned>(h->recMax), static_cast<unsigned>(h->recSize));
        clr();
        return false;
    }
    // Built aside first: src may lie in the own bytes.
    fileref copy;
    copy.initmem(src, static_cast<size_t>(total));
    clr();
    buf = copy;
    // map() applies the legality test to the copy; an illegal image ends undefined.
    return map();
}

bool listbase::cpyfrom(const char* src) {
    if (src == nullptr) {
        debug::error("listbase::cpyfrom  failed");
        clr();
        return false;
    }
    return cpyfromchecked(src, imagesize(src));
}

bool listbase::cpyfrom(const char* src, size_t len) {
    if (src == nullptr || len < sizeof(LIST_HDR_T)) {
        debug::error("listbase::cpyfrom  failed");
        clr();
        return false;
    }
    const uint64_t total = imagesize(src);
    // Images that fit within the limit but claim more bytes than len are refused here; oversized
    // totals go on to be refused in cpyfromchecked.
    if (total <= largest && total > len) {
        debug::error("listbase::cpyfrom  list of %lu bytes in an image of %lu bytes", static_cast<unsigned long>(total),
                     static_cast<unsigned long>(len));
        clr();
        return false;
    }
    return cpyfromchecked(src, total);
}

bool listbase::cpyfrom(const fileref& src) {
    if (src.isnull()) {
        debug::error("listbase::cpyfrom  failed");
        clr();
        return false;
    }
    if (src.contiguous())
        return cpyfrom(src.start(), static_cast<size_t>(src.size()));
    fileref flat;
    // A non-contiguous buffer is first flattened into one block so the header and records can be
    // read in place.
    flat.initmem(src);
    return cpyfrom(flat.start(), static_cast<size_t>(flat.size()));
}

bool listbase::cpyfrom(const listbase& src) {
    if (!src.isdefined()) {
        clr();
        return false;
    }
    // src.size() serves as the length, so a defined source always passes the fit test.
    return cpyfrom(reinterpret_cast<const char*>(src.hdr), src.size());
}

// ---- extract, append, sort ---------------------------------------------------------------

bool listbase::extract(char* dest, unsigned maxRec, bool head) {
    if (!isdefined() || dest == nullptr)
        return false;
    const unsigned recsz = hdr->recSize;
    // The output holds at most this many records, even if the slots contain more used ones.
    const unsigned outmax = maxRec == 0 ? cnt() : std::min(cnt(), maxRec);
    std::memcpy(dest, hdr, hdr->hdrSize);
    LIST_HDR_T* out = reinterpret_cast<LIST_HDR_T*>(dest);
    // The copied header is rewritten to describe the packed output: recMax becomes the output
    // capacity and recCnt is set below.
    out->recMax = outmax;
    out->recCnt = 0;
    char* outtable = dest + hdr->hdrSize;
    // A count of 0 leaves no room, whatever the slots claim.
    if (outmax == 0)
        return true;
    // Output slots are zeroed so any position that stays unwritten reads as free.
    std::memset(outtable, 0, size_t{outmax} * recsz);

    unsigned pos = 0;
    unsigned filled = 0;
    for (unsigned i = 0; i < hdr->recMax; ++i) {
        const listrec* r = idx2rec(i);
        if (!r->isused())
            continue;
        // With outmax 2 and used records A, B, C, head mode yields A, B; ring mode wraps and C
        // overwrites position 0, giving C, B.
        if (pos == outmax) {
            if (head)
                break;
            pos = 0;
        }
        std::memcpy(outtable + size_t{pos} * recsz, r, recsz);
        ++pos;
        // filled is the highest position reached; once the ring wraps it stays at outmax.
        filled = std::max(filled, pos);
    }
    out->recCnt = filled;
    return true;
}

bool listbase::appendlist(listbase& add, const listfilter& filter) {
    if (!add.isdefined())
        return false;
    if (&add == this) {
        // A list appended to itself is copied first, because this list is replaced during the
        // merge.
        listbase copy(add);
        return appendlist(copy, filter);
    }
    // An undefined target accepts any record size, because the merged list takes add's size.
    if (isdefined() && hdr->recSize != add.hdr->recSize) {
        debug::error("listbase::appendlist  record sizes differ  (%u  %u)", static_cast<unsigned>(hdr->recSize),
                     static_cast<unsigned>(add.hdr->recSize));
        return false;
    }
    const uint32_t limit = filter.range.maxRec;
    // A limit of 0 means no cap; otherwise appending stops once the count reaches maxRec.
    auto below = [limit](const listbase& l) { return limit == 0 || l.cnt() < limit; };

    // The merged list has room for both lists' slots. It is built with add's record size and
    // version and starts with recCnt 0.
    listbase merged(add.recmax() + recmax(), add.recsize(), add.hdr->version);
    if (!merged.isdefined())
        return false;
    for (unsigned i = 0; i < recmax() && below(merged); ++i)
        merged.append(*idx2rec(i));
    *this = merged;

    for (unsigned i = 0; i < add.recmax() && below(*this); ++i) {
        listrec* src = add.idx2rec(i);
        if (!src->isused())
            continue;
        // A record that does not fit is skipped, and the loop goes on to the next one.
        if (!append(*src))
            continue;
        // A successful append puts the record in slot recCnt − 1, so this is where it landed.
        const unsigned at = cnt() - 1;
        if (!include_in_appendlist(at, filter)) {
            // Through add's own count, which loses the record too.
            add.modFlag(*src, src->flags & LIST_FLG_MASK_CLIENT);
            set(*src, at);
        }
    }
    return true;
}

void listbase::sort() {
    if (!isdefined())
        return;
    const unsigned recsz = hdr->recSize;
    const unsigned n = hdr->recMax;
    // The sort works on slot indices, so records are moved only once, after the order is known.
    std::vector<unsigned> order(n);
    std::iota(order.begin(), order.end(), 0u);
    auto before = [this, recsz](unsigned a, unsigned b) {
        const listrec* ra = idx2rec(a);
        const listrec* rb = idx2rec(b);
        // Used slots come before free ones; free slots compare equal, so the stable sort keeps
        // them in their old order.
        if (ra->isused() != rb->isused())
            return ra->isused();
        if (!ra->isused())
            return false;
        // Records shorter than 8 bytes have no key after the flags, so their flags values are
        // compared instead.
        if (recsz < 8)
            return uint32_t{ra->flags} < uint32_t{rb->flags};
        // The key is the 4 bytes after the flags, compared as unsigned bytes by memcmp, not as a
        // number in host order.
        return std::memcmp(reinterpret_cast<const char*>(ra) + 4, reinterpret_cast<const char*>(rb) + 4, 4) < 0;
    };
    std::stable_sort(order.begin(), order.end(), before);
    // The sorted records are built in a separate buffer because copying slots in place would
    // overwrite records not yet moved.
    std::vector<char> sorted(size_t{n} * recsz);
    for (unsigned i = 0; i < n; ++i)
        std::memcpy(sorted.data() + size_t{i} * recsz, idx2rec(order[i]), recsz);
    std::memcpy(table, sorted.data(), sorted.size());
}

// ---- listings ------------------------------------------------------------------------------

void listbase::print(FILE* fp, unsigned form) {
    (void)fp;
    (void)form;
}

void listbase::printhead(FILE* fp, unsigned form, const char* listType, double version, const char* misc) const {
    // A null stream writes nothing, in every form.
    if (fp == nullptr)
        return;
    switch (form) {
    case LIST_FORM_XMLDOC:
        fprintf(fp, "<?xml version=\"1.0\" ?>\n\n");
        if (misc != nullptr && misc[0] != '\0')
            fprintf(fp, "%s\n", misc);
        // The version is printed with one decimal, so 2 becomes "2.0".
        fprintf(fp, "<%s  version=\"%.1f\">\n", listType, version);
        return;
    case LIST_FORM_XML: fprintf(fp, "<%s  version=\"%.1f\">\n", listType, version); return;
    case LIST_FORM_HTML:
    // Only the HTML and DUMPACNT forms go on to print the header block; any other unlisted form
    // writes nothing.
    case LIST_FORM_DUMPACNT: break;
    default: return;
    }
    if (form == LIST_FORM_HTML)
        fprintf(fp, "<PRE>\n");
    if (!isdefined()) {
        fprintf(fp, "%s Empty\n", listType);
    } else {
        fprintf(fp, "%s Header:\n", listType);
        fprintf(fp, "    sol       %#x\n", static_cast<unsigned>(hdr->sol));
        fprintf(fp, "    version   %d\n", static_cast<int>(hdr->version));
        fprintf(fp, "    hdrSize   %d\n", static_cast<int>(hdr->hdrSize));
        fprintf(fp, "    recSize   %d\n", static_cast<int>(hdr->recSize));
        fprintf(fp, "    recMax    %d\n", static_cast<int>(hdr->recMax));
        fprintf(fp, "    recCnt    %d\n", static_cast<int>(hdr->recCnt));
        fprintf(fp, "    type      %d\n", static_cast<int>(hdr->type));
        fprintf(fp, "    depth     %d\n", static_cast<int>(hdr->depth));
        fprintf(fp, "    timeStart %s\n", ustring::sprintf("%lu", static_cast<unsigned long>(hdr->timeStart)).tostr());
        fprintf(fp, "    timeEnd   %s\n", ustring::sprintf("%lu", static_cast<unsigned long>(hdr->timeEnd)).tostr());
        fprintf(fp, "    masterLabelnum   %u\n", static_cast<unsigned>(hdr->masterLabelnum));
        // Reserved words are printed only when they are nonzero.
        for (int i = 0; i < 3; ++i)
            if (hdr->rsrv[i] != 0)
                fprintf(fp, "    rsrv[%d]   %d\n", i, static_cast<int>(hdr->rsrv[i]));
        fprintf(fp, "%s Records:\n", listType);
    }
    if (form == LIST_FORM_HTML)
        fprintf(fp, "</PRE>\n");
}

void listbase::printtail(FILE* fp, unsigned form, const char* listType, const char* misc) const {
    (void)misc;
    // Only the two XML forms opened an element in printhead, so only they get a closing tag.
    if (fp != nullptr && (form == LIST_FORM_XML || form == LIST_FORM_XMLDOC))
        fprintf(fp, "</%s>\n", listType);
}

void listbase::dump() {
    if (!isdefined()) {
        debug::msg("List Empty");
        return;
    }
    debug::msg("List Header:");
    debug::msg("    sol       %#x", static_cast<unsigned>(hdr->sol));
    debug::msg("    version   %d", static_cast<int>(hdr->version));
    debug::msg("    hdrSize   %d", static_cast<int>(hdr->hdrSize));
    debug::msg("    recSize   %d", static_cast<int>(hdr->recSize));
    debug::msg("    recMax    %d", static_cast<int>(hdr->recMax));
    debug::msg("    recCnt    %d", static_cast<int>(hdr->recCnt));
    debug::msg("    type      %d", static_cast<int>(hdr->type));
    debug::msg("    depth     %d", static_cast<int>(hdr->depth));
    debug::msg("    timeStart %lu", static_cast<unsigned long>(hdr->timeStart));
    debug::msg("    timeEnd   %lu", static_cast<unsigned long>(hdr->timeEnd));
    debug::msg("    masterLabelnum   %u", static_cast<unsigned>(hdr->masterLabelnum));
    // As in printhead, only nonzero reserved words are traced.
    for (int i = 0; i < 3; ++i)
        if (hdr->rsrv[i] != 0)
            debug::msg("    rsrv[%d]   %d", i, static_cast<int>(hdr->rsrv[i]));
}

bool listbase::include_in_appendlist(unsigned idx, const listfilter& filter) {
    (void)idx;
    (void)filter;
    // The base class keeps every record; subclasses override this to drop records using the
    // filter.
    return true;
}
