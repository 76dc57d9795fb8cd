// The buffer format: compressing and encrypting a buffer in place and
// restoring it. Layouts (all fields little-endian):
//   zlib form   size16 (plain size below 65534) or 0 + size32, then the
//               zlib stream
//   format 1    01 00, size32, compmode (3 LZO, 0 stored), encmode,
//               checksum64 of the plain bytes (0: none), then the payload,
//               encrypted as a whole when encmode is not 0
//   marker      02 00 dd 71, then the plain bytes
// A reader tells them apart by the first 16-bit value alone.
//
// The reader trusts nothing in a header: every field is read only after
// the length was checked, and a plain size that the payload could not
// expand to is refused before anything is allocated for it.
#include <lzo/lzo1x.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/files/fileref.h"
#include "common/files/hashcode.h"
#include "common/log/debug.h"
#include "common/memory/memman.h"

// Turns a buffer into one of three self-describing forms and back. compress tries LZO (format 1)
// or zlib, falls back to the marker form or a stored format-1 payload when the target is missed,
// and for a non-zero encryption mode encrypts everything after the 16-byte header with an OpenSSL
// AES cipher. uncompress picks the form from the first 16-bit value, decrypts when the header
// names a mode, expands into a fresh buffer sized from the header, and compares the stored
// checksum. Both rewrite the fileref in place, and compress puts the original back on any failure.
// This array gives key bytes per encryption mode, indexed by the mode value.
const int fileref::enckeysize[5] = {0, 16, 16, 32, 32};

