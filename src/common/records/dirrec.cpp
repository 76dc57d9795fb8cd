/*
 * Packs and unpacks a directory element's extension records and keeps them in a list.
 * dirrecref::create picks the record class from the kind. inflate reads one packed record out of a
 * buffer, and flatten writes one back in the same header-plus-data form. dirreclist holds the
 * record handles in a vector made on first use, and keeps any kind-5 records at its front.
 */
#include "common/records/dirrec.h"

#include "common/log/debug.h"

// ---- dirrec ---------------------------------------------------------------------

void dirrec::init(const fileref& newdata) { data = newdata; }

fileref dirrec::layout() const { return data; }

void dirrec::flatten(fileref& flat) const {
    // The end marker is a bare 2-byte kind with no length word, which is what inflate expects once
    // it has read kind 0xffff.
    if (kind == dirrec_reservedsize) {
        const univuns16 marker(0xffff);
        flat.append(&marker, sizeof marker);
        return;
    }
    fileref body = layout();
    int datalen = body.size();
    // Example: 70000 bytes of data fail the verification, the body becomes a slice of its first
    // 65534 bytes, and the header's recsize is 65534, so the length still fits its 16-bit word.
    if (datalen > dirrec_max_datasize) {
        debug::verify(false, "datalen <= dirrec_max_datasize", __FILE__, __LINE__);
        datalen = dirrec_max_datasize;
        body = body.makeslice(0, datalen);
    }
    DIRRECHDR16 hdr;
    hdr.reckind = static_cast<uint16_t>(kind);
    hdr.recsize = static_cast<uint16_t>(datalen);
    // A 4-byte header, then the data; a record without data is its header alone.
    flat.append(&hdr, sizeof hdr);
    if (datalen > 0) flat.append(body);
}

dirrecref dirrec::inflate(const fileref& listing, int& offset) {
    // A packed list comes from outside: a header or data past the end of
    // the buffer makes it unreadable rather than read as zeros.
    const int64_t total = listing.size();
    // Positions are kept in 64 bits, so at + 2 and at + len cannot wrap before they are compared
    // with the listing size.
    int64_t at = offset;
    if (at < 0 || at + 2 > total) {
        debug::error("dirrec::inflate record header at %d outside %ld bytes", offset, static_cast<long>(total));
        return dirrecref();
    }
    univuns16 rk;
    listing.getslice(static_cast<int>(at), sizeof rk, &rk);
    at += 2;
    const int k = rk;
    // For the end marker only the kind word is consumed: offset moves 2 bytes and the record
    // carries no data.
    if (k == dirrec_reservedsize) {
        offset = static_cast<int>(at);
        return dirrecref::create(k);
    }
    if (at + 2 > total) {
        debug::error("dirrec::inflate record length at %ld outside %ld bytes", static_cast<long>(at),
                     static_cast<long>(total));
        return dirrecref();
    }
    univuns16 rs;
    listing.getslice(static_cast<int>(at), sizeof rs, &rs);
    at += 2;
    const int len = rs;
    // Example: offset 10 in a 20-byte listing puts the kind at 10, the length at 12 and the data
    // from 14. A length of 6 ends exactly at 20 and offset becomes 20; a length of 7 is refused
    // and offset stays 10.
    if (at + len > total) {
        debug::error("dirrec::inflate kind %d of %d bytes at %ld overruns %ld bytes", k, len,
                     static_cast<long>(at), static_cast<long>(total));
        return dirrecref();
    }
    dirrecref r = dirrecref::create(k);
    // A zero length leaves the record with a null data handle. Either way the zeroed data that
    // create gave a typed record is replaced.
    r->init(len != 0 ? listing.makeslice(static_cast<int>(at), len) : fileref());
    offset = static_cast<int>(at + len);
    return r;
}

bool dirrec::include_in_thin() const {
    switch (static_cast<unsigned>(kind)) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 25:
        case 39:
            return true;
        default:
            return false;
    }
}

// ---- dirrecref ------------------------------------------------------------------

