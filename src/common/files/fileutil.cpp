// The operations on byte containers that do not depend on the kind: zero
// tests, XOR, block-wise stdio copies and the debug dumps.
#include <cctype>
#include <cstring>
#include <string>

#include "common/files/fileref.h"
#include "common/log/debug.h"

namespace {

// memcpy reads four bytes at any alignment without breaking aliasing rules; the word is in host
// byte order.
uint32_t load32(const unsigned char* p) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

// The block size of the stdio copies; a size below 1 would never finish.
int copyblock() { return filebase::blocksize > 0 ? filebase::blocksize : 16384; }

// A pool buffer of the stdio copies, returned when the copy ends.
class poolbuffer {
public:
    // Allocation and free use the same size and tag, so the buffer returns to its pool when the
    // copy's scope ends.
    explicit poolbuffer(int n) : n(static_cast<size_t>(n)) {
        p = static_cast<char*>(safepoolalloc(this->n, "filebasedata", this->n, true));
    }
    ~poolbuffer() { safepoolfree(p, n, "filebasedata", true); }
    poolbuffer(const poolbuffer&) = delete;
    poolbuffer& operator=(const poolbuffer&) = delete;

    char* p;
    size_t n;
};

// The bytes as "%02x" joined by ".".
ustring hexbytes(const ustring& prefix, const ustring& bytes) {
    const int n = bytes.bytelength();
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.tostr());
    const int plen = prefix.bytelength();
    // Example: prefix "ab" and bytes 01 ff give len 2 + 5 = 7, "ab01.ff"; the first byte follows
    // the prefix with no separator.
    const int len = plen + (n > 0 ? 3 * n - 1 : 0);
    // An empty prefix with no bytes returns an empty string without allocating.
    if (len == 0) {
        return ustring();
    }
    static const char digits[] = "0123456789abcdef";
    ustring res;
    char* p = res.alloc(len);
    memcpy(p, prefix.tostr(), static_cast<size_t>(plen));
    p += plen;
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            *p++ = '.';
        }
        *p++ = digits[b[i] >> 4];
        *p++ = digits[b[i] & 15];
    }
    return res;
}

}  // namespace

// ---- zero tests -----------------------------------------------------------------

