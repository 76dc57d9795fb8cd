// The buffer format: the three header forms, round trips through every
// compression and encryption mode, the checksum, and the reader's refusal
// of headers that do not hold. Compressed bytes differ between library
// versions, so only headers are pinned, never streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "common/files/fileref.h"
#include "common/log/debug.h"
#include "support/filetest.h"
#include "support/scratchdir.h"

namespace {

// Reads the whole buffer through getdata into a std::string. It passes the byte length explicitly
// so embedded zero bytes are kept.
std::string bytesof(const fileref& f) {
    ustring s;
    f.getdata(s);
    return std::string(s.tostr(), static_cast<size_t>(s.bytelength()));
}

// Builds exactly n bytes from a repeated sentence with a varying number suffix, so that LZO and
// zlib both shrink it well. The final resize trims the last partial repeat.
std::string compressible(size_t n) {
    std::string s;
    while (s.size() < n) s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size() % 97);
    s.resize(n);
    return s;
}

// The seeded mt19937 gives the same noise on every run. Each char takes the low byte of one draw,
// and the tests expect such data not to shrink.
std::string randombytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Builds a key of n bytes counting up from 0x30, so a key of any required or wrong length can be
// made on demand.
fileref key(int n) {
    std::string k;
    for (int i = 0; i < n; ++i) k += static_cast<char>(0x30 + i);
    return membuf(k);
}

// Compress then restore; the restored bytes and the compressed form.
struct roundtrip {
    // Return value of compress. It is true also when the buffer was only wrapped in the marker
    // form.
    bool compressed = false;
    // The met flag written by compress. The tests expect it false whenever the marker form is
    // produced.
    bool met = false;
    bool restored = false;
    // The bytes right after compress and before uncompress.
    std::string form;
    // The bytes read after uncompress has run on the same handle.
    std::string back;
};

// Runs compress and then uncompress on one handle inside tracedby, so the trace of both steps is
// captured. It snapshots the compressed bytes in between, and reads the restored bytes after the
// trace ends.
roundtrip through(const std::string& plain, fileref::compmodes cmode, fileref::encmodes enc, const fileref& k,
                  int maxpercent = 100) {
    roundtrip r;
    fileref f = membuf(plain);
    tracedby([&] {
        r.compressed = f.compress(maxpercent, fileref::compdefault, cmode, enc, r.met, k);
        r.form = bytesof(f);
        r.restored = f.uncompress(k);
    });
    r.back = bytesof(f);
    return r;
}

// Writes the first n bytes as two lowercase hex digits each, and stops early when s is shorter.
// The unsigned char cast keeps bytes above 0x7f from being sign-extended into ffff.
std::string hex(const std::string& s, size_t n) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n && i < s.size(); ++i) {
        snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(s[i]));
        out += buf;
    }
    return out;
}

}  // namespace