dirrecref dirrecref::create(int kind) {
    switch (kind) {
        case 1:
        case 11:
            return dirrecref(new unix_dirrec(kind));
        case 2:
            return dirrecref(new unixsp_dirrec);
        case 3:
            return dirrecref(new fat32_dirrec);
        case 4:
            return dirrecref(new winnt_dirrec);
        case 5:
            return dirrecref(new dephash_dirrec);
        case 9:
            return dirrecref(new mapi_dirrec);
        default:
            return dirrecref(new dirrec(kind));
    }
}

// ---- dephash_dirrec -------------------------------------------------------------

dephash_dirrec::dephash_dirrec() : dirrec(5) { data.initlist(2 * static_cast<int>(sizeof(hashcode)), true); }

int dephash_dirrec::addhash(const hashcode& hash) {
    unsigned char bytes[sizeof(hashcode)];
    hash.binaryget(bytes);
    // The data can be null after init with a null handle, for example a kind-5 record read back
    // with no bytes, so the list is started again before appending.
    if (data.isnull()) data.initlist(2 * static_cast<int>(sizeof(hashcode)), true);
    data.append(bytes, static_cast<int>(sizeof bytes));
    // Post-increment, so the first call returns 0. count is not derived from the data, so a record
    // that was read back starts at 0 whatever hashes it holds.
    return count++;
}

int dephash_dirrec::size() const {
    debug::verify(data.size() % sizeof(hashcode) == 0, "data.size() % sizeof(hashcode) == 0", __FILE__, __LINE__);
    // Integer division by the 20-byte hash size: 45 bytes fail the verification above and give 2.
    return data.size() / static_cast<int>(sizeof(hashcode));
}

hashcode dephash_dirrec::elem(int i) const {
    constexpr int64_t large = 0x20000000;
    if (data.size() > large)
        debug::warn("dephash_dirrec::elem called with underlying data size %ld bytes > %ld",
                    static_cast<long>(data.size()), static_cast<long>(large));
    const bool inside = i >= 0 && i < size();
    debug::verify(inside, "i >= 0 && i < size()", __FILE__, __LINE__);
    if (!inside) return hashcode::zero;
    unsigned char bytes[sizeof(hashcode)];
    // Hash i lies at byte 20*i; hash 3, for example, is bytes 60 to 79.
    data.getslice(i * static_cast<int>(sizeof(hashcode)), static_cast<int>(sizeof bytes), bytes);
    hashcode h;
    h.binaryset(bytes);
    return h;
}

// ---- dirreclist -----------------------------------------------------------------

dirreclist::dirreclist(const dirreclist& src) {
    // Only the vector of handles is duplicated, so the records themselves are shared. An empty
    // source leaves this list without a vector.
    if (src.v != nullptr) v = new dirrecvect(*src.v);
}

dirreclist& dirreclist::operator=(const dirreclist& src) {
    if (&src == this) return *this;
    // This list's own vector is released before the source's is copied in.
    clear();
    if (src.v != nullptr) v = new dirrecvect(*src.v);
    return *this;
}

dirrecref dirreclist::operator[](int i) const {
    debug::verify(v != nullptr, "v != __null", __FILE__, __LINE__);
    const bool inside = i >= 0 && i < size();
    debug::verify(inside, "i >= 0 && i < size()", __FILE__, __LINE__);
    if (!inside) return dirrecref();
    return (*v)[static_cast<size_t>(i)];
}

void dirreclist::push_back(const dirrecref& r) {
    if (v == nullptr) v = new dirrecvect(1);
    // Example: the list [5a, 1, 3] becomes [5a, 5b, 1, 3] when 5b is pushed. finddirrec's
    // verification that a kind-5 record is found at index 0 relies on this order.
    if (r.isdefined() && r->getkind() == 5) {
        // Behind the kind-5 records already there: records read in order
        // stay in that order, so a list written and read again is the same.
        auto at = v->begin();
        while (at != v->end() && at->isdefined() && (*at)->getkind() == 5) ++at;
        v->insert(at, r);
    } else {
        v->push_back(r);
    }
}

void dirreclist::clear() {
    // Deleting the vector drops this list's handles; a record outlives this only while another
    // list or handle still holds it.
    delete v;
    v = nullptr;
}