bool filebase::bufallzeros(const void* buffer, size_t len) {
    // Four bytes at a time, then the 0 to 3 left over; an empty buffer counts as all zeros.
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        if (load32(p + i) != 0) {
            return false;
        }
    }
    for (; i < len; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

size_t filebase::numzeros(const void* buffer, size_t bufsize, bool forward) {
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    // A null or empty buffer has no zeros.
    if (bufsize == 0 || p == nullptr) {
        return 0;
    }
    size_t n = 0;
    if (forward) {
        // Short buffers go straight to the byte loop. Longer ones step bytewise to an 8-byte
        // boundary, compare whole 8-byte words, then finish bytewise inside the first nonzero
        // word. Example: 20 zero bytes at an aligned address take two words and four single bytes,
        // returning 20.
        if (bufsize > 16) {
            while (n < bufsize && (reinterpret_cast<uintptr_t>(p + n) & 7) != 0) {
                if (p[n] != 0) {
                    return n;
                }
                ++n;
            }
            uint64_t w;
            while (n + 8 <= bufsize && (memcpy(&w, p + n, 8), w == 0)) {
                n += 8;
            }
        }
        while (n < bufsize && p[n] == 0) {
            ++n;
        }
        return n;
    }
    // Backward: n counts the zero bytes at the end, p[bufsize - 1 - k].
    size_t end = bufsize;  // bytes before the counted tail
    if (bufsize > 16) {
        // Mirror of the forward scan: end walks down to an aligned address before whole words are
        // tested. Example: a 32-byte buffer whose last 5 bytes are zero returns 5.
        while (end > 0 && (reinterpret_cast<uintptr_t>(p + end) & 7) != 0) {
            if (p[end - 1] != 0) {
                return bufsize - end;
            }
            --end;
        }
        uint64_t w;
        while (end >= 8 && (memcpy(&w, p + end - 8, 8), w == 0)) {
            end -= 8;
        }
    }
    while (end > 0 && p[end - 1] == 0) {
        --end;
    }
    return bufsize - end;
}

// ---- XOR ---------------------------------------------------------------------------

void filebase::xorit(int offset, const char* src, int bytes) {
    // Out of range or nothing to do gives a verification message and no change.
    const bool fits = inrange(offset, bytes, size());
    debug::verify(fits, "size() >= (offset + bytes)", __FILE__, __LINE__);
    char* start = fits && bytes > 0 ? this->start() : nullptr;
    if (start == nullptr || src == nullptr) {
        return;
    }
    unsigned char* d = reinterpret_cast<unsigned char*>(start + offset);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    size_t n = static_cast<size_t>(bytes);
    // Whole 1024-byte blocks, then the remaining words, then the tail.
    while (n >= 1024) {
        for (size_t i = 0; i < 1024; i += 4) {
            const uint32_t w = load32(d + i) ^ load32(s + i);
            memcpy(d + i, &w, 4);
        }
        d += 1024;
        s += 1024;
        n -= 1024;
    }
    for (; n >= 4; n -= 4, d += 4, s += 4) {
        const uint32_t w = load32(d) ^ load32(s);
        memcpy(d, &w, 4);
    }
    for (; n > 0; --n) {
        *d++ ^= *s++;
    }
}

void filebase::operator^=(filebase* src) {
    if (src == nullptr) {
        return;
    }
    // Sizes must match; a mismatch fails the verification and leaves this unchanged.
    const bool same = src->size() == size();
    PN_VERIFY(src->size() == this->size());
    if (!same) {
        return;
    }
    // XOR with zeros changes nothing, so a non-contiguous all-zero source is skipped without a
    // copy.
    if (!src->contiguous() && src->allzeros()) {
        return;
    }
    if (!src->contiguous()) {
        // Its bytes are in no one block: XOR a contiguous copy.
        fileref copy;
        copy.initmem(fileref(src));
        xorit(0, copy.start(), size());
        return;
    }
    xorit(0, src->start(), size());
}

void fileref::operator^=(const fileref& src) {
    // A null target or source is a no-op.
    if (fbase == nullptr || src.isnull()) {
        return;
    }
    if (fbase->size() != src.size()) {
        debug::msg("fileref::operator^=, fbase size %d, src size %d", fbase->size(), src.size());
        PN_VERIFY(fbase->size() == src.size());
        return;
    }
    fileref s(src);
    // Both sides are made contiguous first, so filebase::operator^= takes its direct path.
    s.makecontiguous();
    makecontiguous();
    *fbase ^= s.fbase;
}

void fileref::xorit(int offset, const char* src, int bytes) {
    if (fbase != nullptr) {
        fbase->xorit(offset, src, bytes);
    }
}

// ---- stdio copies ------------------------------------------------------------------

void filebase::print(FILE* f) {
    const int total = size();
    if (total <= 0) {
        return;
    }
    const int bs = copyblock();
    poolbuffer buf(bs);
    int at = 0;
    // Example: total 40000 with 16384-byte blocks writes two full blocks, then 7232 bytes from
    // 32768. An exact multiple such as 32768 ends with a full block written after the loop.
    while (total - at > bs) {
        getslice(at, bs, buf.p);
        (void)fwrite(buf.p, 1, static_cast<size_t>(bs), f);
        at += bs;
    }
    getslice(at, total - at, buf.p);
    (void)fwrite(buf.p, 1, static_cast<size_t>(total - at), f);
}

void filebase::read(FILE* f) {
    const int total = size();
    if (total <= 0) {
        return;
    }
    const int bs = copyblock();
    poolbuffer buf(bs);
    int at = 0;
    // Each round reads the smaller of a block and the remainder. fread's count is ignored, so a
    // short input leaves zero bytes in the container.
    while (at < total) {
        const int n = total - at > bs ? bs : total - at;
        // A short read leaves zeros, not stale pool bytes.
        memset(buf.p, 0, static_cast<size_t>(n));
        (void)fread(buf.p, 1, static_cast<size_t>(n), f);
        setslice(at, n, buf.p);
        at += n;
    }
}

void fileref::print(FILE* f) {
    if (fbase != nullptr) {
        fbase->print(f);
    }
}

void fileref::read(FILE* f) {
    if (fbase != nullptr) {
        fbase->read(f);
    }
}

// ---- debug dumps -------------------------------------------------------------------

ustring filebase::headdump(int n) {
    const int total = size();
    // n is clamped to 0..size(), so asking for too much dumps the whole container.
    const int count = n < 0 ? 0 : (n < total ? n : total);
    ustring bytes;
    if (count > 0) {
        getslice(0, count, bytes.alloc(count));
    }
    return hexbytes(ustring(), bytes);
}

ustring filebase::slicedump(int n, int off) {
    const int total = size() > 0 ? size() : 0;
    const int start = off < 0 ? 0 : (off < total ? off : total);
    // Example: size 10, off 8 and n 5 give count 2 from 8, so the prefix is "(2 from 8)".
    const int count = n < 0 ? 0 : (n < total - start ? n : total - start);
    ustring bytes;
    if (count > 0) {
        getslice(start, count, bytes.alloc(count));
    }
    return hexbytes(ustring::sprintf("(%d from %d)", count, start), bytes);
}

void filebase::hexdump(bool optimize, const ustring& title) const {
    const int total = size();
    debug::msg("filebase::hexdump (%s) %d bytes", title.tostr(), total);
    // A zero container is summarized instead of read.
    if (iszero()) {
        debug::msg("  filezero instance with %d zeros", total);
        return;
    }
    int skipped = 0;
    int looked = 0;
    int at = 0;
    for (; at < total; at += 16) {
        // With optimize only five 16-byte rows are examined, skipped rows included, so at most 80
        // bytes are looked at and the rest is reported as truncated.
        if (optimize && looked == 5) {
            break;
        }
        ++looked;
        const int n = total - at < 16 ? total - at : 16;
        unsigned char b[16];
        getslice(at, n, b);
        // Full rows of only zeros or only spaces are counted, not printed; the count goes out
        // before the next printed row or at the end.
        if (optimize && n == 16) {
            bool zeros = true;
            bool blanks = true;
            for (int i = 0; i < 16; ++i) {
                zeros = zeros && b[i] == 0;
                blanks = blanks && b[i] == ' ';
            }
            if (zeros || blanks) {
                ++skipped;
                continue;
            }
        }
        if (skipped > 0) {
            debug::msg("{%d zeros}", skipped);
            skipped = 0;
        }
        char line[128];
        // The row fits 128 bytes: the offset field, 16 three-character hex cells, two spaces and
        // 16 characters.
        int k = snprintf(line, sizeof(line), "{%5d}: ", at);
        for (int i = 0; i < 16; ++i) {
            if (i < n) {
                k += snprintf(line + k, sizeof(line) - static_cast<size_t>(k), "%02x ", b[i]);
            } else {
                k += snprintf(line + k, sizeof(line) - static_cast<size_t>(k), "   ");
            }
        }
        k += snprintf(line + k, sizeof(line) - static_cast<size_t>(k), "  ");
        for (int i = 0; i < n; ++i) {
            const signed char c = static_cast<signed char>(b[i]);
            // Bytes of 0x80 and above are negative as signed char and print as dots, as do NUL and
            // control bytes.
            line[k++] = c > 0 && isprint(c) ? static_cast<char>(c) : '.';
        }
        line[k] = 0;
        debug::msg("%s", line);
    }
    if (skipped > 0) {
        debug::msg("{%d zeros}", skipped);
    }
    if (optimize && at < total) {
        debug::msg("hexdump truncated with %d bytes remaining", total - at);
    }
}

void fileref::hexdump(bool optimize, const ustring& title) const {
    if (fbase != nullptr) {
        fbase->hexdump(optimize, title);
    }
}

ustring fileref::headdump(int n) const { return fbase != nullptr ? fbase->headdump(n) : ustring(); }

ustring fileref::slicedump(int n, int off) const {
    return fbase != nullptr ? fbase->slicedump(n, off) : ustring::sprintf("(%d from %d)", 0, 0);
}

void fileref::showblock(size_t nbytes, size_t offset) const {
    // A negative size counts as empty; an offset at or past the end prints nothing.
    const size_t total = static_cast<size_t>(size() > 0 ? size() : 0);
    if (offset >= total) {
        return;
    }
    // nbytes 0, or more than remains, means up to the end.
    const size_t n = nbytes == 0 || nbytes > total - offset ? total - offset : nbytes;
    ustring bytes;
    getslice(static_cast<int>(offset), static_cast<int>(n), bytes);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.tostr());
    std::string line;
    int groups = 0;
    for (size_t i = 0; i < n; i += 4) {
        char g[24];
        const size_t left = n - i;
        if (left >= 4) {
            // Whole 4-byte groups print as one host-order word with at least four hex digits. A
            // tail of 1 to 3 bytes prints as a byte, as a 16-bit value, or as a 16-bit value then
            // a byte, with no zero padding.
            snprintf(g, sizeof(g), "%04x", load32(b + i));
        } else if (left == 1) {
            snprintf(g, sizeof(g), "%hhx", b[i]);
        } else {
            const unsigned short h = static_cast<unsigned short>(b[i] | (b[i + 1] << 8));
            if (left == 2) {
                snprintf(g, sizeof(g), "%hx", h);
            } else {
                snprintf(g, sizeof(g), "%hx%hhx", h, b[i + 2]);
            }
        }
        if (groups > 0) {
            line += ' ';
        }
        line += g;
        // Sixteen groups, 64 bytes, per output line. Example: 10 bytes give two words and a 2-byte
        // tail on one line.
        if (++groups == 16) {
            debug::msg("%s", line.c_str());
            line.clear();
            groups = 0;
        }
    }
    if (groups > 0) {
        debug::msg("%s", line.c_str());
    }
}