namespace {

// Format-1 header: 2 bytes of form, 4 of plain size, 1 compmode, 1 encmode and 8 of checksum, 16
// in all.
constexpr int format1size = 16;
// Marker header: a 16-bit value of 2 followed by two fixed bytes that the reader also checks.
constexpr int markersize = 4;
const unsigned char marker[markersize] = {0x02, 0x00, 0xdd, 0x71};
// Bytes of LZO scratch memory; the static_assert below holds it to at least what lzo1x_1_compress
// needs.
constexpr int lzoworkmem = 0x20000;
// zlib's deflate expands at most 1032-fold; LZO1X less. A header claiming
// more than this for its payload is lying.
constexpr int64_t maxexpansion = 1032;
// Added to the expansion bound so that tiny payloads, which are mostly fixed overhead, are not
// refused: a 1-byte payload may still claim up to 1032 + 64 = 1096 plain bytes.
constexpr int64_t expansionslack = 64;
// INT32_MAX: sizes are handed on to fileref as int, so no buffer made here may grow past it.
constexpr int64_t maxplainsize = 2147483647;

// The one CBC initialisation vector every writer and reader of these
// buffers uses (ECB ignores it).
const unsigned char fixediv[16] = {0xe0, 0xf8, 0x4a, 0x94, 0xeb, 0xa3, 0x59, 0x03,
                                   0xda, 0x2f, 0xe8, 0x79, 0x8e, 0x8a, 0x19, 0x4f};

static_assert(LZO1X_1_MEM_COMPRESS <= lzoworkmem, "LZO work memory");

// A verification quoting the condition as this format states it.
void checkthat(bool cond, const char* expr, int line) { debug::verify(cond, expr, __FILE__, line); }

// memcpy reads unaligned fields without undefined behaviour; the values are little-endian only
// because the host is, as checksum64 also assumes.
uint16_t get16(const char* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
uint32_t get32(const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint64_t get64(const char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The 16 bytes of a format-1 header.
void putformat1(char* p, uint32_t srcsize, int compmode, int encmode, uint64_t sum) {
    // Writes the layout that get16, get32 and get64 read back: size at offset 2, the modes at 6
    // and 7, the checksum at 8.
    const uint16_t one = 1;
    memcpy(p, &one, 2);
    memcpy(p + 2, &srcsize, 4);
    p[6] = static_cast<char>(compmode);
    p[7] = static_cast<char>(encmode);
    memcpy(p + 8, &sum, 8);
}

// When bit 0x1000 of xflag[10] is set, 0 is stored, which readers treat as no checksum; uncompress
// skips its comparison under the same bit.
uint64_t plainsum(const fileref& f) {
    if ((debug::xflag[10] & 0x1000) != 0) return 0;
    return checksum64(reinterpret_cast<const unsigned char*>(f.start()), f.size());
}

// call_once runs lzo_init a single time even across threads; later calls return the saved result,
// so a failed init is logged once and every LZO use after it fails.
bool lzoready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = lzo_init() == LZO_E_OK;
        if (!ok) debug::error("lzo_init failed");
    });
    return ok;
}

// A buffer whose first `h` bytes are a header: when it is a two-part
// concatenation of exactly that header and the rest, the rest as it
// stands; else a window of the bytes after the header.
fileref afterheader(const fileref& src, int h) {
    // A buffer made by prepend is split back into its two children without slicing.
    if (src.numchildren() == 2 && src.getchild(0).size() == h) return src.getchild(1);
    fileref rest;
    rest.initslice(src, h, src.size() - h);
    return rest;
}

// A concatenation of header and body, sharing body's bytes.
fileref prepend(const void* header, int h, const fileref& body) {
    fileref head;
    head.initmem(header, static_cast<size_t>(h));
    fileref cat;
    cat.initcat(2);
    cat.append(head);
    // An empty body is left out, so the result has one child and afterheader falls back to a slice
    // of zero bytes.
    if (body.size() > 0) cat.append(body);
    return cat;
}

// LZO into format 1: 1 compressed, 0 target missed, negative a failure.
int lzo_compress(fileref& src, int maxpercent, fileref::encmodes enc) {
    if (src.isnull()) return 0;
    const int64_t srcsize = src.size();
    // Target size including the header: 1000 bytes at 50 percent must fit in 500. It is computed
    // in 64 bits so that size times percent cannot overflow.
    const uint64_t maxdst =
        static_cast<uint64_t>(srcsize) * static_cast<uint64_t>(static_cast<int64_t>(maxpercent)) / 100;
    // A target no larger than the header can never be met, so a missed target is reported without
    // compressing.
    if (maxdst <= static_cast<uint64_t>(format1size)) return 0;
    if (!lzoready()) return -1;
    // LZO1X worst-case output for srcsize bytes: 1000 bytes gives 1000 + 62 + 83 = 1145.
    int64_t dstsize = srcsize + srcsize / 16 + 83;
    // Unless bit 0x1 of xflag[21] is set, this rounds up to the next whole 64 KiB: 1145 becomes
    // 65536, and exactly 65536 becomes 131072.
    if ((debug::xflag[21] & 0x1) == 0) dstsize = dstsize / 65536 * 65536 + 65536;
    if (dstsize > maxplainsize) return -4;
    fileref dst;
    dst.initmem(static_cast<size_t>(dstsize));
    const char* srcp = src.start();
    char* dstp = dst.start();
    if (srcp == nullptr || dstp == nullptr) {
        debug::msg("lzo_compress: allocate failed: srcp %p, dstp %p", static_cast<const void*>(srcp),
                   static_cast<void*>(dstp));
        return -4;
    }
    // The stream is written at offset 16, after room for the header; outlen goes in as the space
    // left and comes back as the stream length.
    lzo_uint outlen = static_cast<lzo_uint>(dstsize - format1size);
    int rc;
    // Bit 0x40000 of xflag[21] puts the scratch memory on the stack. Otherwise a heap vector is
    // created while the memory class is lzo_context, and the previous class is put back at once.
    if ((debug::xflag[21] & 0x40000) != 0) {
        alignas(16) unsigned char work[lzoworkmem];
        memset(work, 0, sizeof work);
        rc = lzo1x_1_compress(reinterpret_cast<const unsigned char*>(srcp), static_cast<lzo_uint>(srcsize),
                              reinterpret_cast<unsigned char*>(dstp + format1size), &outlen, work);
    } else {
        const char* old = setmemclass("lzo_context");
        std::vector<unsigned char> work(lzoworkmem, 0);
        setmemclass(old);
        rc = lzo1x_1_compress(reinterpret_cast<const unsigned char*>(srcp), static_cast<lzo_uint>(srcsize),
                              reinterpret_cast<unsigned char*>(dstp + format1size), &outlen, work.data());
    }
    if ((debug::xflag[11] & 0x4) != 0)
        debug::msg("fileref::lzo_compress srcsize=%ld, dstsize=%ld, headersize=%d, maxdstsize=%lu",
                   static_cast<long>(srcsize), static_cast<long>(outlen), format1size,
                   static_cast<unsigned long>(maxdst));
    if (rc != LZO_E_OK) {
        debug::msg("lzo_compress: compress failed: %d", rc);
        return -1;
    }
    const uint64_t total = static_cast<uint64_t>(outlen) + format1size;
    // Output beyond the allocation is reported with its own code, apart from a plain compressor
    // failure.
    if (total > static_cast<uint64_t>(dstsize)) {
        debug::msg("lzo_compress: compress overran dst buffer!");
        return -2;
    }
    // Compressed, but too large for the target: src is untouched, and compress falls back to the
    // marker or stored form.
    if (total > maxdst) return 0;
    // The header is written only once the output is accepted, and its checksum covers the
    // uncompressed source.
    putformat1(dstp, static_cast<uint32_t>(srcsize), fileref::compmode_lzo, enc, plainsum(src));
    // src becomes exactly header plus stream within the larger allocation.
    src.initslice(dst, 0, static_cast<int>(total));
    return 1;
}

// The zlib form: 1 compressed, 0 target missed, -1 refused.
int zlib_compress(fileref& src, int maxpercent, int level) {
    const int64_t srcsize = src.size();
    // Below 65534 the size goes in 2 bytes; at 65534 and above a 0 is written, then a 32-bit size,
    // and the reader recognises the leading 0.
    const int prefix = srcsize < 65534 ? 2 : 6;
    // The prefix counts as part of the source: 1000 bytes at 80 percent allow (2 + 1000) * 80 /
    // 100 = 801 output bytes.
    const uint64_t target = static_cast<uint64_t>(prefix + srcsize) *
                            static_cast<uint64_t>(static_cast<int64_t>(maxpercent)) / 100;
    // With at least 11 bytes, a 2-byte size prefix is never 0, 1 or 2, which the reader would take
    // for the long zlib prefix, format 1 or the marker.
    checkthat(srcsize >= 11, "srcsize >= 11", __LINE__);
    if (srcsize < 11) {
        debug::msg("zlib_compress: srcsize=%ld, dstsize=%ld, srcwidth=%d", static_cast<long>(srcsize), 0L, prefix);
        return -1;
    }
    if (target <= static_cast<uint64_t>(prefix)) return 0;
    // The buffer is only as large as the target, capped at maxplainsize, so a stream that would
    // not fit makes compress2 fail for lack of room.
    const uint64_t dstsize = target < static_cast<uint64_t>(maxplainsize) ? target : maxplainsize;
    fileref dst;
    dst.initmem(static_cast<size_t>(dstsize));
    char* dstp = dst.start();
    if (dstp == nullptr) return 0;
    if (prefix == 2) {
        const uint16_t n = static_cast<uint16_t>(srcsize);
        memcpy(dstp, &n, 2);
    } else {
        const uint16_t zero = 0;
        const uint32_t n = static_cast<uint32_t>(srcsize);
        memcpy(dstp, &zero, 2);
        memcpy(dstp + 2, &n, 4);
    }
    uLongf streamlen = static_cast<uLongf>(dstsize - static_cast<uint64_t>(prefix));
    const int rc = compress2(reinterpret_cast<Bytef*>(dstp + prefix), &streamlen,
                             reinterpret_cast<const Bytef*>(src.start()), static_cast<uLong>(srcsize), level);
    // Sources of 20 bytes or fewer are always traced.
    if (srcsize <= 20)
        debug::msg("zlib_compress: srcsize=%ld, dstsize=%ld, srcwidth=%d", static_cast<long>(srcsize),
                   static_cast<long>(streamlen), prefix);
    // Any zlib error, including too little room, counts as a missed target rather than a failure.
    if (rc != Z_OK) return 0;
    src.initslice(dst, 0, static_cast<int>(prefix + streamlen));
    return 1;
}

// The marker before the bytes; always 1.
int tweak(fileref& src) {
    // No compression: the bytes are linked after a 4-byte marker, and uncompress strips it again.
    src = prepend(marker, markersize, src);
    return 1;
}

// Maps each AES mode to its OpenSSL cipher. Any other value, including none, trips the
// verification and yields AES-128-ECB.
const EVP_CIPHER* get_engine(fileref::encmodes enc) {
    switch (enc) {
        case fileref::encmode_aes_128_cbc: return EVP_aes_128_cbc();
        case fileref::encmode_aes_256_ecb: return EVP_aes_256_ecb();
        case fileref::encmode_aes_256_cbc: return EVP_aes_256_cbc();
        case fileref::encmode_aes_128_ecb: return EVP_aes_128_ecb();
        default: PN_VERIFY(false); return EVP_aes_128_ecb();
    }
}

// The SHA-1 image of the bytes: what traces show of a key or of data.
ustring sha1image(const fileref& f) {
    hashcode h;
    f.binhash(h);
    return h.image();
}

// Traces only when bit 0x40000 of xflag[11] is set; bit 0x80000 adds a hex dump of the data.
void tracein(const char* what, int mode, const fileref& key, const fileref& data) {
    if ((debug::xflag[11] & 0x40000) == 0) return;
    // Never the key's bytes, whatever the switches: its digest tells keys
    // apart well enough.
    debug::msg("key IN, h=%s", sha1image(key).tostr());
    debug::msg("%s IN, mode=%d, size=%d, h=%s", what, mode, data.size(), sha1image(data).tostr());
    if ((debug::xflag[11] & 0x80000) != 0) data.hexdump(false, ustring(what));
}

void traceout(const char* what, const fileref& data) {
    if ((debug::xflag[11] & 0x40000) == 0) return;
    debug::msg("%s OUT, size=%d, h=%s", what, data.size(), sha1image(data).tostr());
    if ((debug::xflag[11] & 0x80000) != 0) data.hexdump(false, ustring(what));
}

// One EVP pass over src into dst; the failure codes of low_encrypt.
int crypt(const fileref& srcin, fileref& dst, fileref::encmodes enc, const fileref& keyin, bool encrypt) {
    // Mode none passes this range check; its key size is then looked up as for AES-128-ECB, which
    // is 16.
    const bool modeok = enc >= 0 && enc <= fileref::encmode_aes_256_cbc;
    checkthat(modeok, "enc >= 0 && enc <= encmode_aes_256_cbc", __LINE__);
    if (!modeok) return -2;
    const EVP_CIPHER* cipher = get_engine(enc);
    const int keysize = fileref::enckeysize[enc != fileref::encmode_none ? enc : fileref::encmode_aes_128_ecb];
    checkthat(EVP_CIPHER_block_size(cipher) == 16, "EVP_CIPHER_block_size(cipher) == 16", __LINE__);
    checkthat(EVP_CIPHER_key_length(cipher) == keysize, "EVP_CIPHER_key_length(cipher) == enckeysize[enc]", __LINE__);
    checkthat(keyin.size() == keysize, "key.size() == enckeysize[enc]", __LINE__);
    // A key of another size would make the cipher read past it.
    if (keyin.size() != keysize || EVP_CIPHER_key_length(cipher) != keysize) return -2;
    // The cipher takes one pointer for input and one for the key, so both copies are made
    // contiguous first.
    fileref src = srcin;
    src.makecontiguous();
    fileref key = keyin;
    key.makecontiguous();
    // Padding makes output at most one block longer: 100 bytes encrypt to 112, and dst must hold
    // at least 100 + 16 = 116.
    const int64_t minout = static_cast<int64_t>(src.size()) + 16;
    if (minout > maxplainsize) return -1;
    // A null dst gets a buffer of exactly minout bytes; a dst that is given must already be large
    // enough and contiguous.
    if (dst.isnull()) dst.initmem(static_cast<size_t>(minout));
    if (dst.size() < minout || !dst.contiguous() || dst.start() == nullptr) return -1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return -2;
    const auto* keyp = reinterpret_cast<const unsigned char*>(key.start());
    const int initok = encrypt ? EVP_EncryptInit_ex(ctx, cipher, nullptr, keyp, fixediv)
                               : EVP_DecryptInit_ex(ctx, cipher, nullptr, keyp, fixediv);
    if (initok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return -2;
    }
    auto* out = reinterpret_cast<unsigned char*>(dst.start());
    const auto* in = reinterpret_cast<const unsigned char*>(src.start());
    int buflen = 0;
    // Update writes the whole blocks. Final writes the padded last block when encrypting; when
    // decrypting it checks and strips the padding, where a wrong key usually fails, as -4.
    const int updok = encrypt ? EVP_EncryptUpdate(ctx, out, &buflen, in, src.size())
                              : EVP_DecryptUpdate(ctx, out, &buflen, in, src.size());
    if (updok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return -3;
    }
    checkthat(buflen <= src.size() + 16, "ebuflen <= src.size()+16", __LINE__);
    int finishlen = 0;
    const int finok =
        encrypt ? EVP_EncryptFinal_ex(ctx, out + buflen, &finishlen) : EVP_DecryptFinal_ex(ctx, out + buflen, &finishlen);
    if (finok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return -4;
    }
    checkthat(finishlen >= 0 && finishlen <= 16, "finish_len >= 0 && finish_len <= 16", __LINE__);
    // ctx is freed on every path before returning; the reset result is tested only after the free.
    const int resetok = EVP_CIPHER_CTX_reset(ctx);
    EVP_CIPHER_CTX_free(ctx);
    if (resetok != 1) return -5;
    const int64_t total = static_cast<int64_t>(buflen) + finishlen;
    if (total > minout) {
        debug::error(encrypt ? "fileref::encrypt TOT too large: SRC=%d bytes, DST=%d bytes, TOT=%d, MIN=%d"
                             : "fileref::decrypt TOT too large: SRC=%d bytes, DST=%d bytes, TOT=%d, MIN=%d",
                     src.size(), dst.size(), static_cast<int>(total), static_cast<int>(minout));
        return -6;
    }
    // The result is dst's size before trimming, so any non-negative value means success; dst is
    // then narrowed to the bytes actually written.
    const int before = dst.size();
    fileref whole = dst;
    dst.initslice(whole, 0, static_cast<int>(total));
    return before;
}

// Whether a header announcing `plain` bytes out of `payload` bytes can be
// true; the trace line names the refused values.
bool plausible(int64_t plain, int64_t payload) {
    // 100 payload bytes allow at most 1032 * 100 + 64 = 103264 plain bytes, and anything above
    // INT32_MAX is refused whatever the payload.
    if (plain <= maxplainsize && plain <= maxexpansion * payload + expansionslack) return true;
    debug::msg("uncompress error: plain size %lld not possible from %lld bytes", static_cast<long long>(plain),
               static_cast<long long>(payload));
    return false;
}

}  // namespace

