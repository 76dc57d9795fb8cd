#include "pnclient/ctl_message_header.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "common/log/debug.h"
#include "pnclient/agent_message.h"
#include "pnclient/obk_setting.h"

namespace {

// True when bit 0x20 of debug word 14 is set; every trace line in this file depends on it.
bool tracing() { return (debug::xflag[14] & 0x20) != 0; }

// Least significant byte first, as getle32 reads it back: 0x11223344 is stored as 44 33 22 11.
void putle32(unsigned char* p, unsigned int v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

unsigned int getle32(const unsigned char* p) {
    return static_cast<unsigned int>(p[0]) | static_cast<unsigned int>(p[1]) << 8 |
           static_cast<unsigned int>(p[2]) << 16 | static_cast<unsigned int>(p[3]) << 24;
}

const unsigned char* keybytes(ctl_message_header::key okey, bool& known) {
    known = true;
    switch (okey) {
        case ctl_message_header::key_ctl_message: return ctl_message_obk().bytes();
        case ctl_message_header::key_agent_message: return agent_message_obk().bytes();
        default: known = false; return nullptr;
    }
}

// One pass of the cipher over len bytes into out; the output length, or -1
// when a step fails.
int runcipher(const unsigned char* keyp, bool encode, const unsigned char* in, int len, unsigned char* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return -1;
    // The padding stays at the EVP default, so enciphering adds 1 to 16 bytes and deciphering
    // checks the padding and strips it.
    unsigned char iv[16] = {};
    int ebuflen = 0;
    int finish_len = 0;
    // The && chain stops at the first failing step, and the context is freed on both paths.
    const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, keyp, iv, encode ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx, out, &ebuflen, in, len) == 1 &&
                    EVP_CipherFinal_ex(ctx, out + ebuflen, &finish_len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? ebuflen + finish_len : -1;
}

}  // namespace

// zlib CRC-32 seeded with 0 over magic, version and n little-endian: for version 2 and n = 48 the
// bytes are A5 02 30 00 00 00.
unsigned int ctl_message_header::headercrc(unsigned char magicbyte, unsigned char versionbyte, unsigned int n) {
    unsigned char h[header_size];
    h[0] = magicbyte;
    h[1] = versionbyte;
    putle32(h + 2, n);
    return static_cast<unsigned int>(crc32(0L, h, header_size));
}

bool ctl_message_header::genheader(const fileref& xmlmess, fileref& headerfr, fileref& contentsfr, version vers) {
    // Any version outside 1-3, version_nul included, is written as version_newest.
    const unsigned char v = vers >= version_1 && vers <= version_3 ? static_cast<unsigned char>(vers)
                                                                     : static_cast<unsigned char>(version_newest);
    if (v == version_1) {
        contentsfr = xmlmess;
    } else {
        // Padding always adds bytes: a 20-byte text becomes 32 bytes and a 32-byte text becomes
        // 48.
        contentsfr = obfuscate(xmlmess, true, key_ctl_message, true);
        // Only a non-null text that gives a null result is a failure; a null text comes back as it
        // is and is framed as it stands.
        if (contentsfr.isnull() && !xmlmess.isnull()) {
            headerfr.free();
            return false;
        }
    }
    unsigned char h[header_size];
    h[0] = magic;
    h[1] = v;
    // The length is never stored itself, only folded into the CRC, so checkheader can verify it
    // only by recomputing from the frame's size.
    putle32(h + 2, headercrc(magic, v, static_cast<unsigned int>(contentsfr.size())));
    headerfr.initmem(h, header_size);
    return true;
}

ctl_message_header::version ctl_message_header::checkheader(const fileref& data, fileref& xmlmess,
                                                             bool output_debug_on_magic_mismatch) {
    const int total = data.size();
    // Bytes past the end read as 0, so an empty frame fails the magic test and a 1-byte frame
    // fails the version test.
    const unsigned char b0 = total > 0 ? static_cast<unsigned char>(data[0]) : 0;
    if (b0 != magic) {
        if (output_debug_on_magic_mismatch && tracing())
            debug::msg("ctl_message_header::checkheader() magic mismatch 0x%x", b0);
        return version_nul;
    }
    const unsigned char b1 = total > 1 ? static_cast<unsigned char>(data[1]) : 0;
    if (b1 < version_1 || b1 > version_3) {
        if (tracing()) debug::msg("ctl_message_header::checkheader() version unknown 0x%x", b1);
        return version_nul;
    }
    // A frame of 2 to 5 bytes with a valid magic and version fails here.
    if (total < header_size) {
        if (tracing()) debug::msg("ctl_message_header::checkheader() frame of %d bytes is shorter than its header", total);
        return version_nul;
    }
    unsigned char h[header_size];
    data.getslice(0, header_size, h);
    const unsigned int stored = getle32(h + 2);
    // Every byte after the header counts as body, so trailing or missing bytes change the length
    // and give a CRC mismatch.
    const int messsize = total - header_size;
    const unsigned int computed = headercrc(h[0], h[1], static_cast<unsigned int>(messsize));
    if (stored != computed) {
        if (tracing()) debug::msg("ctl_message_header::checkheader() crc mismatch stored 0x%x computed 0x%x", stored, computed);
        return version_nul;
    }
    fileref body = data.makeslice(header_size, messsize);
    if (b1 != version_1) {
        fileref plain = obfuscate(body, false, key_ctl_message, true);
        if (plain.isnull() && messsize > 0) {
            if (tracing()) debug::msg("ctl_message_header::checkheader() body of %d bytes does not decipher", messsize);
            return version_nul;
        }
        body = plain;
    }
    xmlmess = body;
    return static_cast<version>(b1);
}

fileref ctl_message_header::obfuscate(const fileref& data, bool encode, key okey, bool appendnull) {
    if (tracing()) debug::msg("ctl_message_header::obfuscate decode:%d, appendnull:%d", encode ? 0 : 1, appendnull ? 1 : 0);
    bool known = false;
    const unsigned char* keyp = keybytes(okey, known);
    const int insize = data.size();
    if (!known || data.isnull() || insize <= 0) return data;
    if (keyp == nullptr) return fileref();  // the setting is unusable: reported when it was read
    fileref in = data;
    // A text in pieces is ciphered from one copy, never passed on in clear.
    if (!in.contiguous() || in.start() == nullptr) in.initmem(data);
    // Only deciphering appends the NUL; when enciphering, appendnull has no effect.
    const int extra = appendnull && !encode ? 1 : 0;
    fileref buf;
    // The 16 spare bytes hold a full padding block when enciphering. Deciphering never yields more
    // than insize bytes, so the NUL always fits.
    buf.initmem(static_cast<size_t>(insize) + 16 + static_cast<size_t>(extra));
    const int n = runcipher(keyp, encode, reinterpret_cast<const unsigned char*>(in.start()), insize,
                            reinterpret_cast<unsigned char*>(buf.start()));
    if (n < 0) return fileref();
    if (extra != 0) buf.start()[n] = '\0';
    fileref out;
    // The result is a view of the first n + extra bytes. For example, 48 ciphered bytes with 12
    // padding bytes give n = 36, and with appendnull a size of 37.
    out.initslice(buf, 0, n + extra);
    return out;
}