// The expectations fit the length XORed with each little-endian 64-bit word, with a short tail
// packed the same way. One byte of 5 gives 1 ^ 5 = 4, eight zeros give 8 ^ 0 = 8, and no bytes
// give 0.
TEST(BufferFormat, Checksum64) {
    const unsigned char five[] = {5};
    const unsigned char zeros[8] = {};
    EXPECT_EQ(checksum64(five, 1), 4u);
    EXPECT_EQ(checksum64(zeros, 8), 8u);
    EXPECT_EQ(checksum64(five, 0), 0u);
    // The tail byte lands at its shift in the second word.
    const unsigned char nine[9] = {1, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(checksum64(nine, 9), 9u ^ 1u ^ 2u);
    const unsigned char three[3] = {0x11, 0x22, 0x33};
    // The three bytes 11 22 33 pack little-endian into 0x332211, which is then XORed with the
    // length 3.
    EXPECT_EQ(checksum64(three, 3), 3u ^ 0x332211u);
}

TEST(BufferFormat, MarkerForms) {
    // An empty buffer misses any LZO target and becomes the marker alone.
    roundtrip empty = through("", fileref::compmode_lzo, fileref::encmode_none, fileref::empty);
    EXPECT_TRUE(empty.compressed);
    EXPECT_FALSE(empty.met);
    // The marker form is four bytes, pinned in full because it does not depend on the compression
    // library.
    EXPECT_EQ(hex(empty.form, 8), "0200dd71");
    EXPECT_TRUE(empty.restored);
    EXPECT_EQ(empty.back, "");

    // Random bytes do not shrink: the marker goes before them unchanged.
    const std::string noise = randombytes(5000, 7);
    roundtrip missed = through(noise, fileref::compmode_default, fileref::encmode_none, fileref::empty);
    EXPECT_TRUE(missed.compressed);
    EXPECT_FALSE(missed.met);
    // The whole form is pinned here: the marker followed by the 5000 noise bytes, unchanged.
    EXPECT_EQ(missed.form, std::string("\x02\x00\xdd\x71", 4) + noise);
    EXPECT_EQ(missed.back, noise);

    // Tweak mode on three bytes reports met, yet it still emits the marker form with the bytes
    // unchanged.
    roundtrip tweaked = through("abc", fileref::compmode_tweak, fileref::encmode_none, fileref::empty);
    EXPECT_TRUE(tweaked.met);
    EXPECT_EQ(tweaked.form, std::string("\x02\x00\xdd\x71" "abc", 7));
    EXPECT_EQ(tweaked.back, "abc");

    // compmode_none without encryption leaves the bytes untouched and clears met, even though met
    // started true. compress still returns true.
    fileref none = membuf("kept");
    bool met = true;
    EXPECT_TRUE(none.compress(100, fileref::compdefault, fileref::compmode_none, fileref::encmode_none, met,
                              fileref::empty));
    EXPECT_EQ(bytesof(none), "kept");
    EXPECT_FALSE(met);
}

TEST(BufferFormat, ZlibPrefixes) {
    struct {
        size_t n;
        std::string head;
    } rows[] = {{65533, "fdff"}, {65534, "0000feff0000"}, {30, "1e00"}, {200000, "0000400d0300"}};
    // The rows straddle the prefix switch. 30 (1e00) and 65533 (fdff) take a two-byte
    // little-endian size, while 65534 and 200000 (0x30d40) take two zero bytes followed by a
    // four-byte size.
    for (const auto& r : rows) {
        const std::string plain = r.n < 1000 ? std::string(r.n, 'a') : compressible(r.n);
        roundtrip z = through(plain, fileref::compmode_zlib, fileref::encmode_none, fileref::empty);
        EXPECT_TRUE(z.compressed) << r.n;
        EXPECT_TRUE(z.met) << r.n;
        // Only as many bytes as the row's prefix are compared, because the stream after the prefix
        // varies between zlib versions.
        EXPECT_EQ(hex(z.form, r.head.size() / 2), r.head) << r.n;
        EXPECT_TRUE(z.restored) << r.n;
        EXPECT_EQ(z.back, plain) << r.n;
    }
    // Fewer than 11 bytes are refused and the buffer stays as it was.
    fileref small = membuf("0123456789");
    // The base pointer is kept to show that a refused compress leaves the same underlying buffer
    // in place, not a rebuilt copy.
    const filebase* before = small.getbase();
    bool met = true;
    const std::string trace = tracedby([&] {
        EXPECT_FALSE(
            small.compress(100, fileref::compmax, fileref::compmode_zlib, fileref::encmode_none, met, fileref::empty));
    });
    EXPECT_NE(trace.find("srcsize >= 11"), std::string::npos) << trace;
    EXPECT_EQ(small.getbase(), before);
    // zlib and encryption are not combined; the original stays.
    fileref mixed = membuf(compressible(1000));
    before = mixed.getbase();
    tracedby([&] {
        EXPECT_FALSE(mixed.compress(100, fileref::compdefault, fileref::compmode_zlib, fileref::encmode_aes_128_ecb,
                                    met, key(16)));
    });
    EXPECT_EQ(mixed.getbase(), before);
}

TEST(BufferFormat, LzoAndEncryptedRoundTrips) {
    const std::string text = compressible(100000);
    const std::string noise = randombytes(3000, 3);
    struct {
        const char* name;
        fileref::compmodes cmode;
        fileref::encmodes enc;
        const std::string* plain;
        int compmode;  // byte 6 of the header
    } rows[] = {
        {"lzo", fileref::compmode_lzo, fileref::encmode_none, &text, 3},
        {"lzo ecb128", fileref::compmode_lzo, fileref::encmode_aes_128_ecb, &text, 3},
        {"lzo cbc128", fileref::compmode_default, fileref::encmode_aes_128_cbc, &text, 3},
        {"lzo ecb256", fileref::compmode_lzo, fileref::encmode_aes_256_ecb, &text, 3},
        {"lzo cbc256", fileref::compmode_lzo, fileref::encmode_aes_256_cbc, &text, 3},
        {"stored ecb128", fileref::compmode_none, fileref::encmode_aes_128_ecb, &text, 0},
        {"stored cbc128", fileref::compmode_tweak, fileref::encmode_aes_128_cbc, &text, 0},
        {"stored ecb256", fileref::compmode_none, fileref::encmode_aes_256_ecb, &noise, 0},
        {"missed lzo cbc256", fileref::compmode_lzo, fileref::encmode_aes_256_cbc, &noise, 0},
    };
    // Each row checks the 16-byte format 1 header. Bytes 0 and 1 are 01 00, bytes 2 to 5 hold the
    // plain size in host order, byte 6 holds the compression mode and byte 7 the encryption mode.
    for (const auto& r : rows) {
        // The key length comes from enckeysize indexed by the encryption mode, so each row gets a
        // key of the size its mode takes.
        const fileref k = key(fileref::enckeysize[r.enc]);
        roundtrip t = through(*r.plain, r.cmode, r.enc, k);
        ASSERT_TRUE(t.compressed) << r.name;
        ASSERT_GE(t.form.size(), 16u) << r.name;
        EXPECT_EQ(hex(t.form, 2), "0100") << r.name;
        // Only LZO output that actually shrank shows 3. The stored rows and noise that LZO cannot
        // shrink show 0, even when LZO was asked for.
        EXPECT_EQ(static_cast<int>(t.form[6]), r.compmode) << r.name;
        EXPECT_EQ(static_cast<int>(t.form[7]), r.enc) << r.name;
        uint32_t size;
        memcpy(&size, t.form.data() + 2, 4);
        EXPECT_EQ(size, r.plain->size()) << r.name;
        // An encrypted payload after the header is a whole number of 16-byte blocks.
        if (r.enc != fileref::encmode_none) {
            EXPECT_EQ((t.form.size() - 16) % 16, 0u) << r.name;
        }
        // encryption_mode is read from a fresh handle over the compressed bytes, so the answer
        // comes from the header alone.
        fileref form = membuf(t.form);
        EXPECT_EQ(form.encryption_mode(), r.enc) << r.name;
        EXPECT_TRUE(t.restored) << r.name;
        EXPECT_EQ(t.back, *r.plain) << r.name;
    }
}

TEST(BufferFormat, CbcPayloadMatchesOpensslEnc) {
    // The test is skipped when the openssl command cannot run, because the expected bytes come
    // from that command.
    if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    scratchdir tmp;
    const std::string plain = randombytes(1000, 11);
    const fileref k = key(16);
    fileref f = membuf(plain);
    bool met = true;
    tracedby([&] {
        // compmode_none with CBC stores the plain bytes encrypted, so the payload can be compared
        // with an external encryption of the same input.
        ASSERT_TRUE(f.compress(100, fileref::compdefault, fileref::compmode_none, fileref::encmode_aes_128_cbc, met, k));
    });
    const std::string form = bytesof(f);
    {
        std::ofstream out(tmp.path("plain"), std::ios::binary);
        out << plain;
    }
    // openssl gets the hex of the same 16 key bytes and the fixed IV written in the command. A
    // match therefore also pins the IV the code uses, and the default padding of openssl enc.
    const std::string cmd = "openssl enc -aes-128-cbc -K " + hex(bytesof(k), 16) +
                            " -iv e0f84a94eba35903da2fe8798e8a194f -in " + tmp.path("plain") + " -out " +
                            tmp.path("enc");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(tmp.path("enc"), std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Everything after the 16-byte header must equal the openssl output byte for byte.
    EXPECT_EQ(form.substr(16), expected);
}

TEST(BufferFormat, EncryptionMode) {
    const std::string zlib = std::string("\x20\x00", 2) + "xxxxxxxx";
    const std::string format1 = std::string("\x01\x00", 2) + "12345678";
    struct {
        const char* name;
        std::string bytes;
        int mode;
    } rows[] = {
        {"zlib", zlib, -3},
        {"marker", std::string("\x02\x00\xdd\x71", 4), 0},
        {"short format 1", format1, -2},
        {"format 1 mode 9", std::string("\x01\x00\x10\x00\x00\x00\x03\x09", 8) + std::string(8, '\0'), -4},
        {"form 3", std::string("\x03\x00\x00\x02", 4), 2},
        {"one byte", "\x01", -2},
    };
    // The rows pin these return codes: -3 for the zlib prefix, 0 for the marker, -2 for input too
    // short to hold format 1, and -4 for an encryption byte of 9. The form 3 row expects 2, the
    // value of its fourth byte.
    for (const auto& r : rows) {
        fileref f = membuf(r.bytes);
        tracedby([&] { EXPECT_EQ(f.encryption_mode(), r.mode) << r.name; });
    }
    // A concatenation of two parts yields -1 instead of a header reading.
    fileref cat = catbuf({"ab", "cd"});
    EXPECT_EQ(cat.encryption_mode(), -1);
}

TEST(BufferFormat, KeysAreChecked) {
    // The buffer is encrypted once with the 16-byte key. Each row then tries to restore a fresh
    // copy with a missing, wrong-length or wrong key.
    const std::string plain = compressible(5000);
    fileref f = membuf(plain);
    bool met = false;
    tracedby([&] {
        ASSERT_TRUE(f.compress(100, fileref::compdefault, fileref::compmode_lzo, fileref::encmode_aes_128_cbc, met,
                               key(16)));
    });
    const std::string form = bytesof(f);
    struct {
        const char* name;
        fileref k;
        const char* line;
    } rows[] = {
        {"no key", fileref::empty, "encryption mode=2, yet no decrypt key provided"},
        {"32 bytes", key(32), "fileref::ucompress: encryption mode=2, decryption key length = 32 bytes, not 16"},
        {"wrong key", membuf(std::string(16, 'z')), "failed decryption with res="},
    };
    // Each refusal must name its reason in the trace and leave the handle on its original base, so
    // the encrypted bytes are still there to try again.
    for (const auto& r : rows) {
        fileref g = membuf(form);
        const filebase* before = g.getbase();
        std::string trace = tracedby([&] { EXPECT_FALSE(g.uncompress(r.k)) << r.name; });
        EXPECT_NE(trace.find(r.line), std::string::npos) << r.name << ": " << trace;
        EXPECT_EQ(g.getbase(), before) << r.name;
    }
    // Encrypting with a key of the wrong size fails and keeps the original.
    fileref h = membuf(plain);
    // A 16-byte key for AES-256-ECB is refused. Both the base and the bytes stay as they were.
    const filebase* before = h.getbase();
    tracedby([&] {
        EXPECT_FALSE(h.compress(100, fileref::compdefault, fileref::compmode_lzo, fileref::encmode_aes_256_ecb, met,
                                key(16)));
    });
    EXPECT_EQ(h.getbase(), before);
    EXPECT_EQ(bytesof(h), plain);
}

TEST(BufferFormat, LyingHeadersAreRefused) {
    // Packs a value in host byte order, matching how the round-trip test reads the size field.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    struct {
        const char* name;
        std::string bytes;
        const char* line;
    } rows[] = {
        {"empty", "", "src size too small"},
        {"one byte", "\x05", "src size too small"},
        {"short zlib32", std::string("\x00\x00\x01", 3), "src size too small"},
        {"short format 1", std::string("\x01\x00\x05\x00\x00\x00\x03", 7), "src size too small: 7 < 16"},
        {"format 1 zlib", std::string("\x01\x00", 2) + u32(4) + "\x02" + std::string(9, '\0'),
         "new format cannot be zlib"},
        {"format 1 mode 4", std::string("\x01\x00", 2) + u32(4) + "\x04" + std::string(9, '\0') + "abcd",
         "unknown compressmode: 4"},
        {"format 1 mode 7", std::string("\x01\x00", 2) + u32(4) + "\x07" + std::string(9, '\0') + "abcd",
         "unknown compressmode: 7"},
        {"4 GiB lzo", std::string("\x01\x00", 2) + u32(0xffffffffu) + "\x03" + std::string(13, '\0'),
         "not possible"},
        {"4 GiB zlib", std::string("\x00\x00", 2) + u32(0xffffffffu) + std::string(14, 'x'), "not possible"},
        {"lzo claims too much", std::string("\x01\x00", 2) + u32(1032 * 4 + 65) + "\x03" + std::string(9, '\0') + "abcd",
         "not possible"},
        {"zlib garbage", std::string("\x40\x00", 2) + "garbage!", "zlib_uncompress: uncompress failed"},
        {"lzo garbage", std::string("\x01\x00", 2) + u32(100) + "\x03" + std::string(9, '\0') + "garbage!",
         "lzo_uncompress: uncompress failed"},
        {"bad marker", std::string("\x02\x00\xde\x71" "abc", 7), ""},
        {"encmode 9", std::string("\x01\x00", 2) + u32(4) + std::string("\x00\x09", 2) + std::string(8, '\0') + "abcd", ""},
        {"stored checksum", std::string("\x01\x00", 2) + u32(4) + std::string("\x00\x00", 2) + u32(1) + u32(0) + "abcd",
         "decrypt_only: CHECKSUM mismatch!"},
    };
    // The "7 < 16" row shows format 1 needs all 16 header bytes. In the "stored checksum" row,
    // bytes 8 to 15 hold a checksum that does not match the payload. Rows with an empty expected
    // line match at position 0 of any trace, so for those rows only the false return is checked.
    for (const auto& r : rows) {
        fileref f = membuf(r.bytes);
        std::string trace = tracedby([&] { EXPECT_FALSE(f.uncompress(fileref::empty)) << r.name; });
        EXPECT_NE(trace.find(r.line), std::string::npos) << r.name << ": " << trace;
    }
    // A null handle also refuses to restore.
    fileref null;
    tracedby([&] { EXPECT_FALSE(null.uncompress(fileref::empty)); });
}

TEST(BufferFormat, ChecksumCatchesAlteredPayload) {
    // Stored and encrypted: flip nothing in the cipher text, but change the
    // stored checksum so the restored bytes no longer match it.
    fileref f = membuf(compressible(3000));
    bool met = false;
    tracedby([&] {
        ASSERT_TRUE(
            f.compress(100, fileref::compdefault, fileref::compmode_lzo, fileref::encmode_none, met, fileref::empty));
    });
    std::string form = bytesof(f);
    // Byte 8 lies in the header after the two mode bytes. Flipping its low bit changes the
    // checksum stored there while the LZO stream itself is untouched.
    form[8] ^= 1;
    fileref g = membuf(form);
    std::string trace = tracedby([&] { EXPECT_FALSE(g.uncompress(fileref::empty)); });
    EXPECT_NE(trace.find("lzo_uncompress: CHECKSUM mismatch!"), std::string::npos) << trace;
    // With the check switched off the same bytes restore.
    debug::xflag[10] |= 0x1000;
    fileref h = membuf(form);
    EXPECT_TRUE(h.uncompress(fileref::empty));
    debug::xflag[10] &= ~0x1000;
}

TEST(BufferFormat, NoFallbackSwitch) {
    // Bit 0x8000 of xflag[10] turns off the marker fallback. Noise that LZO cannot shrink then
    // makes compress fail and clear met, instead of being wrapped. The bit is cleared right after
    // the call.
    debug::xflag[10] |= 0x8000;
    const std::string noise = randombytes(2000, 5);
    fileref f = membuf(noise);
    const filebase* before = f.getbase();
    bool met = true;
    EXPECT_FALSE(
        f.compress(100, fileref::compdefault, fileref::compmode_lzo, fileref::encmode_none, met, fileref::empty));
    debug::xflag[10] &= ~0x8000;
    EXPECT_EQ(f.getbase(), before);
    EXPECT_FALSE(met);
}

TEST(BufferFormat, KeyNeverDumped) {
    // These two bits of xflag[11] turn on the encrypt and decrypt traces, as the lines found below
    // show. The test checks that the key then appears neither as text nor in either of the hex
    // dump layouts searched for.
    debug::xflag[11] |= 0x40000 | 0x80000;
    const std::string secret = "SECRETKEYSECRETK";
    fileref f = membuf(compressible(500));
    bool met = false;
    std::string trace = tracedby([&] {
        f.compress(100, fileref::compdefault, fileref::compmode_lzo, fileref::encmode_aes_128_ecb, met, membuf(secret));
        f.uncompress(membuf(secret));
    });
    debug::xflag[11] &= ~(0x40000 | 0x80000);
    EXPECT_NE(trace.find("encrypt IN, mode=1"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Decrypt OUT"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("SECRET"), std::string::npos);
    EXPECT_EQ(trace.find("53 45 43 52"), std::string::npos);
    EXPECT_EQ(trace.find("53.45.43.52"), std::string::npos);
}

TEST(BufferFormat, NonContiguousSourceCompresses) {
    const std::string a = compressible(40000), b = compressible(30000);
    // The two parts hold 40000 and 30000 bytes, so compress has to read across a part boundary.
    // The restored bytes must be both parts, in order.
    fileref f = catbuf({a, b});
    bool met = false;
    tracedby([&] {
        ASSERT_TRUE(
            f.compress(100, fileref::compdefault, fileref::compmode_lzo, fileref::encmode_none, met, fileref::empty));
    });
    EXPECT_TRUE(met);
    EXPECT_TRUE(f.uncompress(fileref::empty));
    EXPECT_EQ(bytesof(f), a + b);
}