// XORs the length with each little-endian 8-byte word, then the tail bytes at rising shifts: 3
// bytes a b c give 3 ^ (a | b<<8 | c<<16). Empty or null input gives 0, as does any input whose
// terms cancel, and a 0 stored in a header is never compared.
uint64_t checksum64(const unsigned char* data, int len) {
    if (len < 1 || data == nullptr) return 0;
    uint64_t sum = static_cast<uint64_t>(static_cast<int64_t>(len));
    const size_t n = static_cast<size_t>(len);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, data + i, 8);
        sum ^= w;  // host order is little-endian
    }
    for (int shift = 0; i < n; ++i, shift += 8) sum ^= static_cast<uint64_t>(data[i]) << shift;
    return sum;
}

// Both directions go through crypt and return dst's size before trimming, or a negative code.
int fileref::low_encrypt(fileref& dst, encmodes enc, fileref key) { return crypt(*this, dst, enc, key, true); }

int fileref::low_decrypt(fileref& dst, encmodes enc, fileref key) { return crypt(*this, dst, enc, key, false); }

int fileref::uncompressedsize() const {
    PN_VERIFY(false);
    return 0;
}

bool fileref::compress(int maxpercent, compressionlevels level, compmodes cmode, encmodes enc, bool& met_maxpercent,
                       fileref enckey) {
    // met_maxpercent becomes true only when a compressor met the target, or when the marker form
    // was chosen without encryption.
    met_maxpercent = false;
    // Every failure puts this back: a caller never finds a half-made form.
    const fileref original = *this;
    auto fail = [&] {
        *this = original;
        return false;
    };
    // Bit 0x1 of xflag[21] flattens the buffer. Otherwise a non-contiguous buffer is wrapped in a
    // list with room rounded up to the next 64 KiB: 70000 bytes gives 131072.
    if ((debug::xflag[21] & 0x1) != 0) {
        makecontiguous();
    } else if (!contiguous()) {
        const int64_t cap = static_cast<int64_t>(size()) / 65536 * 65536 + 65536;
        fileref list;
        list.initlist(static_cast<int>(cap < maxplainsize ? cap : maxplainsize), true);
        list.append(*this);
        *this = list;
    }
    // compdefault becomes -1, zlib's Z_DEFAULT_COMPRESSION; every other level is passed on as its
    // number.
    const int zlevel = level == compdefault ? -1 : static_cast<int>(level);

    int code = 0;
    bool wraponly = false;
    switch (cmode) {
        case compmode_default:
        // compmode_default means LZO, the only compressor that can be encrypted afterwards.
        case compmode_lzo: code = lzo_compress(*this, maxpercent, enc); break;
        case compmode_none:
            if (enc == encmode_none) return true;
            wraponly = true;
            break;
        // The zlib form has no field for an encryption mode, so zlib with encryption is refused as
        // -1.
        case compmode_zlib: code = enc != encmode_none ? -1 : zlib_compress(*this, maxpercent, zlevel); break;
        case compmode_tweak:
            // Marker form without encryption always succeeds and counts as meeting the target;
            // with encryption it is stored in format 1, like compmode_none.
            if (enc == encmode_none) {
                met_maxpercent = true;
                return tweak(*this) > 0;
            }
            wraponly = true;
            break;
        default: debug::msg("compress: unknown compressmode: %d", static_cast<int>(cmode)); return fail();
    }

    if (!wraponly) {
        met_maxpercent = code > 0;
        if (code < 0) {
            const int shownmode = cmode == compmode_default ? compmode_lzo : cmode;
            checkthat(false, "res >= 0", __LINE__);
            debug::error("fileref::compress(%d,%d,%d,%d) on %d bytes failed with code %d", maxpercent,
                         static_cast<int>(level), shownmode, static_cast<int>(enc), size(), code);
            return fail();
        }
        // Compressed and not encrypted: done. LZO output with encryption falls through with code 1
        // to have its payload encrypted.
        if (code > 0 && enc == encmode_none) return true;
    }

    // code 0 here means a stored payload: either a missed target, or none or tweak with
    // encryption.
    if (code == 0) {
        // Bit 0x8000 of xflag[10] forbids the uncompressed fallbacks, so a missed target becomes a
        // failure.
        if ((debug::xflag[10] & 0x8000) != 0) return fail();
        if (enc == encmode_none) {
            if (tweak(*this) <= 0) {
                debug::error("filref::compress() tweak failed");
                return fail();
            }
            return true;
        }
        // Keeps header plus bytes within INT32_MAX.
        if (size() > maxplainsize - format1size) return fail();
        char header[format1size];
        // The stored header has compmode 0; its checksum covers the plain bytes, which the reader
        // compares after decrypting.
        putformat1(header, static_cast<uint32_t>(size()), compmode_none, enc, plainsum(*this));
        *this = prepend(header, format1size, *this);
    }

    // Encrypt the payload after the 16-byte header into one new buffer
    // that already holds the header.
    const int h = format1size;
    checkthat(size() > h, "(unsigned)src.size() > headersize", __LINE__);
    if (size() <= h) return fail();
    // The header is the first child of a prepend result, or the first 16 bytes of the LZO slice.
    fileref header = numchildren() == 2 && getchild(0).size() == h ? getchild(0) : makeslice(0, h);
    fileref payload = afterheader(*this, h);
    // A 116-byte LZO result has a 100-byte payload and gives out 164 bytes. The window at offset
    // 16 holds 148, above crypt's minimum of 116; it receives 112, and the result is 16 + 112 =
    // 128 bytes.
    const int64_t outsize = static_cast<int64_t>(size()) + h + 32;
    if (outsize > maxplainsize) return fail();
    fileref out;
    out.initmem(static_cast<size_t>(outsize));
    header.getdata(out.start());
    fileref window;
    window.initslice(out, h, size() + 32);
    tracein("encrypt", enc, enckey, payload);
    const int res = payload.low_encrypt(window, enc, enckey);
    if (res < 0) {
        debug::error("fileref::compress failed encryption with res=%d", res);
        return fail();
    }
    traceout("encrypt", window);
    // The header stays plain, so its encmode byte tells the reader to decrypt the rest.
    initslice(out, 0, h + window.size());
    return true;
}

