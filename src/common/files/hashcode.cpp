/*
 * Computes SHA-1 digests and handles the 20-byte hashcode value built from them. A lowhash passes
 * its update and result calls to one engine object made by the process-wide factory pointer init.
 * The engine is either the in-file block transform, which buffers partial 64-byte blocks and runs
 * whole blocks straight from the caller's memory, or an OpenSSL EVP context. The first lowhash in
 * the process first hashes one padding block with the in-file engine and only then asks the
 * factory for its own engine, so any switch of the factory made during that block is seen before a
 * lasting engine exists. The hashcode constructors feed text, buffers or file attributes through a
 * lowhash, and the other members read, print, compare and slice the stored bytes.
 */
#include "common/files/hashcode.h"

#include <cstring>
#include <istream>
#include <ostream>

#include <openssl/evp.h>

#include "common/files/fileref.h"
#include "common/log/debug.h"
#include "common/os/uwrapper.h"
#include "common/strings/ustring.h"

// ---- block transform ----------------------------------------------------
// The SHA-1 compression function (FIPS 180-4, 6.1.2) over whole 64-byte
// blocks, unrolled so that the five working words rotate by renaming
// instead of moving.
namespace {

// Left rotation; n is 1, 5 or 30 in this file, so neither shift reaches 32.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads four bytes as a big-endian word, the byte order SHA-1 uses for message words and for the
// digest.
inline uint32_t load_be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Inverse of load_be32: the most significant byte goes first.
inline void store_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The choice function: for each bit, c where b is 1 and d where b is 0, written with one operation
// fewer than (b & c) | (~b & d).
inline uint32_t f_ch(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t f_parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
// The majority of the three bits, used for rounds 40 to 59.
inline uint32_t f_maj(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// Word t of the message schedule, kept in a 16-word ring.
inline uint32_t schedule(uint32_t* w, int t) {
    // The first 16 words are the block itself, loaded by sha1_blocks.
    if (t < 16) {
        return w[t];
    }
    // Ring offsets: (t + 13) & 15, (t + 8) & 15, (t + 2) & 15 and t & 15 are the slots of words
    // t-3, t-8, t-14 and t-16. For t = 16 they read w[13], w[8], w[2] and w[0]. The new word then
    // overwrites slot t & 15, whose old word t-16 is no longer needed.
    const uint32_t v = rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    w[t & 15] = v;
    return v;
}

// One SHA-1 step without moving the working words: e gains the value the standard step would
// assign to a, and b takes its rotated value in place. The caller renames the arguments for the
// next step instead.
#define SHA1_ROUND(a, b, c, d, e, f, k, t)                   \
    do {                                                     \
        e += rol(a, 5) + f(b, c, d) + (k) + schedule(w, t); \
        b = rol(b, 30);                                      \
    } while (0)

// Five steps, with the argument names rotated one place each time. After the fifth step each name
// holds the role it had at the start, so the next SHA1_FIVE can begin with the same names. t
// counts message words, so each run of four SHA1_FIVE covers 20 rounds with one function and
// constant.
#define SHA1_FIVE(f, k, t)                     \
    SHA1_ROUND(a, b, c, d, e, f, k, (t));     \
    SHA1_ROUND(e, a, b, c, d, f, k, (t) + 1); \
    SHA1_ROUND(d, e, a, b, c, f, k, (t) + 2); \
    SHA1_ROUND(c, d, e, a, b, f, k, (t) + 3); \
    SHA1_ROUND(b, c, d, e, a, f, k, (t) + 4)

// Runs the compression function over nblocks consecutive 64-byte blocks at p and adds each block's
// result into the five state words. p need not be aligned because words are loaded byte by byte,
// and zero blocks leave state unchanged.
void sha1_blocks(uint32_t* state, const unsigned char* p, size_t nblocks) {
    for (; nblocks > 0; --nblocks, p += 64) {
        // A fresh 16-word schedule ring for each block; schedule() overwrites it from round 16 on.
        uint32_t w[16];
        for (int t = 0; t < 16; ++t) {
            w[t] = load_be32(p + 4 * t);
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        SHA1_FIVE(f_ch, 0x5a827999, 0);
        SHA1_FIVE(f_ch, 0x5a827999, 5);
        SHA1_FIVE(f_ch, 0x5a827999, 10);
        SHA1_FIVE(f_ch, 0x5a827999, 15);
        SHA1_FIVE(f_parity, 0x6ed9eba1, 20);
        SHA1_FIVE(f_parity, 0x6ed9eba1, 25);
        SHA1_FIVE(f_parity, 0x6ed9eba1, 30);
        SHA1_FIVE(f_parity, 0x6ed9eba1, 35);
        SHA1_FIVE(f_maj, 0x8f1bbcdc, 40);
        SHA1_FIVE(f_maj, 0x8f1bbcdc, 45);
        SHA1_FIVE(f_maj, 0x8f1bbcdc, 50);
        SHA1_FIVE(f_maj, 0x8f1bbcdc, 55);
        SHA1_FIVE(f_parity, 0xca62c1d6, 60);
        SHA1_FIVE(f_parity, 0xca62c1d6, 65);
        SHA1_FIVE(f_parity, 0xca62c1d6, 70);
        SHA1_FIVE(f_parity, 0xca62c1d6, 75);
        // Feed-forward: the block's working words are added into the chaining words, wrapping
        // modulo 2^32.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef SHA1_FIVE
#undef SHA1_ROUND

}  // namespace

// ---- own engine -----------------------------------------------------------
class lowhash::intel_sha1 : public lowhash::sha1 {
public:
    // Starts with nothing buffered or consumed and with the standard SHA-1 initial chaining words.
    intel_sha1() : buffered(0), consumed(0), block{}, h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

    // Keeps fewer than 64 bytes in block between calls. A partial block is first topped up and is
    // hashed only once it reaches 64 bytes. The rest of the input is then hashed in place as whole
    // blocks, and a tail of under 64 bytes is copied to block. Example: with 10 bytes buffered and
    // size 150, take is 54 and block is hashed; 96 bytes remain, one whole block is hashed from p,
    // and 32 bytes stay buffered.
    void update(const char* buf, unsigned int size) override {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
        if (buffered > 0) {
            const unsigned int take = size < 64 - buffered ? size : 64 - buffered;
            memcpy(block + buffered, p, take);
            buffered += take;
            p += take;
            size -= take;
            // The input ran out before the block filled; nothing more happens until the next call.
            if (buffered < 64) {
                return;
            }
            sha1_blocks(h, block, 1);
            consumed += 64;
            buffered = 0;
        }
        const unsigned int whole = size / 64;
        if (whole > 0) {
            sha1_blocks(h, p, whole);
            consumed += uint64_t(whole) * 64;
            p += size_t(whole) * 64;
            size -= whole * 64;
        }
        if (size > 0) {
            memcpy(block, p, size);
            buffered = size;
        }
    }

    // Standard padding: a 0x80 byte, then zeros, then the message length in bits as a big-endian
    // 64-bit number in the last 8 bytes of the final block.
    void result(hashcode& hash) override {
        // The length is taken before padding changes buffered.
        const uint64_t bits = (consumed + buffered) * 8;
        block[buffered++] = 0x80;
        // The length needs 8 bytes after the 0x80. Example: 55 buffered bytes become 56 with the
        // 0x80, and the length fits in the same block. 56 bytes become 57, leaving 7, so that
        // block is zero-filled and hashed, and the length goes into an otherwise zero block of its
        // own.
        if (64 - buffered < 8) {
            memset(block + buffered, 0, 64 - buffered);
            sha1_blocks(h, block, 1);
            buffered = 0;
        }
        // From here buffered is at most 56, so the zero fill ends where the length begins.
        memset(block + buffered, 0, 56 - buffered);
        for (int i = 0; i < 8; ++i) {
            // i = 0 writes the most significant byte of bits to block[56].
            block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        }
        sha1_blocks(h, block, 1);
        // The digest is the five chaining words, each written big-endian.
        for (int i = 0; i < 5; ++i) {
            store_be32(hash.data + 4 * i, h[i]);
        }
    }

private:
    uint32_t buffered;         // bytes waiting in block
    uint64_t consumed;         // bytes already processed in whole blocks
    // Holds partial input, or the padding that result() builds.
    unsigned char block[64];
    uint32_t h[5];             // chaining words

    PN_POOLED_ALLOC(intel_sha1)
};

// ---- OpenSSL engine -----------------------------------------------------
class lowhash::openssl_sha1 : public lowhash::sha1 {
public:
    // The context is created and initialised here. A failed allocation is reported by PN_VERIFY,
    // and the engine then ignores input and gives twenty zero bytes from result().
    openssl_sha1() : md(EVP_sha1()), ctx(EVP_MD_CTX_new()) {
        if (ctx != nullptr) {
            EVP_DigestInit(ctx, md);
        }
        PN_VERIFY(ctx != nullptr);
    }
    ~openssl_sha1() override { EVP_MD_CTX_free(ctx); }
    openssl_sha1(const openssl_sha1&) = delete;
    openssl_sha1& operator=(const openssl_sha1&) = delete;

    void update(const char* buf, unsigned int size) override {
        // The null-context check lets an engine whose construction failed keep running;
        // zero-length updates are skipped.
        if (ctx != nullptr && size > 0) {
            EVP_DigestUpdate(ctx, buf, size);
        }
    }
    void result(hashcode& hash) override {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // Any failure, including a digest length other than 20 bytes, gives twenty zero bytes
        // rather than a partial digest.
        if (ctx == nullptr || EVP_DigestFinal(ctx, out, &len) != 1 || len != sizeof(hash.data)) {
            memset(hash.data, 0, sizeof(hash.data));
            return;
        }
        memcpy(hash.data, out, sizeof(hash.data));
    }

private:
    const EVP_MD* md;
    EVP_MD_CTX* ctx;

    PN_POOLED_ALLOC(openssl_sha1)
};

// ---- incremental hash -------------------------------------------------------

lowhash::sha1* (*lowhash::init)() = &lowhash::init_intel;

// Engines are allocated with new; the lowhash that asks for one deletes it in its destructor.
lowhash::sha1* lowhash::init_intel() { return new intel_sha1(); }

lowhash::sha1* lowhash::init_openssl() { return new openssl_sha1(); }

// Only engines made afterwards are affected; one already held by a lowhash keeps running.
void lowhash::set_openssl() { init = &lowhash::init_openssl; }

// Compares the factory pointer, so any factory other than init_openssl is reported as "Intel".
const char* lowhash::image() { return init == &lowhash::init_openssl ? "OpenSSL" : "Intel"; }

// C linkage lets this be called by its plain name; it only switches the factory.
extern "C" void sha1_intel_non_ssse3_cpu_stub() { lowhash::set_openssl(); }

namespace {

// A block transform that cannot serve this processor switches the factory
// on its first block; hashing one padding block with the first engine
// settles that before any real engine exists.
bool settle_engine() {
    lowhash::sha1* probe = lowhash::init_intel();
    hashcode discarded;
    // result() on an engine that was fed nothing runs exactly one padding block through
    // sha1_blocks; the digest itself is thrown away.
    probe->result(discarded);
    delete probe;
    // The return value only serves to initialise the static in the lowhash constructor.
    return true;
}

}  // namespace

lowhash::lowhash() : impl(nullptr) {
    // A function-local static is initialised once per process, and other threads constructing a
    // lowhash wait until that is done, so the probe runs before the first real engine is made.
    static const bool settled = settle_engine();
    (void)settled;
    // init is read only after settling, so this engine comes from whatever factory the probe left
    // in place.
    impl = init();
}

lowhash::~lowhash() { delete impl; }

void lowhash::update(const char* buf, int size) {
    // Zero and negative sizes are ignored, so the engine never receives a negative count converted
    // to a huge unsigned one.
    if (size > 0) {
        impl->update(buf, static_cast<unsigned int>(size));
    }
}

void lowhash::result(hashcode& hash) { impl->result(hash); }

// ---- hash code ----------------------------------------------------------

constexpr hashcode hashcode::zero(hashcode::hextext(), "0000000000000000000000000000000000000000");
// The digest of zero input bytes; the attribute hash below treats a config hash equal to it as
// absent.
constexpr hashcode hashcode::empty(hashcode::hextext(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
constexpr hashcode hashcode::ones(hashcode::hextext(), "ffffffffffffffffffffffffffffffffffffffff");
constexpr hashcode hashcode::largestatomicofzeroes(hashcode::hextext(), "4a4e91404d6576ce8add6d5c8ba76f1b32d73f65");
constexpr hashcode hashcode::largestcompositeofzeroes1(hashcode::hextext(),
                                                       "8751ff816e1cdb429f2d4f79e23bdef000973594");
constexpr hashcode hashcode::largestcompositeofzeroes2(hashcode::hextext(),
                                                       "3368cc1c60d2752437253a1c8ae7fb7dad896c6f");
constexpr hashcode hashcode::largestcompositeofzeroes3(hashcode::hextext(),
                                                       "3a425c2ac67e9736fe5aa04c436889c625f589ab");

namespace {

// Indexed by a nibble value from 0 to 15; the digits are lower-case.
const char hexdigits[] = "0123456789abcdef";

// The engines take a 32-bit count; larger inputs go in pieces.
void feed(lowhash& h, const char* text, unsigned long size) {
    while (size > 0) {
        // Chunks of 2^30 bytes fit the int size of lowhash::update. Example: 3 * 2^30 + 5 bytes go
        // as three full chunks and then 5 bytes.
        const unsigned long n = size > 0x40000000UL ? 0x40000000UL : size;
        h.update(text, static_cast<int>(n));
        text += n;
        size -= n;
    }
}

// Sends the low bytes of v, least significant first; bytes must be from 1 to 8. Example: v =
// 0x0102 with bytes = 4 feeds 02 01 00 00.
void feed_le(lowhash& h, uint64_t v, int bytes) {
    unsigned char b[8];
    for (int i = 0; i < bytes; ++i) {
        b[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    h.update(reinterpret_cast<const char*>(b), bytes);
}

// Reads 8 bytes as a little-endian number whatever the host byte order: p[7] ends up most
// significant.
uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

hashcode::hashcode(const char* text, unsigned long size) {
    lowhash h;
    feed(h, text, size);
    h.result(*this);
}

hashcode::hashcode(const ustring& hexhash) {
    memset(data, 0, sizeof(data));
    // The digit string must be exactly 40 bytes. On any other length the bytes stay zero after the
    // verification report.
    const bool lenok = hexhash.bytelength() == 2 * static_cast<int>(sizeof(hashcode));
    debug::verify(lenok, "hexhash.bytelength() == 2*sizeof(hashcode)", __FILE__, __LINE__);
    if (!lenok) {
        return;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(hexhash.tostr());
    for (size_t j = 0; j < sizeof(data); ++j) {
        // Even positions give the high nibble: "ab" becomes 0xab.
        data[j] = static_cast<unsigned char>(hex::intval(s[2 * j]) * 16 + hex::intval(s[2 * j + 1]));
    }
}

hashcode::hashcode(const fileref& buf) {
    lowhash h;
    // A buffer with children is hashed as the concatenation of their bytes in order, which gives
    // the same digest as one contiguous copy. A null buffer feeds nothing and so yields the empty
    // digest.
    const int n = buf.numchildren();
    if (n > 0) {
        for (int i = 0; i < n; ++i) {
            const fileref child = buf.getchild(i);
            h.update(child.start(), child.size());
        }
    } else if (!buf.isnull()) {
        h.update(buf.start(), buf.size());
    }
    h.result(*this);
}

hashcode::hashcode(const ustring& fullpath, int mtime, unsigned long size, char attr, char, unsigned int extflags,
                   const hashcode& confighash) {
    lowhash h;
    // The bit pattern of mtime is kept: -1 gives the bytes ff ff ff ff.
    feed_le(h, static_cast<uint32_t>(mtime), 4);
    feed_le(h, size, 8);
    h.update(&attr, 1);
    // An extflags of 0 adds nothing, so such a file hashes as if the field did not exist.
    if (extflags != 0) {
        feed_le(h, extflags, 4);
    }
    h.update(fullpath.tostr(), fullpath.bytelength());
    // Likewise, a config hash equal to empty adds nothing; the test compares bytes.
    if (confighash != empty) {
        h.update(reinterpret_cast<const char*>(confighash.data), sizeof(confighash.data));
    }
    h.result(*this);
}

ustring hashcode::image() const {
    // 40 digits plus the terminating NUL.
    char buf[2 * sizeof(data) + 1];
    for (size_t j = 0; j < sizeof(data); ++j) {
        buf[2 * j] = hexdigits[data[j] >> 4];
        buf[2 * j + 1] = hexdigits[data[j] & 0x0f];
    }
    buf[2 * sizeof(data)] = 0;
    return ustring(buf);
}

ustring hashcode::partialimage() const {
    // 10 digits, three dots and a NUL fill the 14 bytes; copying 4 bytes of "..." brings that NUL
    // along.
    char buf[14];
    for (size_t j = 0; j < 5; ++j) {
        buf[2 * j] = hexdigits[data[j] >> 4];
        buf[2 * j + 1] = hexdigits[data[j] & 0x0f];
    }
    memcpy(buf + 10, "...", 4);
    return ustring(buf);
}

void hashcode::binaryget(void* p) const { memcpy(p, data, sizeof(data)); }

void hashcode::binaryset(const void* p) { memcpy(data, p, sizeof(data)); }

// With unsigned bytes the result ranges from -255 to 255 when the first bytes differ. Otherwise
// memcmp decides on the remaining bytes and its result is reduced to -1, 0 or 1. Example: first
// bytes 0x10 and 0x0c give 4.
int hashcode::compare(const hashcode& other) const {
    if (data[0] != other.data[0]) {
        return static_cast<int>(data[0]) - static_cast<int>(other.data[0]);
    }
    const int r = memcmp(data, other.data, sizeof(data));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

hashcode hashcode::operator^(const hashcode& other) const {
    // r starts uninitialised, and the loop then writes each of its 20 bytes.
    hashcode r;
    for (size_t j = 0; j < sizeof(data); ++j) {
        r.data[j] = static_cast<unsigned char>(data[j] ^ other.data[j]);
    }
    return r;
}

uint32_t hashcode::operator~() const {
    // Example: bytes 4 to 7 of 01 02 03 04 give 0x04030201.
    return uint32_t(data[4]) | (uint32_t(data[5]) << 8) | (uint32_t(data[6]) << 16) | (uint32_t(data[7]) << 24);
}

uint32_t hashcode::operator[](int index) const {
    const bool ok = index >= 0 && index < static_cast<int>(sizeof(data) / 4);
    debug::verify(ok, "index >= 0 && index < ((20)/4)", __FILE__, __LINE__);
    if (!ok) {
        return 0;
    }
    uint32_t w;
    // memcpy reads the word without any alignment requirement. On a little-endian host, word 0 of
    // the bytes 01 02 03 04 is 0x04030201.
    memcpy(&w, data + 4 * index, sizeof(w));
    return w;
}

uint64_t hashcode::index64(int index) const {
    // Only words 0 and 1 exist, covering bytes 0 to 15; bytes 16 to 19 are never returned.
    const bool ok = index >= 0 && index < static_cast<int>(sizeof(data) / 4) / 2;
    debug::verify(ok, "index >= 0 && index < ((20)/4) / 2", __FILE__, __LINE__);
    if (!ok) {
        return 0;
    }
    uint64_t w;
    memcpy(&w, data + 8 * index, sizeof(w));
    return w;
}

namespace {

// The 52 fraction bits of an IEEE double.
const uint64_t low52 = (uint64_t(1) << 52) - 1;

}  // namespace

// Bytes 12 to 19 are the last 8 digest bytes. Masking keeps their low 52 bits, which drops byte 19
// and the high nibble of byte 18. Example: low bits that are all zero give exactly 0.0, and all
// ones give 1 - 2^-52.
double hashcode::spread() const {
    // 1.0's exponent over the low 52 bits gives a double in [1, 2).
    const uint64_t bits = (uint64_t(0x3ff) << 52) | (load_le64(data + 12) & low52);
    double d;
    // memcpy reinterprets the bit pattern as a double without breaking aliasing rules.
    memcpy(&d, &bits, sizeof(d));
    d -= 1.0;
    PN_VERIFY(0.0 <= d && d <= 1.0);
    return d;
}

double hashcode::spread2() const {
    // 2.220446049250313e-16 is 2^-52, so the 52-bit integer is scaled directly into [0, 1),
    // matching spread().
    const double d = static_cast<double>(load_le64(data + 12) & low52) * 2.220446049250313e-16;
    PN_VERIFY(0.0 <= d && d < 1.0);
    return d;
}

int hashcode::count_zero_bits_from_lsb() const {
    for (size_t j = 0; j < sizeof(data); ++j) {
        if (data[j] != 0) {
            // Byte 0 is least significant, and ctz counts within the first nonzero byte. Example:
            // data[0] = 0 and data[1] = 0x08 give 8 + 3 = 11.
            return static_cast<int>(8 * j) + __builtin_ctz(data[j]);
        }
    }
    // No byte is nonzero, so all 160 bits are zero.
    return 160;
}

int hashcode::count_zero_bits_from_msb() const {
    for (size_t j = sizeof(data); j-- > 0;) {
        if (data[j] != 0) {
            // The byte is widened to a 32-bit int, so clz counts 24 extra zeros above its 8 bits.
            // Example: data[19] = 0x01 gives 0 + 31 - 24 = 7.
            return static_cast<int>(8 * (sizeof(data) - 1 - j)) + __builtin_clz(data[j]) - 24;
        }
    }
    return 160;
}

int hashcode::count_zero_bits() const {
    int ones = 0;
    for (unsigned char b : data) {
        ones += __builtin_popcount(b);
    }
    // Counts the one bits in all 20 bytes and subtracts them from 160.
    return 160 - ones;
}

std::ostream& operator<<(std::ostream& os, const hashcode& h) {
    // Writes the raw bytes with no formatting and no separator.
    return os.write(reinterpret_cast<const char*>(h.data), sizeof(h.data));
}

std::istream& operator>>(std::istream& is, hashcode& h) {
    // Reading into a temporary means h never holds a mix of old and new bytes; after a short read
    // the stream has failed and h is zero.
    hashcode in;
    if (is.read(reinterpret_cast<char*>(in.data), sizeof(in.data))) {
        h = in;
    } else {
        h = hashcode::zero;
    }
    return is;
}