bool fileref::uncompress(fileref enckey) {
    // The marker and stored forms written here are a header concatenated
    // with the bytes: those are taken as they stand, without a copy.
    if (numchildren() == 2 && getchild(0).size() == markersize) {
        fileref head = getchild(0);
        head.makecontiguous();
        // A two-child buffer whose 4-byte first child is not the marker falls through to the
        // flattened path below.
        if (memcmp(head.start(), marker, markersize) == 0) {
            *this = getchild(1);
            return true;
        }
    }
    makecontiguous();
    const int64_t total = size();
    if (total < 2) {
        debug::msg("uncompress error: src size too small: %d < %d", static_cast<int>(total), 2);
        return false;
    }
    const char* p = start();
    const uint16_t first = get16(p);

    int encmode = 0;
    int compmode = 2;
    int code = 0;
    // 1 means format 1 and 2 the marker; any other value, 0 included, is the zlib form.
    if (first == 1) {
        if (total < format1size) {
            debug::msg("uncompress error: src size too small: %d < %d", static_cast<int>(total), format1size);
            return false;
        }
        const int64_t srcsize = get32(p + 2);
        compmode = static_cast<unsigned char>(p[6]);
        encmode = static_cast<unsigned char>(p[7]);
        const uint64_t sum = get64(p + 8);
        if (compmode == 2) {
            debug::msg("uncompress error: new format cannot be zlib");
            return false;
        }
        if (compmode != 0 && compmode != 3) {
            // Mode 4 is never written in this form: refused like any other.
            debug::msg("uncompress: unknown compressmode: %d", compmode);
            return false;
        }
        // encmode comes from an unsigned byte, so only the upper bound needs checking; that also
        // keeps the enckeysize index in range.
        const bool emodeok = encmode <= encmode_aes_256_cbc;
        checkthat(emodeok, "emode >= 0 && emode <= encmode_aes_256_cbc", __LINE__);
        if (!emodeok) return false;
        // Checked here against the encrypted length, and again for LZO after decryption against
        // the real compressed length.
        if (!plausible(srcsize, total - format1size)) return false;
        if (encmode != encmode_none) {
            if (enckey.size() == 0) {
                debug::msg("fileref::ucompress: encryption mode=%d, yet no decrypt key provided", encmode);
                return false;
            }
            if (enckey.size() != enckeysize[encmode]) {
                debug::msg("fileref::ucompress: encryption mode=%d, decryption key length = %d bytes, not %d",
                           encmode, enckey.size(), enckeysize[encmode]);
                return false;
            }
            fileref data = makeslice(format1size, static_cast<int>(total - format1size));
            // Padded CBC or ECB ciphertext is a positive multiple of 16; otherwise res stays -3
            // and nothing is decrypted.
            const bool aligned = data.size() % 16 == 0 && data.size() > 0;
            checkthat(data.size() % 16 == 0, "(data.size()%16) == 0", __LINE__);
            int res = -3;
            fileref out;
            // out holds the header, then a window of total + 32 bytes, above crypt's minimum of
            // (total - 16) + 16; it is trimmed to header plus plaintext.
            if (aligned && total + 48 <= maxplainsize) {
                out.initmem(static_cast<size_t>(total + 48));
                memcpy(out.start(), p, format1size);
                fileref window;
                window.initslice(out, format1size, static_cast<int>(total + 32));
                tracein("decrypt", encmode, enckey, data);
                res = data.low_decrypt(window, static_cast<encmodes>(encmode), enckey);
                if (res >= 0) {
                    traceout("Decrypt", window);
                    fileref whole = out;
                    out.initslice(whole, 0, format1size + window.size());
                }
            }
            if (res < 0) {
                debug::msg(
                    "fileref::uncompress(format=%d, encmode=%d, size=%d, headersize=%d) failed decryption with "
                    "res=%d",
                    1, encmode, static_cast<int>(total), format1size, res);
                return false;
            }
            *this = out;
            // The decrypted payload is shorter than the ciphertext by the padding, so the
            // plain-size bound is checked against it once more.
            if (compmode == 3 && !plausible(srcsize, size() - format1size)) return false;
        }
        // Stored: the bytes after the header are the result, and the checksum, when present, is
        // compared over them.
        if (compmode == 0) {
            *this = afterheader(*this, format1size);
            if (sum != 0 && (debug::xflag[10] & 0x1000) == 0) {
                fileref plain = *this;
                plain.makecontiguous();
                const uint64_t got = checksum64(reinterpret_cast<const unsigned char*>(plain.start()), plain.size());
                if (got != sum) {
                    debug::msg("decrypt_only: CHECKSUM mismatch! (%016lx != %016lx)", static_cast<unsigned long>(got),
                               static_cast<unsigned long>(sum));
                    code = -1;
                }
            }
        } else {
            if (!lzoready()) return false;
            const int64_t complen = static_cast<int64_t>(size()) - format1size;
            fileref out;
            // Sized from the header, already bounded by plausible; lzo1x_decompress_safe stops
            // rather than write past outlen.
            out.initmem(static_cast<size_t>(srcsize));
            lzo_uint outlen = static_cast<lzo_uint>(srcsize);
            const int rc = lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(start() + format1size),
                                                 static_cast<lzo_uint>(complen),
                                                 reinterpret_cast<unsigned char*>(out.start()), &outlen, nullptr);
            // The length must match exactly: a stream that ends short is as wrong as one that
            // fails.
            if (rc != LZO_E_OK || static_cast<int64_t>(outlen) != srcsize) {
                debug::msg("lzo_uncompress: uncompress failed! code=%d, srcsize=%ld, dstsize=%ld, lzo_dstsize=%ld",
                           rc, static_cast<long>(complen), static_cast<long>(srcsize), static_cast<long>(outlen));
                code = -2;
            } else {
                *this = out;
                if (sum != 0 && (debug::xflag[10] & 0x1000) == 0) {
                    const uint64_t got = checksum64(reinterpret_cast<const unsigned char*>(start()), size());
                    if (got != sum) {
                        debug::msg("lzo_uncompress: CHECKSUM mismatch! (%016lx != %016lx)",
                                   static_cast<unsigned long>(got), static_cast<unsigned long>(sum));
                        code = -3;
                    }
                }
            }
        }
    } else if (first == 2) {
        // Only the full 4-byte marker is accepted; the verifications name the byte that differs.
        const bool ok = total >= markersize && memcmp(p, marker, markersize) == 0;
        checkthat(total >= markersize, "src.size() >= 4", __LINE__);
        checkthat(total < markersize || static_cast<unsigned char>(p[2]) == 0xdd, "header.b1 == 0xdd", __LINE__);
        checkthat(total < markersize || static_cast<unsigned char>(p[3]) == 0x71, "header.b2 == 0x71", __LINE__);
        if (!ok) return false;
        *this = afterheader(*this, markersize);
        return true;
    } else {
        // Zlib form: a nonzero first value is the plain size itself, while 0 means a 32-bit size
        // follows.
        int prefix = 2;
        int64_t plain = first;
        if (first == 0) {
            if (total < 6) {
                debug::msg("uncompress error: src size too small: %d < %d", static_cast<int>(total), 6);
                return false;
            }
            prefix = 6;
            plain = get32(p + 2);
        }
        if (!plausible(plain, total - prefix)) return false;
        fileref out;
        out.initmem(static_cast<size_t>(plain));
        uLongf outlen = static_cast<uLongf>(plain);
        // For zero plain bytes, zlib gets a one-byte scratch target instead of the start of an
        // empty buffer.
        Bytef scratch = 0;
        Bytef* outp = plain > 0 ? reinterpret_cast<Bytef*>(out.start()) : &scratch;
        const int rc = ::uncompress(outp, &outlen, reinterpret_cast<const Bytef*>(p + prefix),
                                    static_cast<uLong>(total - prefix));
        if (rc != Z_OK || static_cast<int64_t>(outlen) != plain) {
            debug::msg("zlib_uncompress: uncompress failed: %d, dstsize=%ld, savesize=%ld", rc,
                       static_cast<long>(outlen), static_cast<long>(plain));
            code = -1;
        } else {
            *this = out;
        }
    }
    // Negative codes from the checksum and decompression steps all end here as a failure.
    if (code < 0) {
        debug::msg("fileref::uncompress(%d,%d) failed with %d", encmode, compmode, code);
        return false;
    }
    return true;
}

// Reads the mode from a header without changing the buffer: 0 for the marker form, the mode byte
// for format 1 or a leading 3. -1 means not contiguous, -2 too short, -3 any other first value.
int fileref::encryption_mode() {
    if (!contiguous()) return -1;
    const int n = size();
    if (n < 2) return -2;
    const char* p = start();
    const uint16_t first = get16(p);
    int mode;
    if (first == 2) {
        return 0;
    } else if (first == 1) {
        if (n < format1size) return -2;
        mode = static_cast<unsigned char>(p[7]);
    } else if (first == 3) {
        if (n < 4) return -2;
        mode = static_cast<unsigned char>(p[3]);
    } else {
        debug::msg("Unknown format in is_encrypted: %lu", static_cast<unsigned long>(first));
        return -3;
    }
    // Values of 5 and up are outside enckeysize and come back as -4.
    return mode >= 5 ? -4 : mode;
}
